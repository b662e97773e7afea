// Times the file index on a generated tree. First the path a backup task takes: the index save of
// a first backup (both roots, empty databases), the index load at the next task's start, the save
// of a run that changed nothing and of one that changed 1 % of the files. Then the analyzer's
// path: persist, load, a 1 % change persisted, a 10,000-entry listing and ten searches. Prints
// one table with files per second, search latencies and peak memory.
//
//   kel_index_bench WORK_FOLDER [FILES] [FOLDERS]
//
// The tree is made under WORK_FOLDER/tree once and reused; the databases go under
// WORK_FOLDER/appdata (APPDATA is set for the run).

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "index_store/folder_listing.h"
#include "index_store/folder_scan.h"
#include "index_store/index_connection.h"
#include "index_store/index_search.h"
#include "index_store/query_cache.h"
#include "index_store/search_structure.h"
#include "index_store/snapshot_load.h"
#include "index_store/snapshot_persist.h"
#include "index_store/task_index_save.h"

namespace fs = std::filesystem;
using namespace kel::index_store;
using Clock = std::chrono::steady_clock;

namespace {

// CPU seconds of the whole process (every thread), user and system.
double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// Bytes the program holds from the allocator (what a snapshot costs, whatever the RSS keeps).
size_t heap_in_use() { return mallinfo2().uordblks; }

const char* kWords[] = {"photo", "report", "Résumé", "invoice", "Ảnh",    "notes", "draft", "song",
                        "video", "backup", "scan",   "letter",  "budget", "plan",  "trip"};
const char* kExts[] = {".jpg", ".pdf", ".txt", ".docx", ".mp3", ".png", ".xlsx", ".mp4"};

// FILES files in FOLDERS folders, one of which ("big") holds 10,000 files; sizes are set with
// resize_file, so the tree costs metadata only.
void generate(const fs::path& tree, size_t files, size_t folders) {
  std::mt19937 rng(42);
  const size_t big = std::min<size_t>(10000, files / 2);
  std::vector<fs::path> dirs;
  dirs.reserve(folders);
  dirs.push_back(tree / "big");
  for (size_t i = 1; i < folders; ++i) {
    // three levels: a/b/c with 20 top folders
    fs::path d = tree / ("top" + std::to_string(i % 20)) / ("mid" + std::to_string(i % 400)) /
                 ("leaf" + std::to_string(i));
    dirs.push_back(d);
  }
  for (auto& d : dirs) fs::create_directories(d);
  for (size_t i = 0; i < files; ++i) {
    const fs::path& dir = i < big ? dirs[0] : dirs[1 + (i - big) % (dirs.size() - 1)];
    std::string name = std::string(kWords[rng() % std::size(kWords)]) + "_" + std::to_string(i) +
                       kExts[rng() % std::size(kExts)];
    fs::path p = dir / name;
    { std::ofstream(p.string()); }
    fs::resize_file(p, rng() % 5000000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER [FILES] [FOLDERS]\n", argv[0]);
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  const size_t files = argc > 2 ? std::stoul(argv[2]) : 200000;
  const size_t folders = argc > 3 ? std::stoul(argv[3]) : 20000;
  const fs::path tree = work / "tree";
  setenv("APPDATA", (work / "appdata").c_str(), 1);
  if (!fs::exists(tree)) {
    std::printf("generating %zu files in %zu folders under %s\n", files, folders, tree.c_str());
    generate(tree, files, folders);
  }
  const std::string root = tree.string();
  (void)delete_index_database(root);

  auto t = Clock::now();
  double c = cpu_now();
  auto scanned = scan_tree_snapshot(root);
  const double scan_s = seconds_since(t);
  const double scan_cpu = cpu_now() - c;
  if (!scanned.ok()) {
    std::fprintf(stderr, "scan failed: %s\n", scanned.error().c_str());
    return 1;
  }
  size_t n = 0;
  for (auto& [k, m] : scanned->folders) n += m.fileMap.size();

  // The backup's path: a task's save after its copy pass writes the scanned snapshot into the
  // source's and the destination's index (here a second, empty folder stands for the latter).
  const fs::path mirror = work / "mirror";
  fs::create_directories(mirror);
  (void)delete_index_database(mirror.string());
  auto task_snapshot = make_task_snapshot(scanned->folders);
  auto nothing = std::make_shared<FolderMap>();
  t = Clock::now();
  c = cpu_now();
  (void)refresh_pending_change_queue({root, mirror.string(), task_snapshot, task_snapshot, nothing});
  const double task_first_s = seconds_since(t);
  const double task_first_cpu = cpu_now() - c;
  t = Clock::now();
  c = cpu_now();
  auto task_loaded = load_volume_snapshot(mirror.string(), mirror / ".backup_index.json");
  const double task_load_s = seconds_since(t);
  const double task_load_cpu = cpu_now() - c;
  if (!task_loaded.ok()) {
    std::fprintf(stderr, "task load failed: %s\n", task_loaded.error().c_str());
    return 1;
  }
  auto previous = std::make_shared<FolderMap>(task_loaded->folders);
  t = Clock::now();
  c = cpu_now();
  (void)refresh_pending_change_queue({root, mirror.string(), task_snapshot, task_snapshot, previous});
  const double task_same_s = seconds_since(t);
  const double task_same_cpu = cpu_now() - c;
  FolderMap one_percent = scanned->folders;
  size_t task_changed = 0;
  {
    size_t k = 0;
    for (auto& [key, m] : one_percent)
      for (auto& [fk, e] : m.fileMap)
        if (k++ % 100 == 0) {
          e.size += 1;
          m.size += 1;
          ++task_changed;
        }
  }
  auto changed_snapshot = make_task_snapshot(std::move(one_percent));
  t = Clock::now();
  c = cpu_now();
  (void)refresh_pending_change_queue(
      {root, mirror.string(), changed_snapshot, changed_snapshot, previous});
  const double task_changed_s = seconds_since(t);
  const double task_changed_cpu = cpu_now() - c;
  task_snapshot.reset();
  changed_snapshot.reset();
  previous.reset();
  task_loaded = kel::make_error("released");
  (void)delete_index_database(root);

  t = Clock::now();
  c = cpu_now();
  auto st = persist_volume_snapshot(root, *scanned);
  const double persist1_s = seconds_since(t);
  const double persist1_cpu = cpu_now() - c;
  if (!st.ok()) {
    std::fprintf(stderr, "persist failed: %s\n", st.error().c_str());
    return 1;
  }
  scanned = kel::make_error("released");
  // What filling the search structure in one pass would add; a first persist leaves it to the
  // builder that the first search starts. Timed, then undone.
  double fill_s = 0;
  {
    pause_search_structure_builds(true);
    auto conn = open_index_database(root);
    if (conn.ok() && conn->db.exec("BEGIN").ok()) {
      t = Clock::now();
      (void)fill_search_structure(conn->db);
      fill_s = seconds_since(t);
      (void)conn->db.exec("ROLLBACK");
    }
  }

  const size_t heap_before_load = heap_in_use();
  t = Clock::now();
  c = cpu_now();
  auto loaded = load_volume_snapshot(root, tree / ".backup_index.json");
  const double load_s = seconds_since(t);
  const double load_cpu = cpu_now() - c;
  if (!loaded.ok()) {
    std::fprintf(stderr, "load failed: %s\n", loaded.error().c_str());
    return 1;
  }
  const double snapshot_mib = (static_cast<double>(heap_in_use()) - heap_before_load) / (1 << 20);

  // 1 % of the files change size and minute
  size_t changed = 0;
  const size_t every = 100;
  size_t i = 0;
  for (auto& [k, m] : loaded->folders)
    for (auto& [fk, e] : m.fileMap)
      if (i++ % every == 0) {
        e.size += 1;
        e.modifiedMinute += 1;
        m.size += 1;
        ++changed;
      }
  t = Clock::now();
  c = cpu_now();
  st = persist_volume_snapshot(root, *loaded);
  const double persist2_s = seconds_since(t);
  const double persist2_cpu = cpu_now() - c;
  if (!st.ok()) {
    std::fprintf(stderr, "second persist failed: %s\n", st.error().c_str());
    return 1;
  }

  evict_index_query_cache(root);
  t = Clock::now();
  c = cpu_now();
  auto listing = list_indexed_children(root, "big");
  const double list_s = seconds_since(t);
  const double list_cpu = cpu_now() - c;
  size_t listed = listing.ok() && listing->has_value() ? (*listing)->size() : 0;

  const std::vector<std::vector<std::string>> queries = {
      {"photo"}, {"anh"},    {"resume", "pdf"}, {"invoice_1"}, {"*.mp3"},
      {"leaf7"}, {"zzzzzz"}, {"big", "song"},   {"%"},         {"_99"}};
  // Each query through the search structure, then again by the scan alone (the structure marked
  // unbuilt, no builder started), median of three runs each.
  auto time_queries = [&] {
    std::vector<double> out;
    for (const auto& q : queries) {
      std::vector<double> runs;
      for (int r = 0; r < 3; ++r) {
        evict_index_query_cache(root);
        t = Clock::now();
        auto hits = search_index(root, q, "", 100);
        runs.push_back(seconds_since(t) * 1000);
        if (!hits.ok()) std::fprintf(stderr, "search failed: %s\n", hits.error().c_str());
      }
      std::sort(runs.begin(), runs.end());
      out.push_back(runs[1]);
    }
    return out;
  };
  // Building the structure over the existing index batch by batch, as the background builder
  // does after a first save or a migration: the whole build, and the longest hold of the write
  // lock. The queries below then go through it.
  double build_s = 0, longest_batch_ms = 0;
  size_t batches = 0;
  {
    auto conn = open_index_database(root);
    while (conn.ok()) {
      t = Clock::now();
      auto step = build_search_structure_step(conn->db, kSearchStructureBatchRows);
      const double batch_s = seconds_since(t);
      build_s += batch_s;
      longest_batch_ms = std::max(longest_batch_ms, batch_s * 1000);
      ++batches;
      if (!step.ok() || *step) break;
    }
  }
  const std::vector<double> latencies = time_queries();
  std::vector<double> scan_latencies;
  {
    auto conn = open_index_database(root);
    if (conn.ok() && suspend_search_structure(conn->db).ok()) scan_latencies = time_queries();
  }
  std::printf("\nfile index on %zu files in %zu folders\n", n, loaded->folders.size());
  // Files per second of wall time, and of CPU time (all threads): on a busy machine the second
  // is the steadier figure.
  std::printf("%-34s %10s %10s %14s %14s\n", "step", "seconds", "CPU s", "files/s", "files/CPU s");
  auto row = [&](const char* step, double wall, double cpu, bool rate, const std::string& note) {
    if (rate)
      std::printf("%-34s %10.3f %10.3f %14.0f %14.0f%s\n", step, wall, cpu, n / wall, n / cpu,
                  note.c_str());
    else
      std::printf("%-34s %10.3f %10.3f %14s %14s%s\n", step, wall, cpu, "", "", note.c_str());
  };
  row("walk tree into snapshot", scan_s, scan_cpu, true, "");
  row("backup: first save, two roots", task_first_s, task_first_cpu, true, "");
  row("backup: index load at task start", task_load_s, task_load_cpu, true, "");
  row("backup: save, nothing changed", task_same_s, task_same_cpu, false, "");
  row("backup: save, 1 % changed", task_changed_s, task_changed_cpu, false,
      "  (" + std::to_string(task_changed) + " files changed)");
  row("first persist", persist1_s, persist1_cpu, true, "");
  std::printf("%-34s %10.3f %10s %14.0f %14s  (left to the builder the first search starts)\n",
              "  search structure in one pass", fill_s, "", n / fill_s, "");
  row("load snapshot", load_s, load_cpu, true, "");
  char note[96];
  std::snprintf(note, sizeof note, "  (%.1f %% of first; %zu files changed)",
                100 * persist2_s / persist1_s, changed);
  row("persist after 1 % change", persist2_s, persist2_cpu, false, note);
  row("list 10,000-entry folder", list_s, list_cpu, false,
      "  (" + std::to_string(listed) + " entries)");
  std::printf("%-34s %10.3f %14.0f  (%zu batches, the longest %.1f ms)\n",
              "search structure built in batches", build_s, n / build_s, batches, longest_batch_ms);
  std::printf("queries:");
  for (const auto& q : queries) {
    std::printf(" [");
    for (size_t k = 0; k < q.size(); ++k) std::printf("%s%s", k ? " " : "", q[k].c_str());
    std::printf("]");
  }
  std::printf("\nsearch first page, limit 100, through the search structure (ms):");
  for (double l : latencies) std::printf(" %.1f", l);
  std::printf("\nthe same by the scan alone (ms):");
  for (double l : scan_latencies) std::printf(" %.1f", l);
  std::printf("\nloaded snapshot holds %.1f MiB (%.0f bytes per file); peak RSS %ld MiB\n",
              snapshot_mib, snapshot_mib * (1 << 20) / static_cast<double>(n), peak_rss_mib());
  return 0;
}
