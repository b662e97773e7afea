/*
 * Finds groups of duplicate files below one root and reports progress on the way.
 * scan_duplicate_files resolves the root and hands it to a Scan, whose run method goes through
 * fixed phases: restore a checkpoint, walk and count, compute quick keys, compute whole keys, then
 * build and sort the groups. The phases share the tree, the key store and the counters, and each
 * report copies the counters as they stand. Checkpoints are written during the walk and once more
 * at the end, then removed after the closing report.
 */
#include "duplicates/scan_engine.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_set>
#include <vector>

#include "duplicates/checkpoint_file.h"
#include "duplicates/duplicate_order.h"
#include "duplicates/hash_text.h"
#include "duplicates/scan_grouping.h"
#include "duplicates/scan_hashing.h"
#include "duplicates/scan_progress.h"
#include "duplicates/scan_walk.h"
#include "shared/utf8.h"

namespace kel::duplicates {
namespace {

namespace fs = std::filesystem;

// Counted files between two checkpoints during the walk; each one costs a file write and a
// progress report.
constexpr std::uint64_t kCheckpointEvery = 1000;

// Stops at the largest value instead of wrapping, so an overflowing total never appears as a small
// one.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
// Maps `done` of `total` onto `span` points above `base`: base 10, span 40, 50 of 200 done gives
// 10 + 2000 / 200 = 20. A total of 0 gives `base` and avoids the division. Callers pass caps of at
// most 100, so the cast to 8 bits loses nothing.
std::uint8_t percent_of(std::uint64_t base, std::uint64_t span, std::uint64_t done,
                        std::uint64_t total, std::uint64_t cap) {
  std::uint64_t p = total == 0 ? base : sat_add(base, sat_mul(done, span) / total);
  return static_cast<std::uint8_t>(std::min(p, cap));
}

// A clock set before 1970 gives 0, so a checkpoint never carries a negative time.
std::int64_t now_seconds() {
  auto t = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return t < 0 ? 0 : static_cast<std::int64_t>(t);
}

// "full:{size}:{64 hex}" naming `size`.
bool fingerprint_names_size(std::string_view fingerprint, std::uint64_t size) {
  // Building the prefix from the number demands its plain decimal form: for size 12 the text must
  // start with "full:12:", so "full:012:" is refused. The digest is parsed only to check its form.
  std::string prefix = "full:" + std::to_string(size) + ":";
  if (!fingerprint.starts_with(prefix)) return false;
  Digest d{};
  return parse_digest_hex(fingerprint.substr(prefix.size()), d);
}

// The scan's phases in their order, with its reports, counters and checkpoints: the walk, the
// keys and the groups are each their own.
class Scan {
 public:
  Scan(std::uint64_t task_index, CanonicalRoot root, EventSink& sink, const ScanSettings& settings)
      : task_index_(task_index),
        root_(std::move(root)),
        sink_(sink),
        tree_(root_),
        keys_(tree_, settings) {}

  // Meant for one call per Scan, since the file counter and the restored state are not reset here.
  // A checkpoint passed in takes precedence over the one on disk; if it proves unusable, the scan
  // starts afresh without looking at the disk.
  DuplicateScanResponse run(const std::optional<DuplicateScanCheckpoint>& resume) {
    std::optional<DuplicateScanCheckpoint> checkpoint = resume;
    if (!checkpoint) checkpoint = read_checkpoint_file(root_.path);
    if (checkpoint && !is_usable_checkpoint(*checkpoint, root_)) checkpoint.reset();
    if (checkpoint) {
      restored_ = true;
      restored_last_path_ = checkpoint->last_path;
      for (const auto& g : checkpoint->found_groups)
        for (const auto& item : g.items) restored_paths_.insert(item.path);
    }

    auto opening = report("scanning", "Scanning duplicate files in " + root_.text + "...", 0);
    // Only this report shows the saved count; counted_ itself starts from 0 and grows with the
    // walk.
    opening.total_files_scanned = checkpoint ? checkpoint->scanned_count : 0;
    opening.resume_supported = restored_;
    emit_duplicate_scan_progress(sink_, opening);

    TreeWalk walk(root_, tree_);
    walk.walk([this](const std::string& folder_path,
                     const std::string& name) { count_file(folder_path, name); },
              restored_paths_);
    walk.confirm_restored_items(restored_paths_);

    filter_ = DuplicateScanFilter{};
    filtered(report("hashing", "Scanning " + std::to_string(counted_) + " files...", 10));

    // The order matters: the buckets yield the candidates, the index supplies the quick keys it
    // can, the first compute_keys call handles quick keys and the second whole ones. build_groups
    // reads the result of all four steps.
    keys_.build_buckets();
    keys_.take_quick_keys_from_index();
    // Read once before the hashing, so the message keeps the same figure while the percentage
    // moves from 10 towards 50.
    const std::uint64_t candidates_total = keys_.candidates().size();
    keys_.compute_keys(/*whole=*/false, [&](std::uint64_t done, std::uint64_t total) {
      filtered(report("hashing", "Comparing " + std::to_string(candidates_total) + " candidates...",
                      percent_of(10, 40, done, total, 50)));
    });
    // Confirming takes the points from 50 to 80: 1 of 3 done gives 50 + 30 / 3 = 60.
    keys_.compute_keys(/*whole=*/true, [&](std::uint64_t done, std::uint64_t total) {
      filtered(report("confirming",
                      "Confirming " + std::to_string(done) + "/" + std::to_string(total) + "...",
                      percent_of(50, 30, done, total, 80)));
    });

    auto categories = build_groups();
    // The write-back ends before the final checkpoint, as the checkpoint follows it.
    keys_.finish_index_writes();

    // This checkpoint carries the found groups and stands only until the removal after the closing
    // report. A process that stops in between leaves it for a later run to read. The results of
    // writing and removing are ignored, so a checkpoint failure does not fail the scan.
    DuplicateScanCheckpoint final_cp;
    final_cp.source_root = root_.text;
    final_cp.last_path = restored_ ? restored_last_path_ : std::nullopt;
    final_cp.scanned_count = counted_;
    final_cp.scanned_at = now_seconds();
    // The groups move into the checkpoint for its writing and back, never copied.
    std::vector<std::size_t> per_category;
    for (auto& c : categories) {
      per_category.push_back(c.groups.size());
      for (auto& g : c.groups) final_cp.found_groups.push_back(std::move(g));
      c.groups.clear();
    }
    (void)write_duplicate_checkpoint(root_.path, final_cp);
    // The groups lie in the order they were moved in, so one running iterator and the counts put
    // each back where it was. With counts 2, 0, 3 the first two return to the first category and
    // the next three to the third.
    auto moved = final_cp.found_groups.begin();
    for (std::size_t k = 0; k < categories.size(); ++k)
      for (std::size_t n = 0; n < per_category[k]; ++n)
        categories[k].groups.push_back(std::move(*moved++));
    final_cp.found_groups.clear();

    auto closing = report("done",
                          "Duplicate scan complete: " + std::to_string(counted_) + " files, " +
                              std::to_string(groups_) + " groups.",
                          100);
    // Sent directly and not through the filter, so the page gets its end signal whatever was
    // reported before.
    closing.done = true;
    emit_duplicate_scan_progress(sink_, closing);
    (void)remove_duplicate_checkpoint(root_.path);

    DuplicateScanResponse r;
    r.task_index = task_index_;
    r.source_root = root_.text;
    r.total_files_scanned = counted_;
    r.total_duplicate_groups = groups_;
    r.total_duplicate_files = duplicate_files_;
    r.total_wasted_bytes = wasted_;
    r.categories = std::move(categories);
    return r;
  }

 private:
  DuplicateScanProgress report(std::string phase, std::string message, std::uint8_t percent) {
    DuplicateScanProgress p;
    p.task_index = task_index_;
    p.phase = std::move(phase);
    p.message = std::move(message);
    p.source_root = root_.text;
    p.total_files_scanned = counted_;
    p.total_duplicate_groups = groups_;
    p.total_duplicate_files = duplicate_files_;
    p.total_wasted_bytes = wasted_;
    p.percent = percent;
    return p;
  }
  void filtered(const DuplicateScanProgress& p) {
    emit_duplicate_scan_progress_if_changed(filter_, sink_, p);
  }

  void count_file(const std::string& folder_path, const std::string& name) {
    ++counted_;
    // Files 1, 1000, 2000 and so on write a checkpoint and report; the others only raise the
    // counter. The first file is included so that a small folder also leaves a checkpoint while it
    // is being scanned.
    if (counted_ != 1 && counted_ % kCheckpointEvery != 0) return;
    std::string path_text = to_valid_utf8(folder_path + "/" + name);
    // No groups exist yet during the walk, so this checkpoint records only the position and the
    // count.
    DuplicateScanCheckpoint cp;
    cp.source_root = root_.text;
    cp.last_path = path_text;
    cp.scanned_count = counted_;
    cp.scanned_at = now_seconds();
    (void)write_duplicate_checkpoint(root_.path, cp);
    std::string shown = folder_path.empty() ? root_.text : to_valid_utf8(folder_path);
    auto p = report("scanning", "Scanning folder: " + shown + "...", 0);
    p.resume_supported = true;
    emit_duplicate_scan_progress(sink_, p);
  }

  // Turns the whole-key groups into records, totals and one report each. A group goes entirely
  // into the category of its first item's extension, so it must not be empty. The same index
  // serves `categories` and duplicate_categories(), which is why the list is created in that
  // order, with empty categories included.
  std::vector<DuplicateCategory> build_groups() {
    const auto full_groups = full_key_groups(keys_);
    std::vector<DuplicateCategory> categories;
    for (const auto& info : duplicate_categories())
      categories.push_back(DuplicateCategory{std::string(info.id), std::string(info.label), {}});
    groups_ = duplicate_files_ = wasted_ = 0;
    const std::uint64_t n = full_groups.size();
    std::uint64_t i = 0;
    for (const auto& members : full_groups) {
      ++i;
      DuplicateGroup g = build_duplicate_group(tree_, keys_, members);
      groups_ = sat_add(groups_, 1);
      duplicate_files_ = sat_add(duplicate_files_, g.items.size());
      wasted_ = sat_add(wasted_, g.wasted_bytes);
      std::size_t cat = category_index(g.items.front().extension);
      auto found =
          report("found", "Found duplicate group: " + std::to_string(i) + "/" + std::to_string(n),
                 percent_of(80, 20, i, n, 100));
      found.category_id = std::string(duplicate_categories()[cat].id);
      // The report lends the group and gives it back, so no item is copied for it.
      found.group = std::move(g);
      // The report must be sent before the group is moved out of it on the next line.
      filtered(found);
      categories[cat].groups.push_back(std::move(*found.group));
    }
    // Sorting waits until the reports are out, so their numbering follows the order of
    // full_groups. Groups that compare equal keep that order.
    for (auto& c : categories)
      std::stable_sort(c.groups.begin(), c.groups.end(), duplicate_group_order);
    return categories;
  }

  const std::uint64_t task_index_;
  // Members are initialized in declaration order: tree_ is constructed from root_ and keys_ from
  // tree_, so these must stay in this sequence.
  const CanonicalRoot root_;
  EventSink& sink_;
  ScanTree tree_;
  KeyHashing keys_;

  bool restored_ = false;
  std::optional<std::string> restored_last_path_;
  std::unordered_set<std::string> restored_paths_;

  DuplicateScanFilter filter_;
  std::uint64_t counted_ = 0;
  std::uint64_t groups_ = 0;
  std::uint64_t duplicate_files_ = 0;
  std::uint64_t wasted_ = 0;
};

}  // namespace

// The error_code forms turn file system failures into error results instead of exceptions. The
// path keeps the exact bytes for file access, while the text is made valid UTF-8 for messages,
// checkpoints and comparison.
Result<CanonicalRoot> resolve_duplicate_scan_root(std::string_view side_root) {
  std::error_code ec;
  fs::path root{std::string(side_root)};
  if (side_root.empty() || !fs::is_directory(root, ec)) {
    return make_error("Duplicate scan folder does not exist: " + std::string(side_root));
  }
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return make_error(ec.message());
  return CanonicalRoot{canonical, to_valid_utf8(canonical.string())};
}

// Accepts a checkpoint as a whole or not at all: one wrong size, path or fingerprint refuses it. A
// checkpoint without groups or last path passes when its root matches.
bool is_usable_checkpoint(const DuplicateScanCheckpoint& cp, const CanonicalRoot& root) {
  if (cp.source_root != root.text) return false;
  // The closing slash keeps neighbours out: for root "/a/b" the prefix is "/a/b/", which "/a/bc/x"
  // does not start with. Root "/" already ends in one and gets no second.
  const std::string prefix = root.text.ends_with('/') ? root.text : root.text + "/";
  auto below_root = [&prefix](std::string_view path) {
    return path.starts_with(prefix) && is_plain_rel_path(path.substr(prefix.size()));
  };
  if (cp.last_path && !below_root(*cp.last_path)) return false;
  for (const auto& g : cp.found_groups) {
    if (!fingerprint_names_size(g.fingerprint, g.size)) return false;
    for (const auto& item : g.items) {
      if (item.size != g.size || !below_root(item.path)) return false;
      // The full path and the relative one must name the same file, so code using either reaches
      // the same item.
      if (std::string_view(item.path).substr(prefix.size()) != item.rel_path) return false;
    }
  }
  return true;
}

Result<DuplicateScanResponse> scan_duplicate_files(
    std::uint64_t task_index, std::string_view side_root, EventSink& sink,
    const std::optional<DuplicateScanCheckpoint>& resume, const ScanSettings& settings) {
  // An unresolvable root is the only error returned here, and it comes before any progress report
  // is sent.
  auto root = resolve_duplicate_scan_root(side_root);
  if (!root.ok()) return make_error(root.error());
  Scan scan(task_index, std::move(root).value(), sink, settings);
  return scan.run(resume);
}

}  // namespace kel::duplicates
