#pragma once
// Shared fixture bits for the index tests: a private data folder, and the sqlite3 and b3sum CLIs.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "index_store/index_paths.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace kel::index_store::testing {

// Runs a shell command line built by the test itself (fixed tools, temp paths) and returns stdout.
inline std::string run_capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

inline std::string sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
  return run_capture("sqlite3 " + quoted(db) + " \"" + sql + "\" 2>&1");
}

// Each test gets its own data folder (APPDATA) and a root folder to index.
class IndexTest : public ::testing::Test {
 protected:
  IndexTest() {
    env_.set("APPDATA", (tmp_ / "appdata").string());
    root_ = tmp_.mkdir("root").string();
  }
  std::filesystem::path db_path() const { return index_database_path(root_); }

  kel::testing::TempDir tmp_;
  kel::testing::EnvGuard env_;
  std::string root_;
};

}  // namespace kel::index_store::testing
