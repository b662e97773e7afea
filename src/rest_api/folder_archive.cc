/*
 * Streams a folder as a ZIP archive while walking it. The route checks the request, picks the
 * archive's name and hands the connection's write function down as the sink; the walk then
 * recurses through folders and copies files through one shared buffer. The walking functions
 * return nothing: an entry that cannot be read is skipped, while a failed archive shows in
 * zip.broken(), which ends the walk. Entries do not nest, so each is finished before the next
 * begins.
 */
#include "rest_api/folder_archive.h"

#include <ctime>
#include <memory>
#include <vector>

#include "platform/confined_file.h"
#include "platform/heap_trim.h"
#include "rest_api/attachment_name.h"
#include "server_core/shared_path.h"
#include "shared/exclusion_match.h"
#include "shared/utf8.h"
#include "shared/zip_writer.h"

namespace kel::rest {
namespace {

constexpr std::size_t kChunk = 256 * 1024;

// What the whole walk shares. Root and archive are held by reference and must outlive it; the
// single buffer suffices because files are copied one after another.
struct Writer {
  const platform::ConfinedRoot& root;
  ZipWriter& zip;
  std::time_t zip_epoch = 0;
  std::vector<char> buffer;
};

// Local 1980-01-01 00:00: the writer stores DOS times in local time.
std::time_t zip_epoch() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  // Negative lets mktime work out whether daylight saving applied at that date, so the local time
  // stays midnight.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

ZipStep begin_entry(Writer& w, const std::string& name, bool folder, std::uint64_t size) {
  return w.zip.begin_entry(name, folder, size, w.zip_epoch, 0);
}

void add_file(Writer& w, const std::string& rel, const std::string& name) {
  platform::UniqueFd fd;
  platform::ConfinedStat st;
  if (platform::open_regular_file(w.root, rel, fd, st)) return;
  // No entry was opened, so there is none to finish and the file is left out.
  if (begin_entry(w, name, false, st.size) != ZipStep::ok) return;
  // Only the size the entry announced is taken, whatever the file does meanwhile.
  std::uint64_t done = 0;
  while (done < st.size) {
    // A file of 600 KiB is read as 256, 256 and 88 KiB; a short read just advances by what came.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, st.size - done));
    long n = platform::read_file_at(fd.get(), w.buffer.data(), want, done);
    if (n <= 0) break;
    const ZipStep put = w.zip.write(w.buffer.data(), static_cast<std::size_t>(n));
    if (put == ZipStep::broken) return;
    // Leaves the loop but still reaches finish_entry(), as a shrunken or unreadable file does, so
    // that the next entry can begin.
    if (put != ZipStep::ok) break;
    done += static_cast<std::uint64_t>(n);
  }
  w.zip.finish_entry();
}

void add_folder_contents(Writer& w, const std::string& rel, const std::string& prefix) {
  std::vector<platform::ConfinedEntry> entries;
  // A subfolder that cannot be listed keeps the empty entry its caller has already written.
  if (w.root.list(rel, entries)) return;
  for (const auto& entry : entries) {
    if (w.zip.broken()) return;
    if (is_program_working_file(entry.name)) continue;
    // Two paths run side by side: for the folder "docs" and its file "a", child_rel is "docs/a"
    // for reading and name is "a" in the archive.
    const std::string child_rel = rel.empty() ? entry.name : rel + "/" + entry.name;
    const std::string name = prefix + entry.name;
    if (entry.stat.folder) {
      if (begin_entry(w, name + "/", true, 0) == ZipStep::broken ||
          w.zip.finish_entry() == ZipStep::broken)
        return;
      // Not following links also keeps a link to a parent folder from making the recursion
      // endless.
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
  ZipWriter zip(sink, ZipOptions{.compression_level = 6,
                                 .block_bytes = 64 * 1024,
                                 .pad_last_block = false});
  Writer w{root, zip, zip_epoch(), std::vector<char>(kChunk)};
  if (!zip.open()) return false;
  add_folder_contents(w, rel, "");
  if (zip.broken()) return false;
  return zip.close();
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
  // For the root "/" this is empty too, and the fallback below names the archive "download.zip".
  if (name.empty()) name = folder.parent_path().filename().string();  // a root given as "/a/"
  if (name.empty() || !is_valid_utf8(name)) name = "download";
  http::HeaderList headers = {{"Content-Type", "application/zip"},
                               {"Content-Disposition", attachment_disposition(name + ".zip")}};
  if (ctx.locked) headers.emplace_back("Cache-Control", "private");
  // Set before the archive is built: once streaming has begun the status is sent, and a later
  // failure can only be passed on as the callback's false.
  ctx.sent_status = 200;
  http::write_streamed_response(
      ctx.transport, 200, "", std::move(headers),
      [&](const std::function<bool(std::string_view)>& write) {
        return write_folder_zip(ctx.root, target.rel, write);
      });
}

}  // namespace kel::rest
