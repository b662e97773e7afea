#pragma once
// Fixture bits of the scan tests: a private data folder and Trash, trees of real files, a reader
// that counts opens, and the sqlite3 and b3sum command-line tools.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "duplicates/scan_engine.h"
#include "index_store/folder_scan.h"
#include "index_store/index_test_support.h"
#include "index_store/index_paths.h"
#include "index_store/snapshot_persist.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::duplicates::testing {

// The output of a command line built by the test itself, without its final line break.
inline std::string run_capture(const std::string& command) {
  std::string out = index_store::testing::run_capture(command);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

using index_store::testing::quoted;

inline std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class CountingReader final : public ScanFileReader {
 public:
  std::error_code open(const std::filesystem::path& path, std::uint64_t expected_size,
                       ReadPurpose purpose, platform::ReadOnlyFile& out) override {
    (purpose == ReadPurpose::sample ? samples : wholes).fetch_add(1);
    return system_scan_file_reader().open(path, expected_size, purpose, out);
  }
  std::atomic<int> samples{0};
  std::atomic<int> wholes{0};
};

// Each test: its own data folder (APPDATA, where the indexes live), its own Trash, a root.
class ScanTest : public ::testing::Test {
 protected:
  ScanTest() {
    env_.set("APPDATA", (tmp_ / "appdata").string());
    env_.set("XDG_DATA_HOME", (tmp_ / "xdg").string());
    root_ = tmp_.mkdir("root");
  }

  std::filesystem::path write(const std::string& rel, const std::string& content) const {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  // Indexes the root as a backup would, so the index has rows for the scan's quick keys.
  void index_root() const {
    auto snap = index_store::scan_tree_snapshot(root_.string());
    ASSERT_TRUE(snap.ok()) << snap.error();
    ASSERT_TRUE(index_store::persist_volume_snapshot(root_.string(), *snap).ok());
  }

  std::string sql(const std::string& query) const {
    return run_capture("sqlite3 " + quoted(index_store::index_database_path(root_.string())) +
                       " \"" + query + "\" 2>&1");
  }

  Result<DuplicateScanResponse> scan(EventSink& sink, ScanFileReader* reader = nullptr,
                                     std::optional<DuplicateScanCheckpoint> resume = {}) const {
    ScanSettings settings;
    if (reader) settings.reader = reader;
    return scan_duplicate_files(0, root_.string(), sink, resume, settings);
  }

  kel::testing::TempDir tmp_;
  kel::testing::EnvGuard env_;
  std::filesystem::path root_;
};

}  // namespace kel::duplicates::testing
