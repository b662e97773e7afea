/*
 * Runs one search over the two sides of a task and returns one page of it, while the hits stream
 * out as events. Both sides first ask their index at the same time; an index that cannot be
 * queried gives way to the in-memory snapshot, and a side neither can answer is walked folder by
 * folder. Whichever way a candidate comes, it ends in one map keyed by its exact relative path, so
 * an item on both sides becomes a single merged hit. Gathering ends when the request is no longer
 * active or the candidate cap is reached. The gathered hits are then sorted, cut to the page and
 * closed with a final event.
 */
#include "analyzer/search_run.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "analyzer/analyzer_path.h"
#include "analyzer/root_index_snapshot.h"
#include "analyzer/search_query.h"
#include "index_store/index_math.h"
#include "index_store/index_search.h"
#include "index_store/listed_marks.h"
#include "platform/dir_list.h"
#include "platform/item_identity.h"
#include "shared/exclusion_match.h"
#include "shared/base64.h"
#include "shared/event_sink.h"
#include "shared/modified_minute.h"
#include "shared/rel_path.h"
#include "shared/run_state.h"
#include "shared/utf8.h"

namespace kel::analyzer {
namespace {

constexpr std::string_view kEvent = "analyzer_search_result";

// Events go out as text written once, in the payload's own key order: a run streams up to
// thousands of hits, and a value tree per hit cost more than finding it.
void emit_search_event(const commands::Json& payload) {
  // The replace handler turns ill-formed UTF-8 into U+FFFD; the strict default would throw in the
  // middle of a run.
  event_sink().emit_text(kEvent,
                         payload.dump(-1, ' ', false, commands::Json::error_handler_t::replace));
}

// The built-in patterns followed by the user's: a path is left out when either list leaves it out.
std::vector<std::string> with_default_patterns(const std::vector<std::string>& patterns) {
  std::vector<std::string> all = default_exclusion_patterns();
  all.insert(all.end(), patterns.begin(), patterns.end());
  return all;
}

// The state of one run, used by several threads at once. Only hits_ changes, and mu_ guards it;
// the query and limits are const and read without a lock.
class SearchRun {
 public:
  SearchRun(const AnalyzerSearchContext& context, ParsedSearchQuery query, SearchLimits limits)
      : context_(context), query_(std::move(query)), limits_(limits) {}

  bool still_active() const { return is_search_active(context_.request_id); }

  // Counts distinct paths, not finds: an item present on both sides counts once towards the cap.
  std::uint64_t count() {
    std::lock_guard lock(mu_);
    return hits_.size();
  }

  // Stores or merges one hit and streams it when it changed. True when gathering must stop.
  bool push(AnalyzerSearchResult hit, bool is_source) {
    // An ended request reads as "stop", so callers need no separate answer for it.
    if (!still_active()) return true;
    // A copy taken under the lock, so that the event is built and sent after the lock is released
    // and a slow sink does not hold up the other side.
    std::optional<AnalyzerSearchResult> changed;
    bool stop = false;
    {
      std::lock_guard lock(mu_);
      auto it = hits_.find(hit.exact_rel_path);
      if (it == hits_.end()) {
        // At the cap only new paths are refused; a hit for a stored path still merges below, so
        // the second side can complete it.
        if (hits_.size() >= limits_.candidate_cap) return true;
        it = hits_.emplace(hit.exact_rel_path, hit).first;
        changed = it->second;
      } else {
        AnalyzerSearchResult& stored = it->second;
        bool moved = false;
        bool& flag = is_source ? stored.source_exists : stored.destination_exists;
        if (!flag) flag = moved = true;
        // Paths and identities are filled once: the first value a side brings stays, and later
        // ones are ignored.
        for (auto [mine, theirs] : {std::pair{&stored.source_path, &hit.source_path},
                                    std::pair{&stored.destination_path, &hit.destination_path}}) {
          if (!*mine && *theirs) {
            *mine = *theirs;
            moved = true;
          }
        }
        for (auto [mine, theirs] :
             {std::pair{&stored.source_identity, &hit.source_identity},
              std::pair{&stored.destination_identity, &hit.destination_identity}}) {
          if (!*mine && *theirs) {
            *mine = *theirs;
            moved = true;
          }
        }
        // The newest time, the highest score and the lowest class win, so the merged values do not
        // depend on which side arrives first.
        if (hit.modified_minute > stored.modified_minute) {
          stored.modified_minute = hit.modified_minute;
          moved = true;
        }
        if (hit.search_score > stored.search_score) {
          stored.search_score = hit.search_score;
          moved = true;
        }
        if (hit.match_class < stored.match_class) {
          stored.match_class = hit.match_class;
          moved = true;
        }
        // The event carries the whole merged hit, not the difference; a repeat that adds nothing
        // sends none.
        if (moved) changed = stored;
      }
      // Also true for the hit that fills the last place: with a cap of 20, the 20th path is stored
      // and streamed, and the caller is told to stop.
      stop = hits_.size() >= limits_.candidate_cap;
    }
    if (changed && still_active()) {
      commands::Json payload = commands::Json::object();
      payload["requestId"] = context_.request_id;
      payload["item"] = search_result_json(*changed);
      payload["done"] = false;
      emit_search_event(payload);
    }
    return stop;
  }

  // The score of a candidate that passes scope, exclusions and the file-type filter; none when
  // it is no hit.
  std::optional<std::int32_t> score_of(std::string_view name, const std::string& rel_path,
                                       bool is_folder) const {
    if (!is_within_scope(rel_path, context_.scope)) return std::nullopt;
    // The empty path is the task root itself, which no pattern is tested against.
    if (!rel_path.empty() && is_path_excluded(rel_path, context_.exclude_patterns))
      return std::nullopt;
    return score_after_exclusion(name, rel_path, is_folder);
  }

  // For callers that have already tested scope and exclusions themselves, as the index rows and
  // the walk do with their cheaper prepared test. Calling it without those tests would let
  // excluded paths through.
  std::optional<std::int32_t> score_after_exclusion(std::string_view name,
                                                    const std::string& rel_path,
                                                    bool is_folder) const {
    if (!matches_file_type_filter(name, is_folder ? "DIR" : "FILE", context_.file_type_filter))
      return std::nullopt;
    const std::int32_t score =
        score_search_match(name, rel_path, query_, context_.file_type_filter);
    if (score <= 0) return std::nullopt;
    return score;
  }

  // The name and paths for display are made valid UTF-8, while exact_rel_path keeps the original
  // bytes. Two names that differ only in invalid bytes therefore stay two entries in hits_.
  AnalyzerSearchResult make_hit(std::string_view name, const std::string& rel_path,
                                bool is_folder, std::int64_t minute,
                                const std::filesystem::path& full_path, bool is_source,
                                std::int32_t score) const {
    AnalyzerSearchResult hit;
    hit.name = to_valid_utf8(name);
    hit.rel_path = to_valid_utf8(rel_path);
    hit.parent_rel_path = parent_folder_rel_path(hit.rel_path);
    hit.item_type = is_folder ? "DIR" : "FILE";
    hit.modified_minute = minute;
    hit.search_score = score;
    hit.match_class = classify_search_match(name, rel_path, query_);
    (is_source ? hit.source_exists : hit.destination_exists) = true;
    (is_source ? hit.source_path : hit.destination_path) = to_valid_utf8(full_path.string());
    hit.exact_rel_path = rel_path;
    // This goes to the file system for each file, which is why a hit is made only after its score
    // has passed. Folders carry no identity.
    if (!is_folder)
      (is_source ? hit.source_identity : hit.destination_identity) = hit_identity(full_path);
    return hit;
  }

  // The hit for a candidate, or none when it does not match.
  std::optional<AnalyzerSearchResult> judge(std::string_view name, const std::string& rel_path,
                                            bool is_folder, std::int64_t minute,
                                            const std::filesystem::path& full_path,
                                            bool is_source) const {
    auto score = score_of(name, rel_path, is_folder);
    if (!score) return std::nullopt;
    return make_hit(name, rel_path, is_folder, minute, full_path, is_source, *score);
  }

  // Through the side's index when its volume was built whole. False when the side must be walked.
  bool search_index(const std::string& root, bool is_source) {
    // True means "no walk needed": an ended or full run could not take anything from a walk
    // either.
    if (!still_active() || count() >= limits_.candidate_cap) return true;
    // The index reads "\" as a separator; a scope holding one is only found by the walk.
    if (context_.scope.find('\\') != std::string::npos) return false;
    // A failed check counts like an unbuilt volume: an incomplete index would silently miss items,
    // so the side is walked.
    auto built = index_store::is_volume_built_kept(root);
    if (!built.ok() || !*built) return false;
    std::vector<std::string> texts;
    for (const auto* list : {&query_.terms, &query_.phrases, &query_.patterns})
      texts.insert(texts.end(), list->begin(), list->end());
    // The rows are only candidates, since exclusions, the file-type filter and the score are
    // applied below; the row limit is therefore larger than the candidate cap.
    auto rows = index_store::search_index(root, texts, context_.scope, limits_.row_limit);
    if (!rows.ok()) return search_snapshot(root, is_source);
    // Rows come in path order, so neighbours share their folder: the folder takes the full
    // exclusion test once, and the rows of a folder it lets through are judged by the prepared one.
    const FileExclusionTest exclusion(with_default_patterns(context_.exclude_patterns));
    std::string folder_tested;
    bool folder_excluded = false;
    bool folder_known = false;
    for (const auto& row : *rows) {
      if (!still_active()) break;
      // The task root has an empty path and is no hit here.
      if (row.relPath.empty()) continue;
      const bool is_folder = row.itemType == "DIR" || row.itemType == "dir";
      if (!is_within_scope(row.relPath, context_.scope)) continue;
      const auto slash = row.relPath.rfind('/');
      const std::string_view folder =
          slash == std::string::npos ? std::string_view() : std::string_view(row.relPath).substr(0, slash);
      // The rows "a/x", "a/y", "b/z" cost two folder tests, for "a" and "b", instead of three.
      if (!folder_known || folder != folder_tested) {
        folder_tested.assign(folder);
        folder_excluded =
            !folder.empty() && is_path_excluded(folder_tested, context_.exclude_patterns);
        folder_known = true;
      }
      // An excluded folder does not drop its rows outright; each then takes the full test on its
      // own path, which decides.
      if (folder_excluded ? is_path_excluded(row.relPath, context_.exclude_patterns)
                          : exclusion.excludes(row.relPath))
        continue;
      auto score = score_after_exclusion(row.name, row.relPath, is_folder);
      if (!score) continue;
      auto full = analyzer_path(root, row.relPath);
      if (!full.ok()) continue;
      if (push(make_hit(row.name, row.relPath, is_folder, row.modifiedMinute, *full, is_source,
                        *score),
               is_source))
        break;
    }
    return true;
  }

  // The side's in-memory index, when its database could not be queried. A snapshot holding a
  // folder that was never listed does not know that folder's contents: the side is walked.
  bool search_snapshot(const std::string& root, bool is_source) {
    // Without a snapshot nothing is known about the side, so the caller walks it.
    auto snapshot = load_root_index_snapshot(root);
    if (!snapshot) return false;
    // Checked over all folders before the first hit is offered, so that the decision to walk is
    // made before anything is pushed.
    for (const auto& [key, meta] : snapshot->folders)
      if (!meta.listed) return false;
    // True only when gathering must stop. No match and a path that cannot be built both give
    // false, and the loops go on.
    auto offer = [&](std::string_view name, const std::string& rel, bool is_folder,
                     std::int64_t minute) {
      auto full = analyzer_path(root, rel);
      if (!full.ok()) return false;
      auto hit = judge(name, rel, is_folder, minute, *full, is_source);
      return hit && push(std::move(*hit), is_source);
    };
    for (const auto& [key, meta] : snapshot->folders) {
      if (!still_active()) break;
      // The root folder is stored under a key of its own; it maps to the empty path and is not
      // offered, but its files are.
      const std::string rel = key == index_store::kRootFolderKey ? std::string() : key;
      if (!rel.empty() && offer(rel_path_last(rel), rel, true, meta.time)) break;
      for (const auto& [file_rel, entry] : meta.fileMap) {
        if (!still_active()) return true;
        if (!file_rel.empty() && offer(rel_path_last(file_rel), file_rel, false,
                                       entry.modifiedMinute))
          return true;
      }
    }
    return true;
  }

  // Every entry below the start folder, the start folder included; links are never entered
  // and are no hits.
  void walk(const std::string& root, bool is_source) {
    // A scope that is missing on this side, or is no real directory, simply adds no hits; the
    // other side may still have it.
    auto start = analyzer_path(root, context_.scope);
    if (!start.ok() || !platform::is_real_directory(*start)) return;
    std::string start_name = context_.scope.empty()
                                 ? start->filename().string()
                                 : std::string(rel_path_last(context_.scope));
    // A root ending in a separator, such as "/", has an empty filename, so the root text itself
    // serves as the name to match.
    if (start_name.empty()) start_name = root;
    if (!still_active()) return;
    // Pushed before the walk starts because ParallelWalk lists only what lies below the start
    // folder.
    if (auto hit = judge(start_name, context_.scope, true,
                         static_cast<std::int64_t>(modified_minute_or_zero(*start)), *start,
                         is_source))
      if (push(std::move(*hit), is_source)) return;
    ParallelWalk(*this, *start, is_source).run();
  }

  // The walk's folders are listed and judged by a few threads at once, while the hits are
  // pushed on the calling thread in exactly the order one thread walking depth-first (the last
  // subfolder listed first) would push them: which hits a capped run gathers stays the same.
  class ParallelWalk {
   public:
    ParallelWalk(SearchRun& run, const std::filesystem::path& start, bool is_source)
        : run_(run), is_source_(is_source),
          exclusion_(with_default_patterns(run.context_.exclude_patterns)) {
      // The start folder has id 0, the same id push_in_order begins with; found folders are
      // numbered from 1.
      folders_.emplace(0, Folder{start, run.context_.scope});
      queue_.push_back(0);
      next_id_ = 1;
      // Finished folders not yet pushed hold their hits in memory: bounded, so that a query
      // matching everything does not read the whole tree ahead of a run the cap ends early.
      max_buffered_hits_ = std::max<std::uint64_t>(256, run.limits_.candidate_cap);
    }

    void run() {
      // hardware_concurrency may return 0 when the count is unknown; raising it to 1 keeps cores -
      // 1 from wrapping round. One core gives no helpers, two give one, four or more give three.
      const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
      const unsigned helpers = std::min(3u, cores - 1);
      std::vector<std::thread> threads;
      for (unsigned i = 0; i < helpers; ++i) {
        try {
          threads.emplace_back([this] { help(); });
        } catch (const std::system_error&) {
          break;  // fewer helpers: the calling thread lists what nobody took
        }
      }
      // Returns once everything is pushed or the run has ended; it needs no helper to finish.
      push_in_order();
      {
        // Set under the mutex: otherwise a helper that has just found stop_ false, but does not
        // wait yet, would miss the notification and the join would hang.
        std::lock_guard lock(mu_);
        stop_ = true;
      }
      work_ready_.notify_all();
      for (auto& t : threads) t.join();
    }

   private:
    // A folder goes from queued to taken to done. The change to taken happens under mu_, so
    // exactly one thread lists each folder.
    enum class State { queued, taken, done };
    struct Folder {
      std::filesystem::path path;
      std::string rel;
      State state = State::queued;
      std::vector<AnalyzerSearchResult> hits;
      std::vector<std::uint64_t> children;  // in listing order
    };
    struct Listed {
      std::vector<AnalyzerSearchResult> hits;
      std::vector<std::pair<std::filesystem::path, std::string>> subfolders;
    };

    // Read while listing without taking mu_, unlike stop_, which belongs to the helpers' wait.
    // Relaxed order is enough because the flag publishes no other data; seeing it late costs only
    // a few more entries.
    bool stopping() const { return stop_flag_.load(std::memory_order_relaxed); }

    // Lists one folder and judges its entries; touches no shared state.
    Listed list_and_judge(const std::filesystem::path& folder, const std::string& rel) const {
      Listed out;
      std::vector<platform::DirEntry> entries;
      // Without metadata: only a hit needs its time, read after it matched.
      if (platform::list_folder(folder, entries, false)) return out;
      // Inside a folder the patterns leave out, its children are not judged by name alone.
      const bool full_test = !rel.empty() && is_path_excluded(rel, run_.context_.exclude_patterns);
      std::string child_rel;
      for (const auto& e : entries) {
        // What was found so far is returned incomplete, which does not matter because the pushing
        // has ended or is about to.
        if (stopping() || !run_.still_active()) return out;
        const bool is_folder = e.kind == platform::EntryKind::folder;
        // Links and other special entries are neither hits nor entered, so a link cycle cannot
        // trap the walk.
        if (!is_folder && e.kind != platform::EntryKind::file) continue;
        child_rel = join_rel_path(rel, e.name);
        // Recorded before the scope, exclusion and match tests: a folder that is no hit is still
        // entered, since its contents are judged on their own paths.
        if (is_folder) out.subfolders.emplace_back(folder / e.name, child_rel);
        if (!is_within_scope(child_rel, run_.context_.scope)) continue;
        if (full_test ? is_path_excluded(child_rel, run_.context_.exclude_patterns)
                      : exclusion_.excludes(child_rel))
          continue;
        auto score = run_.score_after_exclusion(e.name, child_rel, is_folder);
        if (!score) continue;
        std::filesystem::path child = folder / e.name;
        std::int64_t minute = 0;
        if (is_folder) {
          minute = static_cast<std::int64_t>(modified_minute_or_zero(child));
        } else {
          // A file whose metadata cannot be read is passed over.
          auto seconds = platform::modified_seconds(child);
          if (!seconds) continue;
          minute = index_store::minute_of(*seconds);
        }
        out.hits.push_back(
            run_.make_hit(e.name, child_rel, is_folder, minute, child, is_source_, *score));
      }
      return out;
    }

    // Lists the folder `id`, already marked taken, and files what it found. Called unlocked.
    void list_taken(std::uint64_t id, std::unique_lock<std::mutex>& lock) {
      // The lock is held on entry and again on return, and is released only around the listing.
      // The path and name are moved out first, so the listing uses nothing that mu_ guards.
      Folder& f = folders_.at(id);
      std::filesystem::path path = std::move(f.path);
      std::string rel = std::move(f.rel);
      lock.unlock();
      Listed listed = list_and_judge(path, rel);
      lock.lock();
      // This reference survives the insertions below: an unordered_map may rehash, but its
      // elements stay where they are.
      Folder& done = folders_.at(id);
      for (auto& [sub_path, sub_rel] : listed.subfolders) {
        const std::uint64_t child = next_id_++;
        folders_.emplace(child, Folder{std::move(sub_path), std::move(sub_rel)});
        done.children.push_back(child);
        queue_.push_back(child);
      }
      // Counted in the same locked stretch that marks the folder done, so the pushing thread never
      // subtracts hits that were not yet added.
      buffered_hits_ += listed.hits.size();
      done.hits = std::move(listed.hits);
      done.state = State::done;
      folder_done_.notify_all();
      work_ready_.notify_all();
    }

    // A helper takes the most recently found folder: the one the calling thread needs soonest.
    void help() {
      std::unique_lock lock(mu_);
      for (;;) {
        // Helpers pause while the buffer is full; the calling thread does not, so it always drains
        // the buffer and wakes them. The limit is checked before a listing, so one large folder
        // can exceed it.
        work_ready_.wait(lock, [&] {
          return stop_ || (!queue_.empty() && buffered_hits_ < max_buffered_hits_);
        });
        if (stop_) return;
        const std::uint64_t id = queue_.back();
        queue_.pop_back();
        auto it = folders_.find(id);
        // push_in_order takes folders without removing them from queue_, so an id here may already
        // be taken, done or erased.
        if (it == folders_.end() || it->second.state != State::queued) continue;
        it->second.state = State::taken;
        list_taken(id, lock);
      }
    }

    // A stack gives the depth-first order. If the start holds a and b, and b holds c, pending goes
    // from [0] to [a, b]; b is popped and leaves [a, c], then c and a follow.
    void push_in_order() {
      std::vector<std::uint64_t> pending{0};
      while (!pending.empty()) {
        const std::uint64_t id = pending.back();
        pending.pop_back();
        std::vector<AnalyzerSearchResult> hits;
        {
          std::unique_lock lock(mu_);
          Folder& f = folders_.at(id);
          // Nobody has taken the folder yet, so this thread lists it rather than waiting for a
          // helper that may not exist or may be paused.
          if (f.state == State::queued) {
            f.state = State::taken;
            list_taken(id, lock);
          } else {
            // The entry cannot vanish during the wait, because only this thread erases folders.
            folder_done_.wait(lock, [&] { return folders_.at(id).state == State::done; });
          }
          Folder& done = folders_.at(id);
          hits = std::move(done.hits);
          buffered_hits_ -= hits.size();
          pending.insert(pending.end(), done.children.begin(), done.children.end());
          // The children are already copied to pending, so the entry can go; the reference above
          // is invalid from here on.
          folders_.erase(id);
        }
        // The buffer has shrunk, so helpers held back by the limit may go on.
        work_ready_.notify_all();
        // Pushed without holding this class's mu_, so the helpers keep listing while events are
        // sent.
        for (auto& hit : hits) {
          if (!run_.still_active() || run_.push(std::move(hit), is_source_)) {
            // Makes helpers in the middle of a listing give up, so the join in run() does not wait
            // for large folders.
            stop_flag_.store(true, std::memory_order_relaxed);
            return;
          }
        }
        if (!run_.still_active()) break;
      }
      stop_flag_.store(true, std::memory_order_relaxed);
    }

    SearchRun& run_;
    const bool is_source_;
    const FileExclusionTest exclusion_;
    // Guards the folders, the queue, the id and hit counters and stop_. The buffer limit is set in
    // the constructor and only read afterwards.
    std::mutex mu_;
    std::condition_variable work_ready_;
    std::condition_variable folder_done_;
    std::unordered_map<std::uint64_t, Folder> folders_;  // listed or to list, not yet pushed
    std::vector<std::uint64_t> queue_;                   // folders nobody has taken
    std::uint64_t next_id_ = 0;
    std::uint64_t buffered_hits_ = 0;
    std::uint64_t max_buffered_hits_ = 0;
    bool stop_ = false;
    std::atomic<bool> stop_flag_{false};
  };

  // Empties the run, so it belongs after all gathering. The hits come out in byte order of their
  // paths, which gives the later stable sort a fixed order for full ties.
  std::vector<AnalyzerSearchResult> take_hits() {
    std::lock_guard lock(mu_);
    std::vector<AnalyzerSearchResult> out;
    out.reserve(hits_.size());
    for (auto& [key, hit] : hits_) out.push_back(std::move(hit));
    hits_.clear();
    return out;
  }

 private:
  static std::string_view rel_path_last(std::string_view rel) {
    size_t slash = rel.rfind('/');
    return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  }

  // Held by reference: the context must outlive the run.
  const AnalyzerSearchContext& context_;
  const ParsedSearchQuery query_;
  const SearchLimits limits_;
  std::mutex mu_;
  std::map<std::string, AnalyzerSearchResult> hits_;
};

// Counts non-empty pieces only: "a//b/" gives 2 and the empty path 0.
size_t part_count(std::string_view rel) {
  size_t n = 0;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    size_t end = slash == std::string_view::npos ? rel.size() : slash;
    if (end > start) ++n;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return n;
}

void sort_hits(std::vector<AnalyzerSearchResult>& hits, std::string_view scope) {
  const size_t d = part_count(scope);
  struct Key {
    bool direct;
    size_t depth;
    std::string name, rel;
  };
  std::vector<Key> keys;
  keys.reserve(hits.size());
  for (const auto& h : hits) {
    const size_t c = part_count(h.rel_path);
    // With scope "a" (d = 1), "a/b" has two parts, so it is direct at depth 1, and "a/b/c" is at
    // depth 2. The scope folder "a" itself gets depth 0 but is not direct, so it follows the
    // direct children. The task root, with its empty path, counts as direct and comes first.
    keys.push_back({h.rel_path.empty() || c == d + 1, c > d ? c - d : 0,
                    fold_search_text(h.name), fold_search_text(h.rel_path)});
  }
  // Indexes are sorted instead of the hits, so keys and hits stay paired and each hit is moved
  // only once. The keys are folded beforehand to spare folding in every comparison.
  std::vector<size_t> order(hits.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Key& ka = keys[a];
    const Key& kb = keys[b];
    const auto& ha = hits[a];
    const auto& hb = hits[b];
    // Closeness to the scope outweighs relevance: a weak match directly in it comes before a
    // strong one deeper down.
    if (ka.direct != kb.direct) return ka.direct;
    if (ka.depth != kb.depth) return ka.depth < kb.depth;
    if (ha.search_score != hb.search_score) return ha.search_score > hb.search_score;
    if (ha.match_class != hb.match_class) return ha.match_class < hb.match_class;
    if (ha.modified_minute != hb.modified_minute) return ha.modified_minute > hb.modified_minute;
    if (ka.name != kb.name) return ka.name < kb.name;
    return ka.rel < kb.rel;
  });
  std::vector<AnalyzerSearchResult> sorted;
  sorted.reserve(hits.size());
  for (size_t i : order) sorted.push_back(std::move(hits[i]));
  hits.swap(sorted);
}

}  // namespace

SearchLimits search_limits(std::uint64_t offset, std::uint64_t limit) {
  // The extra one lets a hit beyond the page show that there is more.
  const std::uint64_t needed =
      index_store::saturating_add_u64(index_store::saturating_add_u64(offset, limit), 1);
  // Offset 0 and limit 50 need 51, giving a cap of 1020 and 4080 rows. From a need of 100 on, the
  // cap stays at 2000 and the rows at 8000. The division test keeps a huge offset from overflowing
  // into a tiny cap.
  const std::uint64_t twenty_times = needed > UINT64_MAX / 20 ? UINT64_MAX : needed * 20;
  const std::uint64_t cap = std::min<std::uint64_t>(2000, twenty_times);
  return {cap, std::max<std::uint64_t>(200, cap * 4)};
}

SearchPage run_analyzer_search(const AnalyzerSearchContext& context) {
  SearchPage page;
  ParsedSearchQuery query = parse_search_query(context.query);
  // A query without any words ends here: an empty page and no event, not even the final one.
  if (query.empty()) return page;
  SearchRun run(context, std::move(query), search_limits(context.offset, context.limit));

  // A side with a built index answers quickly: it goes first, and on a tie the Destination.
  struct Side {
    std::string root;
    bool is_source;
    bool built;
  };
  auto built = [](const std::string& root) {
    auto b = index_store::is_volume_built_kept(root);
    return b.ok() && *b;
  };
  std::vector<Side> sides{{context.roots.destination, false, built(context.roots.destination)},
                          {context.roots.source, true, built(context.roots.source)}};
  std::stable_sort(sides.begin(), sides.end(),
                   [](const Side& a, const Side& b) { return a.built && !b.built; });

  // Each thread writes its own element, so no lock is needed; the join comes before both are read.
  bool searched[2] = {false, false};
  {
    std::thread first([&] { searched[0] = run.search_index(sides[0].root, sides[0].is_source); });
    searched[1] = run.search_index(sides[1].root, sides[1].is_source);
    first.join();
  }
  for (size_t i = 0; i < sides.size(); ++i) {
    if (searched[i]) continue;
    // The cap is shared by both sides, so a side answered by its index can use it up and leave
    // nothing to walk for.
    if (!run.still_active() || run.count() >= search_limits(context.offset, context.limit).candidate_cap)
      break;
    run.walk(sides[i].root, sides[i].is_source);
  }

  std::vector<AnalyzerSearchResult> hits = run.take_hits();
  // The number gathered, which the cap limits to 2000, not necessarily all matches in the tree.
  page.total = hits.size();
  sort_hits(hits, context.scope);
  // An offset past the end leaves the items empty, while the total is still reported. With 45
  // hits, offset 40 and limit 20, the page holds the last five and has_more is false, as 45 is not
  // above 60.
  if (context.offset < hits.size()) {
    const std::uint64_t end = std::min<std::uint64_t>(
        hits.size(), index_store::saturating_add_u64(context.offset, context.limit));
    page.items.assign(std::make_move_iterator(hits.begin() + static_cast<long>(context.offset)),
                      std::make_move_iterator(hits.begin() + static_cast<long>(end)));
  }
  page.has_more = page.total > index_store::saturating_add_u64(context.offset, context.limit);
  // An ended request gets no closing event, though the caller still receives the page.
  if (run.still_active()) {
    commands::Json payload = commands::Json::object();
    payload["requestId"] = context.request_id;
    payload["item"] = nullptr;
    payload["done"] = true;
    payload["totalMatches"] = page.total;
    payload["hasMore"] = page.has_more;
    emit_search_event(payload);
  }
  return page;
}

// None when the entry cannot be read or is no longer a plain file at this moment; the hit itself
// is kept without an identity.
std::optional<platform::EntryIdentity> hit_identity(const std::filesystem::path& path) {
  auto info = platform::entry_info(path);
  if (!info || info->kind != platform::EntryKind::file) return std::nullopt;
  return platform::entry_identity(*info);
}

commands::Json search_result_json(const AnalyzerSearchResult& hit) {
  commands::Json out = commands::Json::object();
  out["name"] = hit.name;
  out["rel_path"] = hit.rel_path;
  out["parent_rel_path"] = hit.parent_rel_path;
  out["item_type"] = hit.item_type;
  out["source_exists"] = hit.source_exists;
  out["destination_exists"] = hit.destination_exists;
  out["modified_minute"] = hit.modified_minute;
  out["search_score"] = hit.search_score;
  // A side without the item has a null path, whereas a missing identity further down is an empty
  // string.
  out["source_path"] = hit.source_path ? commands::Json(*hit.source_path) : commands::Json();
  out["destination_path"] =
      hit.destination_path ? commands::Json(*hit.destination_path) : commands::Json();
  // After the fixed members: the exact bytes of the folder and name, and each side's identity.
  const std::string& exact = hit.exact_rel_path.empty() ? hit.rel_path : hit.exact_rel_path;
  const auto slash = exact.rfind('/');
  // Base64 because names may hold bytes that are not valid UTF-8, which JSON text cannot carry.
  // Before encoding, "docs/a.txt" splits into "docs" and "a.txt"; "a.txt" alone has an empty
  // parent.
  out["parent_key"] = base64_encode(slash == std::string::npos ? "" : exact.substr(0, slash));
  out["name_key"] = base64_encode(slash == std::string::npos ? exact : exact.substr(slash + 1));
  out["source_identity"] =
      hit.source_identity ? platform::identity_text(*hit.source_identity) : std::string();
  out["destination_identity"] =
      hit.destination_identity ? platform::identity_text(*hit.destination_identity) : std::string();
  return out;
}

}  // namespace kel::analyzer
