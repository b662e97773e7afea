#include "duplicates/scan_hashing.h"

#include <blake3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "duplicates/scan_file_reader.h"
#include "platform/scan_files.h"

namespace kel::duplicates {
namespace {

constexpr std::uint64_t kSampleBytes = 65536;
// Up to this size the first and last samples cover the whole file: it is read once, whole.
constexpr std::uint64_t kReadWholeLimit = 2 * kSampleBytes;
constexpr std::size_t kChunkBytes = 1 << 20;
// Files read between two looks of the caller at the progress (which also looks every 100 ms).
constexpr std::uint64_t kFilesPerWakeup = 64;

Digest combine_samples(const Digest (&samples)[3]) {
  std::uint8_t joined[96];
  for (int k = 0; k < 3; ++k) std::copy(samples[k].begin(), samples[k].end(), joined + 32 * k);
  return blake3_digest(joined);
}

std::string quick_key_text(std::uint64_t size, const Digest (&q)[3]) {
  return "quick:" + std::to_string(size) + ":" + digest_hex(q[0]) + ":" + digest_hex(q[1]) + ":" +
         digest_hex(q[2]);
}

}  // namespace

// How one read attempt ended.
enum class KeyHashing::ReadOutcome { done, dropped, would_wait };

// Writes batches of fresh quick keys into the root's index on a thread of its own, so the scan's
// reading and grouping never wait for the database. A few batches may wait their turn; a
// producer with more than that waits, so memory stays bounded when the database is slow. A key
// waits as its file and digests; its row's path and text are made only when it is written.
class QuickKeyWriter {
 public:
  explicit QuickKeyWriter(const ScanTree& tree) : tree_(tree) {}
  ~QuickKeyWriter() { finish(); }

  void add(std::vector<FreshQuickKey> batch) {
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
  // Rows made into text and written per transaction: the writer's page cache grows with it.
  static constexpr std::size_t kRowsPerWrite = 4096;

  void write_all() {
    while (true) {
      std::vector<FreshQuickKey> batch;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;
        // What waits goes in together: a page the rows share is written fewer times.
        batch = std::move(queue_.front());
        queue_.pop_front();
        for (auto& more : queue_) batch.insert(batch.end(), more.begin(), more.end());
        queue_.clear();
        room_.notify_all();
      }
      write(batch);
    }
  }

  void write(const std::vector<FreshQuickKey>& batch) {
    // In path order the rows, laid out by path, are visited page after page.
    std::vector<std::pair<std::string, std::uint32_t>> by_path;
    by_path.reserve(batch.size());
    for (std::uint32_t i = 0; i < batch.size(); ++i)
      by_path.emplace_back(tree_.rel_bytes(tree_.files[batch[i].file]), i);
    std::sort(by_path.begin(), by_path.end());
    std::vector<index_store::QuickHashUpdate> rows;
    for (std::size_t from = 0; from < by_path.size(); from += kRowsPerWrite) {
      rows.clear();
      const std::size_t to = std::min(by_path.size(), from + kRowsPerWrite);
      for (std::size_t k = from; k < to; ++k) {
        const FreshQuickKey& key = batch[by_path[k].second];
        const WalkedFile& f = tree_.files[key.file];
        rows.push_back(
            {std::move(by_path[k].first), f.size, f.modified, quick_key_text(f.size, key.samples)});
      }
      (void)index_store::store_quick_hashes(tree_.root_bytes(), rows);
    }
  }

  const ScanTree& tree_;
  std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<std::vector<FreshQuickKey>> queue_;
  bool closing_ = false;
  std::thread thread_;
};

KeyHashing::KeyHashing(const ScanTree& tree, const ScanSettings& settings)
    : tree_(tree), settings_(settings), index_writer_(std::make_unique<QuickKeyWriter>(tree)) {}

KeyHashing::~KeyHashing() = default;

void KeyHashing::finish_index_writes() { index_writer_->finish(); }

// Files that share their size with another: room for every candidate at once.
std::size_t KeyHashing::candidate_estimate(const std::vector<std::uint32_t>& by_size) const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < by_size.size();) {
    std::size_t j = i;
    while (j < by_size.size() && tree_.files[by_size[j]].size == tree_.files[by_size[i]].size) ++j;
    if (j - i >= 2) n += j - i;
    i = j;
  }
  return n;
}

void KeyHashing::build_buckets() {
  std::vector<std::uint32_t> order(tree_.files.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
    return tree_.files[a].size > tree_.files[b].size;
  });
  std::vector<std::uint32_t> run;
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i;
    while (j < order.size() && tree_.files[order[j]].size == tree_.files[order[i]].size) ++j;
    if (j - i >= 2) {
      // One inode is one file: a hard link or a bind view of a walked file is no duplicate.
      run.assign(order.begin() + static_cast<std::ptrdiff_t>(i),
                 order.begin() + static_cast<std::ptrdiff_t>(j));
      std::stable_sort(run.begin(), run.end(), [this](std::uint32_t a, std::uint32_t b) {
        const auto& x = tree_.files[a];
        const auto& y = tree_.files[b];
        return std::tie(x.device, x.inode) < std::tie(y.device, y.inode);
      });
      std::vector<std::uint32_t> members;
      for (std::size_t k = 0; k < run.size(); ++k) {
        if (k > 0 && tree_.files[run[k]].device == tree_.files[run[k - 1]].device &&
            tree_.files[run[k]].inode == tree_.files[run[k - 1]].inode)
          continue;
        members.push_back(run[k]);
      }
      if (members.size() >= 2) {
        if (candidates_.capacity() == 0) candidates_.reserve(candidate_estimate(order));
        std::sort(members.begin(), members.end());  // walk order
        Bucket b{tree_.files[order[i]].size, static_cast<std::uint32_t>(candidates_.size()), 0};
        for (auto m : members) candidates_.push_back(Candidate{m});
        b.end = static_cast<std::uint32_t>(candidates_.size());
        buckets_.push_back(b);
      }
    }
    i = j;
  }
}

static bool parse_quick_key(std::string_view text, std::uint64_t size, Digest& out) {
  // Read once for every stored row: the size is matched as text, with no text made for it.
  if (!text.starts_with("quick:")) return false;
  text.remove_prefix(6);
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, size).ptr;
  const std::string_view size_text(digits, static_cast<std::size_t>(written - digits));
  if (!text.starts_with(size_text) || text.substr(size_text.size(), 1) != ":") return false;
  text.remove_prefix(size_text.size() + 1);
  if (text.size() != 3 * 64 + 2 || text[64] != ':' || text[129] != ':') return false;
  Digest samples[3];
  if (!parse_digest_hex(text.substr(0, 64), samples[0]) ||
      !parse_digest_hex(text.substr(65, 64), samples[1]) ||
      !parse_digest_hex(text.substr(130, 64), samples[2]))
    return false;
  out = combine_samples(samples);
  return true;
}

void KeyHashing::take_quick_keys_from_index() {
  if (candidates_.empty()) return;
  // (hash of the relative path, candidate), sorted: a lookup table without a node per file.
  std::vector<std::pair<std::size_t, std::uint32_t>> by_rel;
  by_rel.reserve(candidates_.size());
  std::hash<std::string_view> hasher;
  for (std::uint32_t i = 0; i < candidates_.size(); ++i) {
    by_rel.emplace_back(hasher(tree_.rel_bytes(tree_.files[candidates_[i].file])), i);
  }
  std::sort(by_rel.begin(), by_rel.end());
  Status st = index_store::for_each_stored_quick_hash(
      tree_.root_bytes(), [&](const index_store::StoredQuickHash& row) {
        std::pair<std::size_t, std::uint32_t> key{hasher(row.rel_path), 0};
        for (auto it = std::lower_bound(by_rel.begin(), by_rel.end(), key);
             it != by_rel.end() && it->first == key.first; ++it) {
          Candidate& c = candidates_[it->second];
          const WalkedFile& f = tree_.files[c.file];
          if (f.size != row.size || f.modified != row.modified_minute) continue;
          if (!tree_.rel_equals(f, row.rel_path)) continue;
          if (parse_quick_key(row.quick_hash, f.size, c.quick)) c.has_quick = true;
        }
      });
  index_available_ = st.ok();
}

// Keys computed afresh wait here until a batch is full.
void KeyHashing::queue_index_update(std::uint32_t file, const Digest (&samples)[3]) {
  if (!index_available_) return;
  FreshQuickKey key{file, {samples[0], samples[1], samples[2]}};
  std::lock_guard lock(mu_);
  fresh_keys_.push_back(key);
}

void KeyHashing::flush_index_updates(bool all) {
  std::vector<FreshQuickKey> batch;
  {
    std::lock_guard lock(mu_);
    if (fresh_keys_.empty() || (!all && fresh_keys_.size() < settings_.index_batch)) return;
    batch.swap(fresh_keys_);
  }
  index_writer_->add(std::move(batch));
}

struct KeyHashing::ReadBuffers {
  std::unique_ptr<std::uint8_t[]> data{
      new std::uint8_t[std::max<std::size_t>(kChunkBytes, kReadWholeLimit)]};
};

// The quick key of one candidate (and, for a file read whole, its full key too). With
// `cached_only` a file the page cache does not hold is left for the device's ordered reader.
KeyHashing::ReadOutcome KeyHashing::read_samples(Candidate& c, ReadBuffers& buf, bool cached_only) {
  const WalkedFile& f = tree_.files[c.file];
  platform::ReadOnlyFile file;
  if (settings_.reader->open(tree_.full_path(f), f.size, ReadPurpose::sample, file)) {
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
      auto sample = read_file_range(file, offsets[k], {p, kSampleBytes}, cached_only, &would_wait);
      if (would_wait) return ReadOutcome::would_wait;
      if (!sample.ok()) return ReadOutcome::dropped;
      samples[k] = blake3_digest(*sample);
    }
  }
  c.quick = combine_samples(samples);
  c.has_quick = true;
  queue_index_update(c.file, samples);
  return ReadOutcome::done;
}

KeyHashing::ReadOutcome KeyHashing::read_whole(Candidate& c, ReadBuffers& buf, bool cached_only) {
  const WalkedFile& f = tree_.files[c.file];
  platform::ReadOnlyFile file;
  if (settings_.reader->open(tree_.full_path(f), f.size, ReadPurpose::whole, file)) {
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
std::vector<std::uint32_t> KeyHashing::jobs_of_pass(bool whole) {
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
std::vector<std::vector<std::uint32_t>> KeyHashing::quick_groups(const Bucket& b) const {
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
void KeyHashing::compute_keys(bool whole, const PassProgressFn& progress) {
  std::vector<std::uint32_t> jobs = jobs_of_pass(whole);
  const std::uint64_t total = jobs.size();
  if (total == 0) return;
  std::sort(jobs.begin(), jobs.end(), [this](std::uint32_t a, std::uint32_t b) {
    const auto& x = tree_.files[candidates_[a].file];
    const auto& y = tree_.files[candidates_[b].file];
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
    const auto dev = tree_.files[candidates_[jobs[i]].file].device;
    while (j < jobs.size() && tree_.files[candidates_[jobs[j]].file].device == dev) ++j;
    auto q = std::make_unique<DeviceQueue>();
    q->jobs.assign(jobs.begin() + static_cast<std::ptrdiff_t>(i),
                   jobs.begin() + static_cast<std::ptrdiff_t>(j));
    const WalkedFile& sample = tree_.files[candidates_[q->jobs.front()].file];
    unsigned readers =
        platform::reader_threads_for_device(tree_.full_path(sample).parent_path(), dev);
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
  auto read_one = [this, whole, total, &done, &cv](std::uint32_t job, ReadBuffers& buf,
                                                   bool cached_only) {
    Candidate& c = candidates_[job];
    ReadOutcome outcome =
        whole ? read_whole(c, buf, cached_only) : read_samples(c, buf, cached_only);
    if (outcome == ReadOutcome::would_wait) return false;
    if (outcome == ReadOutcome::dropped) c.dropped = true;
    // A wake-up of the caller for every small file would cost about as much as reading it.
    const std::uint64_t d = done.fetch_add(1) + 1;
    if (d % kFilesPerWakeup == 0 || d == total) {
      std::lock_guard lock(wait_mu_);
      cv.notify_one();
    }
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
        return std::tie(tree_.files[candidates_[a].file].inode, a) <
               std::tie(tree_.files[candidates_[b].file].inode, b);
      });
      ReadBuffers buf;
      for (auto job : q->deferred) read_one(job, buf, false);
    });
  }

  std::uint64_t seen = std::numeric_limits<std::uint64_t>::max();
  while (true) {
    std::uint64_t d = done.load();
    if (d != seen) {
      seen = d;
      progress(d, total);
      if (!whole) flush_index_updates(false);
    }
    if (d >= total) break;
    std::unique_lock lock(wait_mu_);
    cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return done.load() != d; });
  }
  for (auto& t : threads) t.join();
  if (!whole) flush_index_updates(/*all=*/true);
}

}  // namespace kel::duplicates
