#pragma once
// One entry of the command table: name, kind, declared arguments and handler. Entries are built
// with quick(...), task(...) and task_with_reply(...), which bind the declared arguments to the
// handler's parameters in order:
//
//   quick("set_backup_user_active", args(boolean("active")), set_backup_user_active_command)
//   task("save_profile", args(config_arg()), save_profile_command)
//
// Handler shapes (each may also take `const CommandInvocation&` as its first parameter):
// - quick: Result<Json>(Args...). Runs on the calling (main) thread and answers before the
//   dispatcher returns. Only for small files and process-wide state.
// - task: Result<Json>(Args...). The arguments are read on a worker; the handler then runs on the
//   blocking pool and its result is the answer.
// - task_with_reply: void(ReplyPtr, Args...). Runs on a worker after the arguments are read and
//   must answer the reply exactly once itself, from wherever its work ends. It must not block the
//   worker: blocking work goes to spawn_blocking().

#include <memory>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/args.h"
#include "commands/invocation.h"
#include "commands/runtime.h"

namespace kel::commands {

enum class CommandKind { quick, task };

struct ArgInfo {
  std::string_view key;
  std::string_view type_name;
  bool optional = false;
};

struct CommandEntry {
  std::string_view name;
  CommandKind kind = CommandKind::quick;
  std::vector<ArgInfo> args;
  // Reads the arguments, runs the handler and answers. For a task command the dispatcher calls it
  // on a worker thread; for a quick command on the calling thread.
  std::function<void(std::shared_ptr<CommandInvocation>)> run;
};

template <class... Decls>
std::tuple<Decls...> args(Decls... decls) {
  return std::tuple<Decls...>(std::move(decls)...);
}
inline std::tuple<> no_args() { return {}; }

namespace detail {

template <class T>
ArgInfo arg_info(const ArgDecl<T>& d) {
  return {d.key, d.type_name, false};
}
template <class T>
ArgInfo arg_info(const OptionalArgDecl<T>& d) {
  return {d.inner.key, d.inner.type_name, true};
}

template <class... Decls>
std::vector<ArgInfo> arg_infos(const std::tuple<Decls...>& decls) {
  return std::apply([](const auto&... d) { return std::vector<ArgInfo>{arg_info(d)...}; }, decls);
}

// Reads every declared argument in order; the first failure is the outcome.
template <class... Decls>
Result<std::tuple<typename Decls::value_type...>> read_all(std::string_view command,
                                                           const CommandArgs& args,
                                                           const std::tuple<Decls...>& decls) {
  std::tuple<std::optional<typename Decls::value_type>...> values;
  std::optional<std::string> failure;
  auto read_one = [&](const auto& decl, auto& slot) {
    if (failure) return;
    auto read = read_arg(command, args, decl);
    if (!read.ok()) {
      failure = read.error();
      return;
    }
    slot.emplace(std::move(read).value());
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (read_one(std::get<I>(decls), std::get<I>(values)), ...);
  }
  (std::index_sequence_for<Decls...>{});
  if (failure) return make_error(std::move(*failure));
  return std::apply(
      [](auto&... v) { return std::tuple<typename Decls::value_type...>(std::move(*v)...); },
      values);
}

template <class F, class... V>
decltype(auto) call_handler(F& handler, const CommandInvocation& call, std::tuple<V...>& values,
                            auto&&... leading) {
  return std::apply(
      [&](auto&... v) -> decltype(auto) {
        if constexpr (std::is_invocable_v<F&, const CommandInvocation&, decltype(leading)...,
                                          V&...>) {
          return handler(call, std::forward<decltype(leading)>(leading)..., v...);
        } else {
          return handler(std::forward<decltype(leading)>(leading)..., v...);
        }
      },
      values);
}

}  // namespace detail

template <class F, class... Decls>
CommandEntry quick(std::string_view name, std::tuple<Decls...> decls, F handler) {
  CommandEntry entry{name, CommandKind::quick, detail::arg_infos(decls), {}};
  entry.run = [name, decls = std::move(decls),
               handler = std::move(handler)](std::shared_ptr<CommandInvocation> call) mutable {
    auto values = detail::read_all(name, call->args, decls);
    if (!values.ok()) return call->reply->reject(values.error());
    call->reply->answer(detail::call_handler(handler, *call, values.value()));
  };
  return entry;
}

template <class F, class... Decls>
CommandEntry task(std::string_view name, std::tuple<Decls...> decls, F handler) {
  CommandEntry entry{name, CommandKind::task, detail::arg_infos(decls), {}};
  auto shared_handler = std::make_shared<F>(std::move(handler));
  entry.run = [name, decls = std::move(decls),
               shared_handler](std::shared_ptr<CommandInvocation> call) {
    auto values = detail::read_all(name, call->args, decls);
    if (!values.ok()) return call->reply->reject(values.error());
    using Values = std::tuple<typename Decls::value_type...>;
    auto moved = std::make_shared<Values>(std::move(values).value());
    spawn_blocking([call, moved, shared_handler] {
      call->reply->answer(detail::call_handler(*shared_handler, *call, *moved));
    });
  };
  return entry;
}

template <class F, class... Decls>
CommandEntry task_with_reply(std::string_view name, std::tuple<Decls...> decls, F handler) {
  CommandEntry entry{name, CommandKind::task, detail::arg_infos(decls), {}};
  entry.run = [name, decls = std::move(decls),
               handler = std::move(handler)](std::shared_ptr<CommandInvocation> call) mutable {
    auto values = detail::read_all(name, call->args, decls);
    if (!values.ok()) return call->reply->reject(values.error());
    detail::call_handler(handler, *call, values.value(), call->reply);
  };
  return entry;
}

}  // namespace kel::commands
