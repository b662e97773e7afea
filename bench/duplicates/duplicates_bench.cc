// The duplicate scan as the benchmark runs it:
//   kel_duplicates_bench index ROOT        index the tree as a backup would
//   kel_duplicates_bench dbpath ROOT       print the root's index database
//   kel_duplicates_bench scan ROOT SETS    scan; write each set's sorted paths below ROOT, one
//                                          per line, sets separated by an empty line; print
//                                          "sets files bytes"
// The index lives under $APPDATA (the run script points it into its work folder).

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "duplicates/scan_engine.h"
#include "index_store/folder_scan.h"
#include "index_store/index_paths.h"
#include "index_store/snapshot_persist.h"

namespace {

class NullSink final : public kel::EventSink {
 public:
  void emit(std::string_view, const nlohmann::json&) override {}
  void emit_text(std::string_view, std::string) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s index|dbpath|scan ROOT [SETS]\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  std::string root = argv[2];
  if (mode == "index") {
    auto snap = kel::index_store::scan_tree_snapshot(root);
    if (!snap.ok()) return std::fprintf(stderr, "%s\n", snap.error().c_str()), 1;
    auto st = kel::index_store::persist_volume_snapshot(root, *snap);
    if (!st.ok()) return std::fprintf(stderr, "%s\n", st.error().c_str()), 1;
    return 0;
  }
  if (mode == "dbpath") {
    std::printf("%s\n", kel::index_store::index_database_path(root).c_str());
    return 0;
  }
  if (mode != "scan" || argc < 4) return 2;
  NullSink sink;
  auto r = kel::duplicates::scan_duplicate_files(0, root, sink, std::nullopt);
  if (!r.ok()) return std::fprintf(stderr, "%s\n", r.error().c_str()), 1;
  std::vector<std::vector<std::string>> sets;
  for (const auto& c : r->categories)
    for (const auto& g : c.groups) {
      std::vector<std::string> paths;
      for (const auto& i : g.items) paths.push_back(i.rel_path);
      std::sort(paths.begin(), paths.end());
      sets.push_back(std::move(paths));
    }
  std::sort(sets.begin(), sets.end());
  std::ofstream out(argv[3]);
  for (const auto& s : sets) {
    for (const auto& p : s) out << p << '\n';
    out << '\n';
  }
  std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(r->total_duplicate_groups),
              static_cast<unsigned long long>(r->total_duplicate_files),
              static_cast<unsigned long long>(r->total_wasted_bytes));
  return 0;
}
