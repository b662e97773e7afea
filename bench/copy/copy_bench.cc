// Copies every file of a source tree to the same place under a destination root the way a backup
// task does (versions kept, pruned to a count), and prints what it did and how fast.
//
//   kel_copy_bench SOURCE DESTINATION [MAX_VER]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backup/copy_with_versions.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SOURCE DESTINATION [MAX_VER]\n", argv[0]);
    return 2;
  }
  const fs::path source = argv[1];
  const fs::path destination = argv[2];
  const std::uint32_t max_ver = argc > 3 ? static_cast<std::uint32_t>(std::atoi(argv[3])) : 3;

  kel::backup::BackupTaskStats stats;
  std::uint64_t files = 0, bytes = 0, failed = 0;
  const auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(source, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const fs::path rel = fs::relative(it->path(), source);
    kel::backup::BackupCopyJob job{it->path(), destination / rel, rel.generic_string()};
    auto result = kel::backup::copy_file_with_versions(job, max_ver, stats);
    if (!result.ok()) {
      ++failed;
      std::fprintf(stderr, "FAIL %s: %s\n", job.rel_path.c_str(), result.error().c_str());
      continue;
    }
    ++files;
    bytes += it->file_size(ec);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("files=%llu bytes=%llu failed=%llu versions=%llu seconds=%.3f MBps=%.1f\n",
              static_cast<unsigned long long>(files), static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(failed),
              static_cast<unsigned long long>(stats.version_created_count), seconds,
              seconds > 0 ? bytes / 1048576.0 / seconds : 0.0);
  return failed == 0 ? 0 : 1;
}
