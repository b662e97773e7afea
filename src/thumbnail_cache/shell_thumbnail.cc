/*
 * Gets a PNG thumbnail from the desktop, either by copying one it already has or by running its
 * thumbnailer program. A request claims one of two worker slots and starts a detached thread, then
 * waits for an answer in a shared Exchange until a deadline. The worker may outlive that wait and
 * keeps its slot until it ends. New PNGs are written under a temporary name, checked by a real
 * decode and then renamed, so an unfinished file does not appear under the final name.
 */
#include "thumbnail_cache/shell_thumbnail.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/desktop_thumbnails.h"
#include "platform/file_io.h"
#include "platform/source_file.h"
#include "thumbnail_cache/cache_store.h"
#include "thumbnail_cache/codecs.h"

namespace kel::thumbs {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kMaxPngBytes = 16ULL << 20;
constexpr std::uint32_t kMaxPngSide = 4096;

std::atomic<std::uint64_t> g_workers{0};
std::atomic<std::uint64_t> g_temp_seq{0};
// Guards the decrement of g_workers for the benefit of g_workers_cv; the count itself is atomic
// and is raised without it.
std::mutex g_workers_mu;
std::condition_variable g_workers_cv;

// The temporary sits beside its target so that the rename stays within one file system. The
// counter keeps names apart among this process's workers: a.png becomes a.png.0.tmp, then
// a.png.1.tmp.
fs::path temp_name(const fs::path& png) {
  return png.string() + "." + std::to_string(g_temp_seq.fetch_add(1)) + ".tmp";
}

ShellThumbnailOutcome none() { return {}; }
ShellThumbnailOutcome error(std::string text) {
  return {ShellThumbnailOutcome::Kind::error, {}, std::move(text)};
}

// Reads a PNG written by someone else through the safe open, bounded.
bool read_png(const fs::path& file, std::string& bytes) {
  platform::SourceFile f;
  std::string err;
  if (f.open(file, err) != platform::SourceFile::OpenStatus::opened) return false;
  if (f.size() > kMaxPngBytes || !f.read_up_to(kMaxPngBytes, bytes).empty()) return false;
  return bytes.size() <= kMaxPngBytes;
}

// Moves a validated temporary into place; removes it when that fails.
ShellThumbnailOutcome put_in_place(const fs::path& tmp, const fs::path& png) {
  std::error_code ec;
  fs::rename(tmp, png, ec);
  if (ec) {
    fs::remove(tmp, ec);
    // A usable file already at the target, perhaps from another request, is as good as our own.
    if (is_regular_file_here(png)) return {ShellThumbnailOutcome::Kind::png, png, {}};
    return error(ec.message());
  }
  return {ShellThumbnailOutcome::Kind::png, png, {}};
}

// The bytes that were checked are the ones written, so a change to the desktop's file after the
// read cannot slip in. An unacceptable PNG counts as no thumbnail and is refused before any folder
// is created.
ShellThumbnailOutcome copy_desktop_png(const fs::path& found, const fs::path& png) {
  std::string bytes;
  if (!read_png(found, bytes) || !is_acceptable_png(bytes)) return none();
  std::error_code ec;
  fs::create_directories(png.parent_path(), ec);
  if (ec) return error(ec.message());
  fs::path tmp = temp_name(png);
  if (auto wec = platform::write_new_file(tmp, bytes)) return error(wec.message());
  return put_in_place(tmp, png);
}

// The URI and a matching thumbnailer are settled before the folder is created, so an unsupported
// source leaves nothing behind.
ShellThumbnailOutcome run_desktop_thumbnailer(const fs::path& source, const fs::path& png,
                                              std::uint32_t size, std::string_view head,
                                              std::chrono::milliseconds limit) {
  auto uri = platform::file_uri(source);
  if (!uri) return none();
  auto entry = platform::thumbnailer_for(platform::load_thumbnailers(),
                                         platform::guess_content_type(source, head));
  if (!entry) return none();
  std::error_code ec;
  fs::create_directories(png.parent_path(), ec);
  if (ec) return error(ec.message());
  const fs::path tmp = temp_name(png);
  auto argv = platform::expand_exec(entry->exec, size, *uri, source.string(), tmp.string());
  if (!argv) return none();
  platform::ThumbnailerRun run = platform::run_thumbnailer(*argv, limit);
  std::string bytes;
  // A successful exit is not enough: the output must also be readable and decode.
  bool good = run.succeeded && read_png(tmp, bytes) && is_acceptable_png(bytes);
  if (!good) {
    fs::remove(tmp, ec);
    // A program that ran without giving a good PNG means no thumbnail; one that could not be
    // started is an error.
    return run.started ? none() : error(run.error);
  }
  return put_in_place(tmp, png);
}

// Owned jointly by requester and worker, so a worker that finishes after the requester gave up
// still has somewhere to put its answer.
struct Exchange {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ShellThumbnailOutcome> answer;
  bool finished = false;
};

void worker_ended() {
  {
    // Lowering the count under the mutex means a waiter cannot test it, see 1, and then sleep
    // through the notification that follows.
    std::lock_guard lock(g_workers_mu);
    g_workers.fetch_sub(1);
  }
  g_workers_cv.notify_all();
}

}  // namespace

bool is_acceptable_png(std::string_view bytes) {
  std::uint32_t w = 0, h = 0;
  if (bytes.size() > kMaxPngBytes || !png_dimensions(bytes, w, h)) return false;
  if (w == 0 || h == 0 || w > kMaxPngSide || h > kMaxPngSide) return false;
  // The header alone would pass a truncated file, so the pixels are decoded as well; the small
  // output size keeps the result cheap, and it is thrown away.
  return decode_png(bytes, 64).ok();
}

ShellThumbnailOutcome extract_desktop_thumbnail(const fs::path& source, const fs::path& png,
                                                std::uint32_t size, bool cache_only,
                                                std::chrono::milliseconds limit) {
  platform::SourceFile file;
  std::string err;
  auto status = file.open(source, err);
  if (status == platform::SourceFile::OpenStatus::failed) return error(err);
  if (status != platform::SourceFile::OpenStatus::opened) return none();
  auto found = platform::find_desktop_thumbnail(source, file.mtime_seconds(), file.size());
  if (found.png) return copy_desktop_png(*found.png, png);
  // A failure noted by the desktop, or a caller wanting cached results alone, stops here before
  // any program is run.
  if (found.failed || cache_only) return none();
  std::string head;
  if (!file.read_up_to(4095, head).empty()) return none();
  // The size asked of the program is kept within 64 to 1024: 16 becomes 64 and 2000 becomes 1024.
  return run_desktop_thumbnailer(source, png, std::clamp<std::uint32_t>(size, 64, 1024), head,
                                 limit);
}

ShellThumbnailOutcome request_shell_thumbnail(const fs::path& source, const fs::path& png,
                                              std::uint32_t size, bool cache_only,
                                              ShellPngWritten on_written) {
  // fetch_add returns the count before the increment, so 0 and 1 get a slot, while 2 is refused
  // and its increment undone at once.
  if (g_workers.fetch_add(1) >= 2) {
    worker_ended();
    return error("Desktop thumbnailer workers are busy");
  }
  auto exchange = std::make_shared<Exchange>();
  const auto started = std::chrono::steady_clock::now();
  try {
    // Everything is captured by value because the detached thread can outlive this call and its
    // arguments.
    std::thread([exchange, source, png, size, cache_only, on_written = std::move(on_written)] {
      ShellThumbnailOutcome outcome =
          extract_desktop_thumbnail(source, png, size, cache_only, kThumbnailerLimit);
      // Both are copied out now because the outcome is moved into the exchange below, where the
      // requester may be reading it.
      const bool wrote = outcome.kind == ShellThumbnailOutcome::Kind::png;
      const fs::path written = outcome.png;
      {
        std::lock_guard lock(exchange->mu);
        exchange->answer = std::move(outcome);
        exchange->finished = true;
      }
      exchange->cv.notify_all();
      // After the answer, so the requester never waits for a trim.
      if (on_written && wrote) {
        std::error_code ec;
        const std::uintmax_t bytes = fs::file_size(written, ec);
        on_written(written, ec ? 0 : static_cast<std::uint64_t>(bytes));
      }
      // Comes after the callback, so wait_for_shell_thumbnail_workers() also waits for that.
      worker_ended();
    }).detach();
  } catch (const std::system_error& e) {
    worker_ended();  // the slot is given back, or later requests would be refused for ever
    return error(std::string("Cannot start a thumbnail worker: ") + e.what());
  }
  std::unique_lock lock(exchange->mu);
  // The deadline counts from before the thread was created, and the predicate covers both spurious
  // wake-ups and an answer that arrived before the wait began.
  exchange->cv.wait_until(lock, started + kShellWait, [&] { return exchange->finished; });
  // Giving up does not stop the worker, which may still put its PNG in place for a later request.
  if (!exchange->answer) return error("Desktop thumbnailer timed out");
  return *exchange->answer;
}

std::uint64_t shell_thumbnail_workers() { return g_workers.load(); }

// Returns false if workers remain at the limit. It does not keep new requests from starting
// workers afterwards.
bool wait_for_shell_thumbnail_workers(std::chrono::milliseconds limit) {
  std::unique_lock lock(g_workers_mu);
  return g_workers_cv.wait_for(lock, limit, [] { return g_workers.load() == 0; });
}

}  // namespace kel::thumbs
