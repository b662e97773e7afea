#pragma once
// A ZIP archive written while it is built, entry by entry, to a sink that takes its bytes in
// order (a connection, a file): nothing of the archive is held beyond one block. Entries are
// deflated, their names flagged UTF-8 (a name that is not UTF-8 text has U+FFFD for its bad
// bytes, so the flag never lies), and ZIP64 records are written where a size needs them.
// What goes in, and in which order, is the caller's: it walks its own tree.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct archive;

namespace kel {

// Receives the archive's bytes in order; false stops the archive (the reader went away).
using ZipSink = std::function<bool(std::string_view)>;

struct ZipOptions {
  int compression_level = -1;   // deflate level 0-9; -1 for the deflate default
  std::size_t block_bytes = 0;  // 0: every write reaches the sink at once; else whole blocks
  bool pad_last_block = true;   // with block_bytes: false ends the archive without padding
};

// What a step came to: done, only this entry given up (the archive goes on), or the archive is
// broken (the sink refused bytes or the writer gave up) and nothing more can follow.
enum class ZipStep { ok, entry_failed, broken };

class ZipWriter {
 public:
  explicit ZipWriter(ZipSink sink, ZipOptions options = {});
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts the archive; false when it cannot be started (error_text() tells why).
  bool open();
  // The head of the next entry: a folder (`name` ends in "/") or a file of exactly `size` bytes,
  // with its modification time. A file's bytes follow through write().
  ZipStep begin_entry(const std::string& name, bool folder, std::uint64_t size,
                      std::int64_t modified_sec, long modified_nsec);
  ZipStep write(const char* data, std::size_t size);
  ZipStep finish_entry();
  // Writes the central directory; false when the archive is broken or cannot be finished.
  bool close();

  bool broken() const { return broken_; }
  // The writer's last error, or a plain text when it gave none.
  std::string error_text() const;

 private:
  struct Free {
    void operator()(archive* a) const;
  };
  static long write_callback(archive* a, void* self, const void* data, std::size_t size);
  ZipStep step(long status);

  ZipSink sink_;
  ZipOptions options_;
  std::unique_ptr<archive, Free> a_;
  bool broken_ = false;
};

}  // namespace kel
