#include "duplicates/scan_engine.h"

#include <blake3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "duplicates/checkpoint_file.h"
#include "duplicates/duplicate_order.h"
#include "duplicates/hash_text.h"
#include "duplicates/scan_progress.h"
#include "index_store/quick_hash_store.h"
#include "platform/dir_list.h"
#include "platform/folder_beneath.h"
#include "platform/item_identity.h"
#include "platform/scan_files.h"
#include "shared/base64.h"
#include "shared/utf8.h"

namespace kel::duplicates {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSampleBytes = 65536;
// Up to this size the first and last samples cover the whole file: it is read once, whole.
constexpr std::uint64_t kReadWholeLimit = 2 * kSampleBytes;
constexpr std::size_t kChunkBytes = 1 << 20;
constexpr std::uint64_t kCheckpointEvery = 1000;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
std::uint8_t percent_of(std::uint64_t base, std::uint64_t span, std::uint64_t done,
                        std::uint64_t total, std::uint64_t cap) {
  std::uint64_t p = total == 0 ? base : sat_add(base, sat_mul(done, span) / total);
  return static_cast<std::uint8_t>(std::min(p, cap));
}

std::int64_t now_seconds() {
  auto t = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return t < 0 ? 0 : static_cast<std::int64_t>(t);
}

bool is_trash_name(std::string_view name) {
  return name == ".Trash" || name.starts_with(".Trash-");
}

// A relative path of plain components: none empty, "." or "..".
bool is_plain_rel_path(std::string_view rel) {
  if (rel.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = rel.find('/', start);
    std::string_view part =
        rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// "full:{size}:{64 hex}" naming `size`.
bool fingerprint_names_size(std::string_view fingerprint, std::uint64_t size) {
  std::string prefix = "full:" + std::to_string(size) + ":";
  if (!fingerprint.starts_with(prefix)) return false;
  Digest d{};
  return parse_digest_hex(fingerprint.substr(prefix.size()), d);
}

struct Folder {
  std::uint32_t parent = 0;
  std::string name;  // bytes as listed; empty for the root
};

struct WalkedFile {
  std::string name;  // bytes as listed
  std::uint32_t folder = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // minutes since 1970, 0 when unknown
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;  // the exact time, for the identity the pages carry
};

// The three sample digests are kept as one digest of them: equal quick keys, equal digests.
struct Candidate {
  std::uint32_t file = 0;
  bool has_quick = false;
  bool has_full = false;
  bool dropped = false;
  Digest quick{};
  Digest full{};
};

Digest combine_samples(const Digest (&samples)[3]) {
  std::uint8_t joined[96];
  for (int k = 0; k < 3; ++k) std::copy(samples[k].begin(), samples[k].end(), joined + 32 * k);
  return blake3_digest(joined);
}

// How one read attempt ended.
enum class ReadOutcome { done, dropped, would_wait };

struct Bucket {
  std::uint64_t size = 0;
  std::uint32_t begin = 0;  // range in the candidate list
  std::uint32_t end = 0;
};

// Writes batches of fresh quick keys into the root's index on a thread of its own, so the scan's
// reading and grouping never wait for the database. A few batches may wait their turn; a
// producer with more than that waits, so memory stays bounded when the database is slow.
class QuickKeyWriter {
 public:
  explicit QuickKeyWriter(std::string root) : root_(std::move(root)) {}
  ~QuickKeyWriter() { finish(); }

  void add(std::vector<index_store::QuickHashUpdate> batch) {
    if (batch.empty()) return;
    std::unique_lock lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { write_all(); });
    room_.wait(lock, [this] { return queue_.size() < kMaxWaiting; });
    queue_.push_back(std::move(batch));
    work_.notify_one();
  }

  // Returns once every batch added is written (or has failed, which the scan ignores).
  void finish() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      work_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr std::size_t kMaxWaiting = 4;

  void write_all() {
    while (true) {
      std::vector<index_store::QuickHashUpdate> batch;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;
        // What waits goes in one transaction: a page the rows share is written once.
        batch = std::move(queue_.front());
        queue_.pop_front();
        for (auto& more : queue_) std::move(more.begin(), more.end(), std::back_inserter(batch));
        queue_.clear();
        room_.notify_all();
      }
      // In path order the rows, laid out by path, are visited page after page.
      std::sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) {
        return a.rel_path < b.rel_path;
      });
      (void)index_store::store_quick_hashes(root_, batch);
    }
  }

  const std::string root_;
  std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<std::vector<index_store::QuickHashUpdate>> queue_;
  bool closing_ = false;
  std::thread thread_;
};

class Scan {
 public:
  Scan(std::uint64_t task_index, CanonicalRoot root, EventSink& sink, const ScanSettings& settings)
      : task_index_(task_index), root_(std::move(root)), sink_(sink), settings_(settings),
        root_bytes_(root_.path.string()) {
    prefix_bytes_ = root_bytes_.ends_with('/') ? root_bytes_ : root_bytes_ + "/";
    prefix_text_ = root_.text.ends_with('/') ? root_.text : root_.text + "/";
    folders_.push_back(Folder{});
    std::error_code ec;
    fs::path trash = platform::user_trash_dir();
    if (!trash.empty()) {
      fs::path canonical = fs::canonical(trash, ec);
      user_trash_ = ec ? trash.string() : canonical.string();
    }
  }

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
    opening.total_files_scanned = checkpoint ? checkpoint->scanned_count : 0;
    opening.resume_supported = restored_;
    emit_duplicate_scan_progress(sink_, opening);

    walk();
    confirm_restored_items();

    filter_ = DuplicateScanFilter{};
    filtered(report("hashing", "Scanning " + std::to_string(counted_) + " files...", 10));

    build_buckets();
    take_quick_keys_from_index();
    compute_keys(/*whole=*/false);
    flush_index_updates(/*all=*/true);
    compute_keys(/*whole=*/true);

    auto categories = build_groups();
    // The write-back ends before the final checkpoint, as the checkpoint follows it.
    index_writer_.finish();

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
    auto moved = final_cp.found_groups.begin();
    for (std::size_t k = 0; k < categories.size(); ++k)
      for (std::size_t n = 0; n < per_category[k]; ++n)
        categories[k].groups.push_back(std::move(*moved++));
    final_cp.found_groups.clear();

    auto closing = report("done",
                          "Duplicate scan complete: " + std::to_string(counted_) + " files, " +
                              std::to_string(groups_) + " groups.",
                          100);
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

  // ---- paths ----

  std::string folder_rel(std::uint32_t folder) const {
    std::vector<std::uint32_t> chain;
    for (std::uint32_t f = folder; f != 0; f = folders_[f].parent) chain.push_back(f);
    std::string rel;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (!rel.empty()) rel.push_back('/');
      rel += folders_[*it].name;
    }
    return rel;
  }
  std::string rel_bytes(const WalkedFile& f) const {
    std::string rel = folder_rel(f.folder);
    if (!rel.empty()) rel.push_back('/');
    rel += f.name;
    return rel;
  }
  fs::path full_path(const WalkedFile& f) const { return fs::path(prefix_bytes_ + rel_bytes(f)); }
  std::string full_text(std::string_view rel) const {
    return to_valid_utf8(prefix_bytes_ + std::string(rel));
  }

  // ---- walk ----

  bool skip_folder(const std::string& parent_path, std::string_view name,
                   const std::string& path) const {
    if (is_trash_name(name)) return true;
    if (!user_trash_.empty() && path == user_trash_) return true;
    if (name == "lost+found" && platform::is_mount_root(parent_path)) return true;
    return false;
  }

  void count_file(std::uint32_t folder, const std::string& folder_path, const std::string& name) {
    ++counted_;
    if (counted_ != 1 && counted_ % kCheckpointEvery != 0) return;
    std::string path_text = to_valid_utf8(folder_path + "/" + name);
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

  void walk() {
    struct Frame {
      std::uint32_t folder;
      std::string path;
      std::vector<platform::DirEntry> entries;
      std::size_t next = 0;
    };
    std::vector<Frame> stack;
    {
      Frame root{0, root_bytes_, {}, 0};
      if (platform::list_folder(root_.path, root.entries, true)) return;
      stack.push_back(std::move(root));
    }
    if (stack.back().path.ends_with('/')) stack.back().path.pop_back();  // the root "/"
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.entries.size()) {
        stack.pop_back();
        continue;
      }
      platform::DirEntry& e = f.entries[f.next++];
      if (e.kind == platform::EntryKind::folder) {
        std::string path = f.path + "/" + e.name;
        if (skip_folder(f.path.empty() ? "/" : f.path, e.name, path)) continue;
        Frame child{static_cast<std::uint32_t>(folders_.size()), std::move(path), {}, 0};
        if (platform::list_folder(child.path, child.entries, true)) continue;
        folders_.push_back(Folder{f.folder, std::move(e.name)});
        stack.push_back(std::move(child));
        continue;
      }
      if (e.kind != platform::EntryKind::file || !e.stat_ok || e.size == 0) continue;
      if (f.folder == 0 && is_checkpoint_file_name(e.name)) continue;
      if (is_link_extension(file_extension(e.name))) continue;
      if (!restored_paths_.empty()) restored_paths_.erase(to_valid_utf8(f.path + "/" + e.name));
      count_file(f.folder, f.path, e.name);
      WalkedFile w;
      w.name = std::move(e.name);
      w.folder = f.folder;
      w.size = e.size;
      w.modified = e.modified_sec < 0 ? 0 : e.modified_sec / 60;
      w.modified_ns = e.modified_sec * 1'000'000'000 + e.modified_nsec;
      w.device = e.device;
      w.inode = e.inode;
      files_.push_back(std::move(w));
    }
  }

  // Items of a usable checkpoint that the walk did not meet join only when the disk confirms
  // them: below the root through real folders the walk would enter, a regular file of its size.
  void confirm_restored_items() {
    for (const auto& path : restored_paths_) {
      if (!path.starts_with(prefix_text_)) continue;
      std::string rel = path.substr(prefix_text_.size());
      if (!is_plain_rel_path(rel)) continue;
      std::vector<std::string> parts;
      for (std::size_t start = 0;;) {
        std::size_t slash = rel.find('/', start);
        parts.push_back(rel.substr(start, slash == std::string::npos ? rel.npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      std::string dir = prefix_text_.substr(0, prefix_text_.size() - 1);
      bool ok = true;
      for (std::size_t i = 0; ok && i + 1 < parts.size(); ++i) {
        std::string next = dir + "/" + parts[i];
        auto id = platform::identity_of(next);
        ok = id && id->folder && !skip_folder(dir.empty() ? "/" : dir, parts[i], next);
        dir = std::move(next);
      }
      if (!ok) continue;
      const std::string& name = parts.back();
      if (parts.size() == 1 && is_checkpoint_file_name(name)) continue;
      if (is_link_extension(file_extension(name))) continue;
      auto id = platform::identity_of(dir + "/" + name);
      if (!id || !id->regular || id->size == 0) continue;
      std::uint32_t folder = 0;
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        folders_.push_back(Folder{folder, parts[i]});
        folder = static_cast<std::uint32_t>(folders_.size() - 1);
      }
      WalkedFile w;
      w.name = name;
      w.folder = folder;
      w.size = id->size;
      w.modified = id->modified_sec < 0 ? 0 : id->modified_sec / 60;
      if (auto exact = platform::entry_info(dir + "/" + name)) w.modified_ns = exact->modified_ns;
      w.device = id->device;
      w.inode = id->inode;
      files_.push_back(std::move(w));
    }
    restored_paths_.clear();
  }

  // ---- buckets ----

  // Files that share their size with another: room for every candidate at once.
  std::size_t candidate_estimate(const std::vector<std::uint32_t>& by_size) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < by_size.size();) {
      std::size_t j = i;
      while (j < by_size.size() && files_[by_size[j]].size == files_[by_size[i]].size) ++j;
      if (j - i >= 2) n += j - i;
      i = j;
    }
    return n;
  }

  void build_buckets() {
    std::vector<std::uint32_t> order(files_.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
      return files_[a].size > files_[b].size;
    });
    std::vector<std::uint32_t> run;
    for (std::size_t i = 0; i < order.size();) {
      std::size_t j = i;
      while (j < order.size() && files_[order[j]].size == files_[order[i]].size) ++j;
      if (j - i >= 2) {
        // One inode is one file: a hard link or a bind view of a walked file is no duplicate.
        run.assign(order.begin() + static_cast<std::ptrdiff_t>(i),
                   order.begin() + static_cast<std::ptrdiff_t>(j));
        std::stable_sort(run.begin(), run.end(), [this](std::uint32_t a, std::uint32_t b) {
          const auto& x = files_[a];
          const auto& y = files_[b];
          return std::tie(x.device, x.inode) < std::tie(y.device, y.inode);
        });
        std::vector<std::uint32_t> members;
        for (std::size_t k = 0; k < run.size(); ++k) {
          if (k > 0 && files_[run[k]].device == files_[run[k - 1]].device &&
              files_[run[k]].inode == files_[run[k - 1]].inode)
            continue;
          members.push_back(run[k]);
        }
        if (members.size() >= 2) {
          if (candidates_.capacity() == 0) candidates_.reserve(candidate_estimate(order));
          std::sort(members.begin(), members.end());  // walk order
          Bucket b{files_[order[i]].size, static_cast<std::uint32_t>(candidates_.size()), 0};
          for (auto m : members) candidates_.push_back(Candidate{m});
          b.end = static_cast<std::uint32_t>(candidates_.size());
          buckets_.push_back(b);
        }
      }
      i = j;
    }
  }

  // ---- the index's quick keys ----

  static bool parse_quick_key(std::string_view text, std::uint64_t size, Digest& out) {
    std::string prefix = "quick:" + std::to_string(size) + ":";
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    if (text.size() != 3 * 64 + 2 || text[64] != ':' || text[129] != ':') return false;
    Digest samples[3];
    if (!parse_digest_hex(text.substr(0, 64), samples[0]) ||
        !parse_digest_hex(text.substr(65, 64), samples[1]) ||
        !parse_digest_hex(text.substr(130, 64), samples[2]))
      return false;
    out = combine_samples(samples);
    return true;
  }

  static std::string quick_key_text(std::uint64_t size, const Digest (&q)[3]) {
    return "quick:" + std::to_string(size) + ":" + digest_hex(q[0]) + ":" + digest_hex(q[1]) + ":" +
           digest_hex(q[2]);
  }

  void take_quick_keys_from_index() {
    if (candidates_.empty()) return;
    // (hash of the relative path, candidate), sorted: a lookup table without a node per file.
    std::vector<std::pair<std::size_t, std::uint32_t>> by_rel;
    by_rel.reserve(candidates_.size());
    std::hash<std::string_view> hasher;
    for (std::uint32_t i = 0; i < candidates_.size(); ++i) {
      by_rel.emplace_back(hasher(rel_bytes(files_[candidates_[i].file])), i);
    }
    std::sort(by_rel.begin(), by_rel.end());
    Status st = index_store::for_each_stored_quick_hash(
        root_bytes_, [&](const index_store::StoredQuickHash& row) {
          std::pair<std::size_t, std::uint32_t> key{hasher(row.rel_path), 0};
          for (auto it = std::lower_bound(by_rel.begin(), by_rel.end(), key);
               it != by_rel.end() && it->first == key.first; ++it) {
            Candidate& c = candidates_[it->second];
            const WalkedFile& f = files_[c.file];
            if (f.size != row.size || f.modified != row.modified_minute) continue;
            if (rel_bytes(f) != row.rel_path) continue;
            if (parse_quick_key(row.quick_hash, f.size, c.quick)) c.has_quick = true;
          }
        });
    index_available_ = st.ok();
  }

  // Keys computed afresh wait here, as the rows that will carry them, until a batch is full.
  void queue_index_update(const WalkedFile& f, const Digest (&samples)[3]) {
    if (!index_available_) return;
    index_store::QuickHashUpdate u{rel_bytes(f), f.size, f.modified,
                                   quick_key_text(f.size, samples)};
    std::lock_guard lock(mu_);
    fresh_keys_.push_back(std::move(u));
  }

  void flush_index_updates(bool all) {
    std::vector<index_store::QuickHashUpdate> batch;
    {
      std::lock_guard lock(mu_);
      if (fresh_keys_.empty() || (!all && fresh_keys_.size() < settings_.index_batch)) return;
      batch.swap(fresh_keys_);
    }
    index_writer_.add(std::move(batch));
  }

  // ---- reading ----

  struct ReadBuffers {
    std::unique_ptr<std::uint8_t[]> data{
        new std::uint8_t[std::max<std::size_t>(kChunkBytes, kReadWholeLimit)]};
  };

  // The quick key of one candidate (and, for a file read whole, its full key too). With
  // `cached_only` a file the page cache does not hold is left for the device's ordered reader.
  ReadOutcome read_samples(Candidate& c, ReadBuffers& buf, bool cached_only) {
    const WalkedFile& f = files_[c.file];
    platform::ReadOnlyFile file;
    if (settings_.reader->open(full_path(f), f.size, ReadPurpose::sample, file)) {
      return ReadOutcome::dropped;
    }
    const std::uint64_t s = f.size;
    std::uint8_t* p = buf.data.get();
    bool would_wait = false;
    Digest samples[3];
    if (s <= kReadWholeLimit) {
      auto whole =
          read_file_range(file, 0, {p, static_cast<std::size_t>(s)}, cached_only, &would_wait);
      if (would_wait) return ReadOutcome::would_wait;
      if (!whole.ok() || whole->size() != s) return ReadOutcome::dropped;
      const std::size_t len = static_cast<std::size_t>(std::min(s, kSampleBytes));
      samples[0] = blake3_digest({p, len});
      samples[1] = blake3_digest({});
      samples[2] = s > kSampleBytes ? blake3_digest({p + (s - kSampleBytes), len}) : samples[0];
      c.full = s <= kSampleBytes ? samples[0] : blake3_digest({p, static_cast<std::size_t>(s)});
      c.has_full = true;
    } else {
      const std::uint64_t offsets[3] = {0, s / 2 - kSampleBytes / 2, s - kSampleBytes};
      for (int k = 0; k < 3; ++k) {
        auto sample =
            read_file_range(file, offsets[k], {p, kSampleBytes}, cached_only, &would_wait);
        if (would_wait) return ReadOutcome::would_wait;
        if (!sample.ok()) return ReadOutcome::dropped;
        samples[k] = blake3_digest(*sample);
      }
    }
    c.quick = combine_samples(samples);
    c.has_quick = true;
    queue_index_update(f, samples);
    return ReadOutcome::done;
  }

  ReadOutcome read_whole(Candidate& c, ReadBuffers& buf, bool cached_only) {
    const WalkedFile& f = files_[c.file];
    platform::ReadOnlyFile file;
    if (settings_.reader->open(full_path(f), f.size, ReadPurpose::whole, file)) {
      return ReadOutcome::dropped;
    }
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    std::uint64_t offset = 0;
    bool would_wait = false;
    while (true) {
      auto chunk =
          read_file_range(file, offset, {buf.data.get(), kChunkBytes}, cached_only, &would_wait);
      if (would_wait) return ReadOutcome::would_wait;
      if (!chunk.ok()) return ReadOutcome::dropped;
      if (chunk->empty()) break;
      blake3_hasher_update(&hasher, chunk->data(), chunk->size());
      offset += chunk->size();
    }
    blake3_hasher_finalize(&hasher, c.full.data(), c.full.size());
    c.has_full = true;
    return ReadOutcome::done;
  }

  // The files of this pass: without a quick key (samples), or in a quick group of two or more
  // without a full key (whole).
  std::vector<std::uint32_t> jobs_of_pass(bool whole) {
    std::vector<std::uint32_t> jobs;
    if (!whole) {
      for (std::uint32_t i = 0; i < candidates_.size(); ++i)
        if (!candidates_[i].has_quick && !candidates_[i].dropped) jobs.push_back(i);
      return jobs;
    }
    for (const auto& b : buckets_) {
      for (const auto& group : quick_groups(b)) {
        if (group.size() < 2) continue;
        for (auto ci : group)
          if (!candidates_[ci].has_full) jobs.push_back(ci);
      }
    }
    return jobs;
  }

  // The bucket's live candidates grouped by quick key, each group in walk order, the groups in
  // the order of their first file.
  std::vector<std::vector<std::uint32_t>> quick_groups(const Bucket& b) const {
    std::vector<std::vector<std::uint32_t>> groups;
    std::unordered_map<std::string_view, std::size_t> index;
    for (std::uint32_t ci = b.begin; ci < b.end; ++ci) {
      const Candidate& c = candidates_[ci];
      if (c.dropped || !c.has_quick) continue;
      std::string_view key(reinterpret_cast<const char*>(c.quick.data()), c.quick.size());
      auto [it, fresh] = index.emplace(key, groups.size());
      if (fresh) groups.emplace_back();
      groups[it->second].push_back(ci);
    }
    return groups;
  }

  // Reads the pass's files in inode order, each result in its own candidate slot, so the outcome
  // does not depend on which thread finished first. A device that bears several readers gets
  // them. On one that bears a single reader (a spinning disk, a network share) several threads
  // take only what the page cache already holds, and one reader then reads the rest from the
  // device in inode order.
  void compute_keys(bool whole) {
    std::vector<std::uint32_t> jobs = jobs_of_pass(whole);
    const std::uint64_t total = jobs.size();
    if (total == 0) return;
    std::sort(jobs.begin(), jobs.end(), [this](std::uint32_t a, std::uint32_t b) {
      const auto& x = files_[candidates_[a].file];
      const auto& y = files_[candidates_[b].file];
      return std::tie(x.device, x.inode, a) < std::tie(y.device, y.inode, b);
    });
    struct DeviceQueue {
      std::vector<std::uint32_t> jobs;
      std::atomic<std::size_t> next{0};
      unsigned threads = 1;
      bool single_reader = false;
      std::mutex mu;
      std::vector<std::uint32_t> deferred;  // not in the page cache: for the ordered reader
    };
    constexpr unsigned kCachedReaders = 6;
    std::vector<std::unique_ptr<DeviceQueue>> queues;
    for (std::size_t i = 0; i < jobs.size();) {
      std::size_t j = i;
      const auto dev = files_[candidates_[jobs[i]].file].device;
      while (j < jobs.size() && files_[candidates_[jobs[j]].file].device == dev) ++j;
      auto q = std::make_unique<DeviceQueue>();
      q->jobs.assign(jobs.begin() + static_cast<std::ptrdiff_t>(i),
                     jobs.begin() + static_cast<std::ptrdiff_t>(j));
      const WalkedFile& sample = files_[candidates_[q->jobs.front()].file];
      unsigned readers = platform::reader_threads_for_device(full_path(sample).parent_path(), dev);
      q->single_reader = readers <= 1;
      q->threads = std::max(1u, std::min<unsigned>(q->single_reader ? kCachedReaders : readers,
                                                   static_cast<unsigned>(q->jobs.size())));
      queues.push_back(std::move(q));
      i = j;
    }
    jobs.clear();
    jobs.shrink_to_fit();

    std::atomic<std::uint64_t> done{0};
    std::condition_variable cv;
    auto read_one = [this, whole, &done, &cv](std::uint32_t job, ReadBuffers& buf,
                                              bool cached_only) {
      Candidate& c = candidates_[job];
      ReadOutcome outcome =
          whole ? read_whole(c, buf, cached_only) : read_samples(c, buf, cached_only);
      if (outcome == ReadOutcome::would_wait) return false;
      if (outcome == ReadOutcome::dropped) c.dropped = true;
      done.fetch_add(1);
      cv.notify_one();
      return true;
    };
    std::vector<std::thread> threads;
    for (auto& q : queues) {
      threads.emplace_back([this, &q, &read_one] {
        std::vector<std::thread> workers;
        for (unsigned t = 0; t < q->threads; ++t) {
          workers.emplace_back([&q, &read_one] {
            ReadBuffers buf;
            while (true) {
              std::size_t k = q->next.fetch_add(1);
              if (k >= q->jobs.size()) break;
              if (!read_one(q->jobs[k], buf, q->single_reader)) {
                std::lock_guard lock(q->mu);
                q->deferred.push_back(q->jobs[k]);
              }
            }
          });
        }
        for (auto& w : workers) w.join();
        std::sort(q->deferred.begin(), q->deferred.end(), [this](std::uint32_t a, std::uint32_t b) {
          return std::tie(files_[candidates_[a].file].inode, a) <
                 std::tie(files_[candidates_[b].file].inode, b);
        });
        ReadBuffers buf;
        for (auto job : q->deferred) read_one(job, buf, false);
      });
    }

    std::uint64_t seen = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t candidates_total = candidates_.size();
    while (true) {
      std::uint64_t d = done.load();
      if (d != seen) {
        seen = d;
        if (whole) {
          filtered(report("confirming",
                          "Confirming " + std::to_string(d) + "/" + std::to_string(total) + "...",
                          percent_of(50, 30, d, total, 80)));
        } else {
          filtered(report("hashing",
                          "Comparing " + std::to_string(candidates_total) + " candidates...",
                          percent_of(10, 40, d, total, 50)));
          flush_index_updates(false);
        }
      }
      if (d >= total) break;
      std::unique_lock lock(wait_mu_);
      cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    for (auto& t : threads) t.join();
  }

  // ---- groups ----

  std::vector<DuplicateCategory> build_groups() {
    std::vector<std::vector<std::uint32_t>> full_groups;
    for (const auto& b : buckets_) {
      std::unordered_map<std::string_view, std::size_t> index;
      std::size_t first = full_groups.size();
      for (const auto& group : quick_groups(b)) {
        if (group.size() < 2) continue;
        for (auto ci : group) {
          const Candidate& c = candidates_[ci];
          if (c.dropped || !c.has_full) continue;
          std::string_view key(reinterpret_cast<const char*>(c.full.data()), c.full.size());
          auto [it, fresh] = index.emplace(key, full_groups.size());
          if (fresh) full_groups.emplace_back();
          full_groups[it->second].push_back(ci);
        }
      }
      // Full keys seen once within the bucket hold no duplicate.
      full_groups.erase(
          std::remove_if(full_groups.begin() + static_cast<std::ptrdiff_t>(first),
                         full_groups.end(), [](const auto& g) { return g.size() < 2; }),
          full_groups.end());
    }

    std::vector<DuplicateCategory> categories;
    for (const auto& info : duplicate_categories())
      categories.push_back(DuplicateCategory{std::string(info.id), std::string(info.label), {}});
    groups_ = duplicate_files_ = wasted_ = 0;
    const std::uint64_t n = full_groups.size();
    std::uint64_t i = 0;
    for (const auto& members : full_groups) {
      ++i;
      struct Member {
        std::string name, rel, ext;
        std::int64_t modified;
        std::uint32_t candidate;
        OrderedFile view() const { return {name, ext, modified, rel}; }
      };
      std::vector<Member> files;
      for (auto ci : members) {
        const WalkedFile& f = files_[candidates_[ci].file];
        std::string name = to_valid_utf8(f.name);
        std::string ext = file_extension(name);
        files.push_back(
            Member{std::move(name), to_valid_utf8(rel_bytes(f)), std::move(ext), f.modified, ci});
      }
      std::stable_sort(files.begin(), files.end(), [](const Member& a, const Member& b) {
        return candidate_order(a.view(), b.view());
      });
      std::stable_sort(files.begin(), files.end(), [](const Member& a, const Member& b) {
        return keeper_order(a.view(), b.view());
      });
      const std::uint64_t size = files_[candidates_[members.front()].file].size;
      DuplicateGroup g;
      g.fingerprint =
          "full:" + std::to_string(size) + ":" + digest_hex(candidates_[members.front()].full);
      g.id = hash_text_hex(g.fingerprint);
      g.size = size;
      g.wasted_bytes = sat_mul(size, files.size() - 1);
      for (auto& m : files) {
        DuplicateItem item;
        const WalkedFile& f = files_[candidates_[m.candidate].file];
        const std::string rel = rel_bytes(f);
        item.path = full_text(rel);
        item.key = base64_encode(rel);
        // Two names shown alike (one not valid UTF-8) must still be two rows.
        const std::string exact = prefix_bytes_ + rel;
        item.identity = platform::identity_text({f.device, f.inode, size, f.modified_ns});
        item.id = hash_text_hex(exact == item.path ? item.path : exact);
        item.name = std::move(m.name);
        item.rel_path = std::move(m.rel);
        item.size = size;
        item.modified = m.modified;
        item.modified_label = modified_label(m.modified);
        item.extension = std::move(m.ext);
        item.is_keeper = g.items.empty();
        g.items.push_back(std::move(item));
      }
      groups_ = sat_add(groups_, 1);
      duplicate_files_ = sat_add(duplicate_files_, g.items.size());
      wasted_ = sat_add(wasted_, g.wasted_bytes);
      std::size_t cat = category_index(g.items.front().extension);
      auto found =
          report("found", "Found duplicate group: " + std::to_string(i) + "/" + std::to_string(n),
                 percent_of(80, 20, i, n, 100));
      found.category_id = std::string(duplicate_categories()[cat].id);
      found.group = g;
      categories[cat].groups.push_back(std::move(g));
      filtered(found);
    }
    for (auto& c : categories)
      std::stable_sort(c.groups.begin(), c.groups.end(), duplicate_group_order);
    return categories;
  }

  const std::uint64_t task_index_;
  const CanonicalRoot root_;
  EventSink& sink_;
  const ScanSettings settings_;
  std::string root_bytes_;
  std::string prefix_bytes_;
  std::string prefix_text_;
  std::string user_trash_;

  std::vector<Folder> folders_;
  std::deque<WalkedFile> files_;  // grows without copying what it holds
  std::vector<Candidate> candidates_;
  std::vector<Bucket> buckets_;

  bool restored_ = false;
  std::optional<std::string> restored_last_path_;
  std::unordered_set<std::string> restored_paths_;

  bool index_available_ = false;
  std::mutex mu_;
  std::vector<index_store::QuickHashUpdate> fresh_keys_;
  QuickKeyWriter index_writer_{root_bytes_};
  std::mutex wait_mu_;

  DuplicateScanFilter filter_;
  std::uint64_t counted_ = 0;
  std::uint64_t groups_ = 0;
  std::uint64_t duplicate_files_ = 0;
  std::uint64_t wasted_ = 0;
};

}  // namespace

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

bool is_usable_checkpoint(const DuplicateScanCheckpoint& cp, const CanonicalRoot& root) {
  if (cp.source_root != root.text) return false;
  const std::string prefix = root.text.ends_with('/') ? root.text : root.text + "/";
  auto below_root = [&prefix](std::string_view path) {
    return path.starts_with(prefix) && is_plain_rel_path(path.substr(prefix.size()));
  };
  if (cp.last_path && !below_root(*cp.last_path)) return false;
  for (const auto& g : cp.found_groups) {
    if (!fingerprint_names_size(g.fingerprint, g.size)) return false;
    for (const auto& item : g.items) {
      if (item.size != g.size || !below_root(item.path)) return false;
      if (std::string_view(item.path).substr(prefix.size()) != item.rel_path) return false;
    }
  }
  return true;
}

Result<DuplicateScanResponse> scan_duplicate_files(
    std::uint64_t task_index, std::string_view side_root, EventSink& sink,
    const std::optional<DuplicateScanCheckpoint>& resume, const ScanSettings& settings) {
  auto root = resolve_duplicate_scan_root(side_root);
  if (!root.ok()) return make_error(root.error());
  Scan scan(task_index, std::move(root).value(), sink, settings);
  return scan.run(resume);
}

}  // namespace kel::duplicates
