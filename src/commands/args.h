#pragma once
// Reading a command's arguments from its argument object. Each argument is one member, keyed
// exactly by its camelCase name; members nobody declares are ignored. The first argument that
// fails decides the answer: "invalid args `{key}` for command `{command}`: {message}".
//
// An argument is declared with its key and a reader (text, boolean, integer, or a record's own
// reader); optional(...) makes it optional, where absent and null both mean "not given".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "commands/invocation.h"
#include "shared/result.h"

namespace kel::commands {

// The frame of every argument error.
std::string invalid_args_error(std::string_view key, std::string_view command,
                               std::string_view message);
// "command {command} missing required key {key}"
std::string missing_key_message(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string raw_body_message(std::string_view command, std::string_view key);

// "string \"1\"", "integer `-1`", "floating point `1.5`", "null", "map", "sequence", ...: how a
// reader names the JSON value it got, for "invalid type: {}, expected {}".
std::string describe_json_value(const Json& value);

// Readers of the plain argument types. They fail with the reader's message only (no frame).
Result<std::string> read_text(const Json& value);
Result<bool> read_boolean(const Json& value);
// A non-negative whole number that fits 64 bits.
Result<std::uint64_t> read_integer(const Json& value);

// A reader of one argument's value: the value, or the reader's message.
template <class T>
using ArgReader = std::function<Result<T>(const Json&)>;

// One declared argument. `T` is what the handler receives; optional arguments give it as
// std::optional.
template <class T>
struct ArgDecl {
  using value_type = T;
  std::string_view key;
  std::string_view type_name;  // how the table shows it
  ArgReader<T> reader;
};

template <class T>
struct OptionalArgDecl {
  using value_type = std::optional<T>;
  ArgDecl<T> inner;
};

inline ArgDecl<std::string> text(std::string_view key) { return {key, "text", read_text}; }
inline ArgDecl<bool> boolean(std::string_view key) { return {key, "boolean", read_boolean}; }
inline ArgDecl<std::uint64_t> integer(std::string_view key) {
  return {key, "integer", read_integer};
}
// A record read by its own reader; `type_name` names the record (e.g. "BackupConfig").
template <class T>
ArgDecl<T> record_arg(std::string_view key, std::string_view type_name, ArgReader<T> reader) {
  return {key, type_name, std::move(reader)};
}
template <class T>
OptionalArgDecl<T> optional(ArgDecl<T> decl) {
  return {std::move(decl)};
}

// Reads one declared argument of `command` from `args`, with the full error frame on failure.
template <class T>
Result<T> read_arg(std::string_view command, const CommandArgs& args, const ArgDecl<T>& decl) {
  if (args.raw_body) {
    return make_error(invalid_args_error(decl.key, command, raw_body_message(command, decl.key)));
  }
  const Json* value = nullptr;
  if (args.object.is_object()) {
    auto it = args.object.find(decl.key);
    if (it != args.object.end()) value = &*it;
  }
  if (value == nullptr) {
    return make_error(
        invalid_args_error(decl.key, command, missing_key_message(command, decl.key)));
  }
  Result<T> read = decl.reader(*value);
  if (!read.ok()) return make_error(invalid_args_error(decl.key, command, read.error()));
  return read;
}

template <class T>
Result<std::optional<T>> read_arg(std::string_view command, const CommandArgs& args,
                                  const OptionalArgDecl<T>& decl) {
  if (args.raw_body) {
    return make_error(
        invalid_args_error(decl.inner.key, command, raw_body_message(command, decl.inner.key)));
  }
  if (!args.object.is_object()) return std::optional<T>{};
  auto it = args.object.find(decl.inner.key);
  if (it == args.object.end() || it->is_null()) return std::optional<T>{};
  Result<T> read = decl.inner.reader(*it);
  if (!read.ok()) return make_error(invalid_args_error(decl.inner.key, command, read.error()));
  return std::optional<T>(std::move(read).value());
}

}  // namespace kel::commands
