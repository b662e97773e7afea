#pragma once
// Fixture bits for the backup task tests: a private data folder and central log, a sink that
// records everything, and fixture trees with fixed, old modification times.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "backup/progress_sinks.h"
#include "shared/central_log.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::backup::testing {

class RecordingSink final : public BackupProgressSink {
 public:
  void log_line(std::string line) override {
    std::lock_guard lock(mu_);
    lines.push_back(std::move(line));
  }
  void pause_checkpoint(std::string_view label) override {
    std::lock_guard lock(mu_);
    if (checkpoints.empty() || checkpoints.back() != label) checkpoints.emplace_back(label);
  }
  void report_progress(double percent, std::string_view phase) override {
    std::lock_guard lock(mu_);
    progress.emplace_back(percent, std::string(phase));
  }
  std::string decide_capacity(const BackupCapacityRequest& request) override {
    std::lock_guard lock(mu_);
    questions.push_back(request);
    if (answers.empty()) return "continue";
    std::string a = answers.front();
    answers.pop_front();
    return a;
  }
  bool has_line(std::string_view line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // The lines from the first equal to `from` on.
  std::vector<std::string> lines_from(std::string_view from) const {
    auto it = std::find(lines.begin(), lines.end(), from);
    return std::vector<std::string>(it, lines.end());
  }

  std::vector<std::string> lines;
  std::vector<std::string> checkpoints;  // consecutive repeats folded
  std::vector<std::pair<double, std::string>> progress;
  std::vector<BackupCapacityRequest> questions;
  std::deque<std::string> answers;

 private:
  std::mutex mu_;
};

// A temp folder with its own data folder and central log.
class TaskTest : public ::testing::Test {
 protected:
  TaskTest() {
    env_.set("APPDATA", (tmp_ / "appdata").string());
    env_.set("LOCALAPPDATA", (tmp_ / "localappdata").string());
    std::filesystem::create_directories(tmp_ / "logs");
    set_central_log_folder(tmp_ / "logs");
    src_ = tmp_.mkdir("src");
    dst_ = tmp_ / "dst";
  }
  ~TaskTest() override { set_central_log_folder({}); }

  std::filesystem::path write(std::string_view rel, std::string_view content) {
    return tmp_.write(std::string("src/") + std::string(rel), content);
  }
  std::string central_log() const { return kel::testing::read_file(central_log_path()); }

  // Sets every file and folder of the tree (root included) to a time hours ago, so that a later
  // change falls in another minute.
  static void age_tree(const std::filesystem::path& root,
                       std::chrono::hours back = std::chrono::hours(5)) {
    const auto when = std::filesystem::file_time_type::clock::now() - back;
    std::vector<std::filesystem::path> all;
    for (auto& e : std::filesystem::recursive_directory_iterator(root)) all.push_back(e.path());
    for (auto& p : all)
      if (!std::filesystem::is_symlink(p)) std::filesystem::last_write_time(p, when);
    std::filesystem::last_write_time(root, when);
  }

  kel::testing::TempDir tmp_;
  kel::testing::EnvGuard env_;
  std::filesystem::path src_;
  std::filesystem::path dst_;
};

}  // namespace kel::backup::testing
