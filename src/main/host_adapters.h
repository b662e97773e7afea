#pragma once
// The running host seen through the program's own interfaces: the AppShell that command handlers
// use for windows, dialogs and the clipboard, and the EventSink that carries events to every
// window. Both forward to the host without ever waiting for its main loop (dialogs aside).

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commands/app_shell.h"
#include "shared/event_sink.h"
#include "ui_host/web_host.h"

namespace kel::shell {

std::shared_ptr<AppShell> make_host_app_shell(ui_host::WebHost& host);
std::shared_ptr<EventSink> make_host_event_sink(ui_host::WebHost& host);

// While a backup runs: "backup_status" with the word the engine last announced, the last
// progress and the last console line, as a page that connects in the middle of the run needs
// them. Once a run has finished, until the next one starts: its "backup_summary", so a page that
// connects later shows the outcome (result orbs, failed files, Retry).
std::vector<std::pair<std::string, std::string>> live_backup_state();

}  // namespace kel::shell
