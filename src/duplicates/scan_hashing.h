#pragma once
// The keys of a duplicate scan. Files that share their size with another file form a size
// bucket (one member per inode: a hard link or a bind view of a walked file is no duplicate).
// Each member gets a quick key from three 64 KiB samples (a file of at most 128 KiB is read once,
// whole, for both keys), or the key the root's index holds for the unchanged file; members that
// share a quick key get the full key of their whole content. Files are read per device in inode
// order, each result in its own slot, so the outcome never depends on which thread finished
// first. Fresh quick keys go back into the index on a writer thread of their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "duplicates/hash_text.h"
#include "duplicates/scan_engine.h"
#include "duplicates/scan_walk.h"
#include "index_store/quick_hash_store.h"

namespace kel::duplicates {

// The three sample digests are kept as one digest of them: equal quick keys, equal digests.
struct Candidate {
  std::uint32_t file = 0;  // in the tree's files
  bool has_quick = false;
  bool has_full = false;
  bool dropped = false;  // could not be opened or read: in no group
  Digest quick{};
  Digest full{};
};

// A quick key computed afresh, waiting to be written back: the file and its three sample digests.
struct FreshQuickKey {
  std::uint32_t file = 0;  // in the tree's files
  Digest samples[3]{};
};

struct Bucket {
  std::uint64_t size = 0;
  std::uint32_t begin = 0;  // range in the candidate list
  std::uint32_t end = 0;
};

class QuickKeyWriter;

class KeyHashing {
 public:
  // Called on the calling thread while a pass runs, with the files read so far and the pass's
  // total.
  using PassProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

  KeyHashing(const ScanTree& tree, const ScanSettings& settings);
  ~KeyHashing();

  // Buckets the tree's files by size, the larger sizes first, members in walk order.
  void build_buckets();
  // Takes the quick keys the index holds for files of unchanged size and minute.
  void take_quick_keys_from_index();
  // The quick pass (`whole` false) or the full pass. Returns when every file of it is read.
  void compute_keys(bool whole, const PassProgressFn& progress);
  // Returns once every fresh quick key is written back (or failed, which the scan ignores).
  void finish_index_writes();

  const std::vector<Candidate>& candidates() const { return candidates_; }
  const std::vector<Bucket>& buckets() const { return buckets_; }
  // The bucket's live candidates grouped by quick key, each group in walk order, the groups in
  // the order of their first file.
  std::vector<std::vector<std::uint32_t>> quick_groups(const Bucket& b) const;

 private:
  struct ReadBuffers;
  enum class ReadOutcome;

  std::size_t candidate_estimate(const std::vector<std::uint32_t>& by_size) const;
  void queue_index_update(std::uint32_t file, const Digest (&samples)[3]);
  void flush_index_updates(bool all);
  ReadOutcome read_samples(Candidate& c, ReadBuffers& buf, bool cached_only);
  ReadOutcome read_whole(Candidate& c, ReadBuffers& buf, bool cached_only);
  std::vector<std::uint32_t> jobs_of_pass(bool whole);

  const ScanTree& tree_;
  const ScanSettings settings_;
  std::vector<Candidate> candidates_;
  std::vector<Bucket> buckets_;

  bool index_available_ = false;
  std::mutex mu_;
  std::vector<FreshQuickKey> fresh_keys_;
  std::unique_ptr<QuickKeyWriter> index_writer_;
  std::mutex wait_mu_;
};

}  // namespace kel::duplicates
