/*
 * Gives each test a clean process-wide state and a way to see what the widget code did. The
 * constructor hands the recorders to global setters, through which the code under test reaches
 * them, and the tests then read the calls, events and log text back. The destructor clears the
 * same globals, so nothing carries over to the next test in the process.
 */
#pragma once
// A private data folder and central log, a recording shell and event sink, and the process-wide
// widget flags reset, for the tests of the widget and shell commands.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "commands/app_shell.h"
#include "shared/central_log.h"
#include "shared/event_sink.h"
#include "shared/run_state.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "widget_mode/shell_threads.h"

namespace kel::widget_mode::testing {

class WidgetTest : public ::testing::Test {
 protected:
  WidgetTest() {
    env_.set("APPDATA", (tmp_ / "appdata").string());
    env_.set("LOCALAPPDATA", (tmp_ / "localappdata").string());
    std::filesystem::create_directories(tmp_ / "logs");
    set_central_log_folder(tmp_ / "logs");
    set_app_shell(shell_);
    set_event_sink(events_);
    WIDGET_ACTIVE.store(false);
    USER_TOOK_OVER.store(false);
    BACKUP_RUNNING.store(false);
    clear_backup_pause();
  }
  ~WidgetTest() override {
    // Comes first: a shell thread still running could otherwise use the shell, sink or log folder
    // while they are taken away.
    stop_shell_threads();
    set_app_shell(nullptr);
    set_event_sink(nullptr);
    set_central_log_folder({});
    clear_backup_pause();
    WIDGET_ACTIVE.store(false);
    USER_TOOK_OVER.store(false);
    BACKUP_RUNNING.store(false);
  }

  std::string central_log() const {
    // A log that was not written yet reads as empty text, so logged() answers false.
    if (!std::filesystem::exists(central_log_path())) return {};
    return kel::testing::read_file(central_log_path());
  }
  // The "] " in front ties the match to the start of a message, right after a bracketed prefix;
  // text following the given line is still accepted.
  bool logged(std::string_view line) const {
    return central_log().find(std::string("] ") + std::string(line)) != std::string::npos;
  }
  // An empty label counts the operation for every window.
  int count_calls(std::string_view op, std::string_view label = {}) const {
    int n = 0;
    for (const auto& c : shell_->calls())
      if (c.op == op && (label.empty() || c.label == label)) ++n;
    return n;
  }

  // Declared before env_, so it is destroyed after it and the folder outlives the guard of the
  // variables pointing into it.
  kel::testing::TempDir tmp_;
  kel::testing::EnvGuard env_;
  std::shared_ptr<RecordingAppShell> shell_ = std::make_shared<RecordingAppShell>();
  std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
};

}  // namespace kel::widget_mode::testing
