#pragma once
// How the shell answers a page: built-in ("plugin:") commands pass the window permission table
// and go back to the host; every other name goes to the dispatcher, and a name it does not know is
// refused with "Command <name> not found". Both hosts use this one router.

#include <functional>
#include <memory>

#include "commands/invocation.h"
#include "main/local_file_scope.h"
#include "main/permissions.h"
#include "ui_host/web_host.h"

namespace kel::shell {

// Hands one call to the command table; false when the name is not there (reply left unanswered).
using DispatchFn = std::function<bool(commands::CommandInvocation)>;

class ShellRouter final : public ui_host::PageRouter {
 public:
  ShellRouter(std::shared_ptr<const PermissionTable> permissions, LocalFileScope scope,
              DispatchFn dispatch);

  void route(ui_host::PageCall call,
             const std::function<void(ui_host::PageCall)>& builtin) override;
  std::optional<ui_host::PageAsset> asset(std::string_view path) override;
  std::optional<std::filesystem::path> local_file(std::string_view path) override;
  // "log": the central log; "failed-list": the last run's failed-files list.
  std::optional<std::filesystem::path> viewable_file(std::string_view name) override;

 private:
  std::shared_ptr<const PermissionTable> permissions_;
  LocalFileScope scope_;
  DispatchFn dispatch_;
};

// The command table's dispatcher, as the desktop start wires it.
DispatchFn dispatcher_fn();

}  // namespace kel::shell
