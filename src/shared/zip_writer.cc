/*
 * Builds a ZIP with libarchive and passes the finished bytes to the caller's sink through a write
 * callback. The calls go open(), then begin_entry(), write() and finish_entry() for each entry,
 * then close(). The callback and the steps share broken_: once a refusing sink or a fatal library
 * status sets it, later steps answer broken without touching the archive.
 */
#include "shared/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>

#include "shared/utf8.h"

namespace kel {
namespace {

struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

// archive_write_free also closes an archive that is still open, so write_callback can run while
// the writer is being destroyed. a_ is declared after sink_ and is therefore destroyed first,
// while the sink can still be called.
void ZipWriter::Free::operator()(archive* a) const { archive_write_free(a); }

ZipWriter::ZipWriter(ZipSink sink, ZipOptions options)
    : sink_(std::move(sink)), options_(options) {}

ZipWriter::~ZipWriter() = default;

long ZipWriter::write_callback(archive* a, void* self, const void* data, std::size_t size) {
  auto* w = static_cast<ZipWriter*>(self);
  // Freeing an unfinished archive flushes it again: nothing more goes to a sink that refused.
  if (w->broken_ || !w->sink_(std::string_view(static_cast<const char*>(data), size))) {
    w->broken_ = true;
    archive_set_error(a, EPIPE, "The download was broken off.");
    return -1;
  }
  return static_cast<long>(size);
}

bool ZipWriter::open() {
  a_.reset(archive_write_new());
  if (!a_) return false;
  std::string settings = "zip:compression=deflate,zip:hdrcharset=UTF-8";
  if (options_.compression_level >= 0)
    settings += ",zip:compression-level=" + std::to_string(options_.compression_level);
  archive* a = a_.get();
  if (archive_write_set_format_zip(a) != ARCHIVE_OK ||
      archive_write_set_options(a, settings.c_str()) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a, static_cast<int>(options_.block_bytes)) != ARCHIVE_OK)
    return false;
  // libarchive otherwise fills the last block up. A last-block unit of 1 byte lets a 1000-byte
  // tail go out as 1000 bytes.
  if (options_.block_bytes > 0 && !options_.pad_last_block &&
      archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK)
    return false;
  return archive_write_open2(a, this, nullptr, &ZipWriter::write_callback, nullptr, nullptr) ==
         ARCHIVE_OK;
}

ZipStep ZipWriter::step(long status) {
  // ARCHIVE_FATAL leaves the archive unusable; a lesser failure gives up the entry only.
  if (status == ARCHIVE_FATAL) broken_ = true;
  // The callback may have set broken_ during the very call whose status this is, so the flag is
  // tested as well as the status.
  if (broken_) return ZipStep::broken;
  return status < ARCHIVE_WARN ? ZipStep::entry_failed : ZipStep::ok;
}

ZipStep ZipWriter::begin_entry(const std::string& name, bool folder, std::uint64_t size,
                               std::int64_t modified_sec, long modified_nsec) {
  if (broken_) return ZipStep::broken;
  std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
  archive_entry_set_pathname_utf8(e.get(), to_valid_utf8(name).c_str());
  archive_entry_set_filetype(e.get(), folder ? AE_IFDIR : AE_IFREG);
  archive_entry_set_perm(e.get(), folder ? 0755 : 0644);
  archive_entry_set_size(e.get(), folder ? 0 : static_cast<la_int64_t>(size));
  archive_entry_set_mtime(e.get(), static_cast<time_t>(modified_sec), modified_nsec);
  return step(archive_write_header(a_.get(), e.get()));
}

ZipStep ZipWriter::write(const char* data, std::size_t size) {
  if (broken_) return ZipStep::broken;
  // The result is a byte count or a negative status, so it is judged here and not in step().
  const la_ssize_t put = archive_write_data(a_.get(), data, size);
  if (put >= 0) return ZipStep::ok;
  if (put == ARCHIVE_FATAL) broken_ = true;
  return broken_ ? ZipStep::broken : ZipStep::entry_failed;
}

ZipStep ZipWriter::finish_entry() {
  if (broken_) return ZipStep::broken;
  return step(archive_write_finish_entry(a_.get()));
}

bool ZipWriter::close() {
  if (broken_ || !a_) return false;
  // Closing flushes the last bytes through the callback, so broken_ is read again after the call.
  return archive_write_close(a_.get()) == ARCHIVE_OK && !broken_;
}

std::string ZipWriter::error_text() const {
  const char* text = a_ ? archive_error_string(a_.get()) : nullptr;
  return text ? text : "The archive could not be written.";
}

}  // namespace kel
