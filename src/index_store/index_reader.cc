#include "index_store/index_reader.h"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index_store/index_connection.h"
#include "index_store/index_paths.h"
#include "platform/folder_beneath.h"
#include "platform/process.h"

namespace kel::index_store {

struct KeptReader {
  IndexConnection conn;
  std::string key;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t process = 0;
  std::uint64_t epoch = 0;
  bool discarded = false;
};

namespace {

// Two searches of one root at a time (a new one while the old one is cancelled) each find one.
constexpr size_t kIdlePerRoot = 2;
constexpr size_t kIdleInAll = 16;

struct Keep {
  std::mutex mu;
  std::unordered_map<std::string, std::vector<std::unique_ptr<KeptReader>>> idle;
  // Raised for a database path whenever its connections are dropped; a reader borrowed before
  // is closed on release instead of kept.
  std::unordered_map<std::string, std::uint64_t> epochs;
  size_t idle_count = 0;
};

// Never destroyed: a reader may be released on a thread that outlives the statics.
Keep& keep() {
  static auto* k = new Keep;
  return *k;
}

std::string key_of(const std::string& path, std::string_view root) {
  std::string key = path;
  key.push_back('\0');
  key += root;
  return key;
}

std::string path_of_key(const std::string& key) { return key.substr(0, key.find('\0')); }

struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

std::optional<FileId> file_id(const std::string& path) {
  auto info = platform::entry_info(path);
  if (!info || info->kind != platform::EntryKind::file) return std::nullopt;
  return FileId{info->device, info->inode};
}

// A connection opened in another process (before a fork) is never touched here, not even to close.
void dispose(std::unique_ptr<KeptReader> r) {
  if (!r) return;
  if (r->process != platform::current_process_id()) {
    (void)r.release();
    return;
  }
  r->conn.db.close();
}

}  // namespace

IndexReader::IndexReader(std::unique_ptr<KeptReader> kept) : kept_(std::move(kept)) {}
IndexReader::IndexReader(IndexReader&&) noexcept = default;
IndexReader& IndexReader::operator=(IndexReader&& other) noexcept {
  if (this != &other) {
    IndexReader old(std::move(*this));
    kept_ = std::move(other.kept_);
  }
  return *this;
}

Database& IndexReader::db() { return kept_->conn.db; }
int64_t IndexReader::volume_id() const { return kept_->conn.volume_id; }
void IndexReader::discard() { kept_->discarded = true; }

IndexReader::~IndexReader() {
  if (!kept_) return;
  std::unique_ptr<KeptReader> back = std::move(kept_);
  if (!back->discarded && back->conn.db.is_open()) {
    Keep& k = keep();
    std::lock_guard lock(k.mu);
    const std::string path = path_of_key(back->key);
    auto& list = k.idle[back->key];
    if (k.epochs[path] == back->epoch && list.size() < kIdlePerRoot &&
        k.idle_count < kIdleInAll) {
      back->conn.db.set_parked(true);
      list.push_back(std::move(back));
      ++k.idle_count;
      return;
    }
  }
  dispose(std::move(back));
}

Result<IndexReader> borrow_index_reader(std::string_view root) {
  const std::string path = index_database_path(root).string();
  const std::string key = key_of(path, root);
  const auto id = file_id(path);
  const std::uint64_t process = platform::current_process_id();
  std::vector<std::unique_ptr<KeptReader>> stale;
  std::uint64_t epoch = 0;
  {
    Keep& k = keep();
    std::lock_guard lock(k.mu);
    epoch = k.epochs[path];
    auto it = k.idle.find(key);
    if (it != k.idle.end()) {
      auto& list = it->second;
      while (!list.empty()) {
        std::unique_ptr<KeptReader> r = std::move(list.back());
        list.pop_back();
        --k.idle_count;
        if (id && r->device == id->device && r->inode == id->inode && r->process == process) {
          r->conn.db.set_parked(false);
          r->epoch = epoch;
          for (auto& s : stale) dispose(std::move(s));
          return IndexReader(std::move(r));
        }
        stale.push_back(std::move(r));
      }
    }
  }
  for (auto& s : stale) dispose(std::move(s));

  auto conn = open_index_database(root);
  if (!conn.ok()) return make_error(conn.error());
  auto r = std::make_unique<KeptReader>();
  r->conn = std::move(conn).value();
  r->key = key;
  r->process = process;
  r->epoch = epoch;
  if (auto opened = file_id(path)) {
    r->device = opened->device;
    r->inode = opened->inode;
  } else {
    r->discarded = true;
  }
  // Closing must never checkpoint: the file at the path may be another one by then, and SQLite
  // removes the log by its name.
  sqlite3_db_config(r->conn.db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return IndexReader(std::move(r));
}

void drop_index_readers_at(const std::string& database_path) {
  std::vector<std::unique_ptr<KeptReader>> closing;
  {
    Keep& k = keep();
    std::lock_guard lock(k.mu);
    ++k.epochs[database_path];
    for (auto it = k.idle.begin(); it != k.idle.end();) {
      if (path_of_key(it->first) == database_path) {
        for (auto& r : it->second) closing.push_back(std::move(r));
        k.idle_count -= it->second.size();
        it = k.idle.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : closing) dispose(std::move(r));
}

void close_index_readers() {
  std::vector<std::unique_ptr<KeptReader>> closing;
  {
    Keep& k = keep();
    std::lock_guard lock(k.mu);
    for (auto& [key, list] : k.idle) {
      ++k.epochs[path_of_key(key)];
      for (auto& r : list) closing.push_back(std::move(r));
    }
    k.idle.clear();
    k.idle_count = 0;
  }
  for (auto& r : closing) {
    // The last connection to close cleans the log away, as every other connection does, when
    // the file is still the one this connection opened.
    const auto id = file_id(path_of_key(r->key));
    if (id && id->device == r->device && id->inode == r->inode)
      sqlite3_db_config(r->conn.db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    dispose(std::move(r));
  }
}

size_t kept_index_reader_count() {
  Keep& k = keep();
  std::lock_guard lock(k.mu);
  return k.idle_count;
}

}  // namespace kel::index_store
