#include "rest_api/folder_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <ctime>
#include <memory>
#include <vector>

#include "platform/confined_file.h"
#include "platform/heap_trim.h"
#include "rest_api/attachment_name.h"
#include "server_core/shared_path.h"
#include "shared/exclusion_match.h"
#include "shared/utf8.h"

namespace kel::rest {
namespace {

constexpr std::size_t kChunk = 256 * 1024;

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

struct Writer {
  const platform::ConfinedRoot& root;
  const ArchiveSink& sink;
  archive* a = nullptr;
  std::time_t zip_epoch = 0;
  std::vector<char> buffer;
  bool broken = false;  // the sink refused bytes or libarchive gave up: nothing more can follow
};

la_ssize_t write_callback(archive*, void* client, const void* data, size_t size) {
  auto* w = static_cast<Writer*>(client);
  // Freeing an unfinished archive flushes it again: nothing more goes to a sink that refused.
  if (w->broken || !w->sink(std::string_view(static_cast<const char*>(data), size))) {
    w->broken = true;
    return -1;
  }
  return static_cast<la_ssize_t>(size);
}

// Local 1980-01-01 00:00: the writer stores DOS times in local time.
std::time_t zip_epoch() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::unique_ptr<archive_entry, EntryDeleter> new_entry(const Writer& w, const std::string& name,
                                                       bool folder, std::uint64_t size) {
  std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
  archive_entry_set_pathname_utf8(e.get(), to_valid_utf8(name).c_str());
  archive_entry_set_filetype(e.get(), folder ? AE_IFDIR : AE_IFREG);
  archive_entry_set_perm(e.get(), folder ? 0755 : 0644);
  archive_entry_set_mtime(e.get(), w.zip_epoch, 0);
  archive_entry_set_size(e.get(), folder ? 0 : static_cast<la_int64_t>(size));
  return e;
}

// ARCHIVE_FATAL leaves the archive unusable; a lesser failure gives up the entry only.
bool fatal(Writer& w, int status) {
  if (status == ARCHIVE_FATAL) w.broken = true;
  return w.broken;
}

void add_file(Writer& w, const std::string& rel, const std::string& name) {
  platform::UniqueFd fd;
  platform::ConfinedStat st;
  if (platform::open_regular_file(w.root, rel, fd, st)) return;
  auto entry = new_entry(w, name, false, st.size);
  int status = archive_write_header(w.a, entry.get());
  if (status < ARCHIVE_WARN) {
    fatal(w, status);
    return;
  }
  // Only the size the entry announced is taken, whatever the file does meanwhile.
  std::uint64_t done = 0;
  while (done < st.size) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, st.size - done));
    long n = platform::read_file_at(fd.get(), w.buffer.data(), want, done);
    if (n <= 0) break;
    la_ssize_t put = archive_write_data(w.a, w.buffer.data(), static_cast<std::size_t>(n));
    if (put < 0) {
      fatal(w, static_cast<int>(put));
      if (w.broken) return;
      break;
    }
    done += static_cast<std::uint64_t>(n);
  }
  fatal(w, archive_write_finish_entry(w.a));
}

void add_folder_contents(Writer& w, const std::string& rel, const std::string& prefix) {
  std::vector<platform::ConfinedEntry> entries;
  if (w.root.list(rel, entries)) return;
  for (const auto& entry : entries) {
    if (w.broken) return;
    if (is_program_working_file(entry.name)) continue;
    const std::string child_rel = rel.empty() ? entry.name : rel + "/" + entry.name;
    const std::string name = prefix + entry.name;
    if (entry.stat.folder) {
      auto e = new_entry(w, name + "/", true, 0);
      int status = archive_write_header(w.a, e.get());
      if (fatal(w, status) || fatal(w, archive_write_finish_entry(w.a))) return;
      if (!entry.link) add_folder_contents(w, child_rel, name + "/");
    } else if (entry.stat.regular) {
      add_file(w, child_rel, name);
    }
  }
}

}  // namespace

bool write_folder_zip(const platform::ConfinedRoot& root, const std::string& rel,
                      const ArchiveSink& sink) {
  // Each entry's deflate state (about 300 KiB) is freed at its end; kept, the next entry reuses it.
  platform::keep_freed_heap_top(4 << 20);
  Writer w{root, sink};
  w.zip_epoch = zip_epoch();
  w.buffer.resize(kChunk);
  std::unique_ptr<archive, ArchiveDeleter> a(archive_write_new());
  w.a = a.get();
  if (archive_write_set_format_zip(w.a) != ARCHIVE_OK ||
      archive_write_set_options(
          w.a, "zip:compression=deflate,zip:compression-level=6,zip:hdrcharset=UTF-8") !=
          ARCHIVE_OK ||
      archive_write_set_bytes_per_block(w.a, 64 * 1024) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(w.a, 1) != ARCHIVE_OK ||
      archive_write_open2(w.a, &w, nullptr, write_callback, nullptr, nullptr) != ARCHIVE_OK)
    return false;
  add_folder_contents(w, rel, "");
  if (w.broken) return false;
  return archive_write_close(w.a) == ARCHIVE_OK && !w.broken;
}

void serve_download_folder(TransferContext& ctx) {
  if (ctx.read_only) {
    write_json_error(ctx, 403, "Server is read-only");
    return;
  }
  std::string path = ctx.request().query_param("path").value_or("");
  server::SharedPath target = server::resolve_request_path(path, ctx.root);
  platform::ConfinedStat st;
  if (!target.readable() || ctx.root.stat(target.rel, st) || !st.folder) {
    write_not_found(ctx);
    return;
  }
  std::filesystem::path folder = target.rel.empty() ? ctx.root.path() : std::filesystem::path(target.rel);
  std::string name = folder.filename().string();
  if (name.empty()) name = folder.parent_path().filename().string();  // a root given as "/a/"
  if (name.empty() || !is_valid_utf8(name)) name = "download";
  http::HeaderList headers = {{"Content-Type", "application/zip"},
                               {"Content-Disposition", attachment_disposition(name + ".zip")}};
  if (ctx.locked) headers.emplace_back("Cache-Control", "private");
  ctx.sent_status = 200;
  http::write_streamed_response(
      ctx.transport, 200, "", std::move(headers),
      [&](const std::function<bool(std::string_view)>& write) {
        return write_folder_zip(ctx.root, target.rel, write);
      });
}

}  // namespace kel::rest
