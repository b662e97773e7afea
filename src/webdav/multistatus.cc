/*
 * Builds the XML of a folder listing entry by entry and sends it in HTTP chunks. The constructor
 * queues the document's opening, add appends entries to the same buffer and flushes it once it is
 * large, and finish closes the XML and the body, so it has to be called once, after the last add.
 * After a failed write nothing more is sent.
 */
#include "webdav/multistatus.h"

#include <cstdio>

#include "webdav/dav_text.h"

namespace kel::webdav {
namespace {

constexpr std::size_t kChunk = 32 * 1024;

}  // namespace

void append_prop_entry(std::string& out, const PropEntry& entry, PropStyle style) {
  const char* type =
      entry.folder ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>";
  const std::string length = std::to_string(entry.folder ? 0 : entry.size);
  out += "<D:response><D:href>";
  out += xml_escape(entry.href);
  out += "</D:href><D:propstat><D:prop><D:displayname>";
  out += xml_escape(display_text(entry.display_name));
  out += "</D:displayname><D:getlastmodified>";
  out += http_date(entry.modified_sec);
  out += "</D:getlastmodified>";
  if (style == PropStyle::kShare) {
    out += type;
    out += "<D:getcontentlength>" + length + "</D:getcontentlength>";
    out += "<D:supportedlock><D:read/><D:write/></D:supportedlock>";
  } else {
    out += "<D:getcontentlength>" + length + "</D:getcontentlength>";
    out += type;
  }
  out += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

// Keeps a reference to `write`, so that function must outlive the writer.
MultistatusWriter::MultistatusWriter(const std::function<bool(std::string_view)>& write)
    : write_(write) {
  pending_.reserve(kChunk + 1024);
  pending_ += kMultistatusOpen;
}

void MultistatusWriter::add(const PropEntry& entry, PropStyle style) {
  append_prop_entry(pending_, entry, style);
  if (pending_.size() >= kChunk) flush();
}

void MultistatusWriter::flush() {
  // A chunk of size zero would end the body early.
  if (pending_.empty()) return;
  if (ok_) {
    char size[24];
    // The size is hexadecimal and leaves out the line break added next: 32768 bytes give "8000".
    std::snprintf(size, sizeof size, "%zx\r\n", pending_.size());
    pending_ += "\r\n";
    ok_ = write_(size) && write_(pending_);
  }
  // Cleared after a failure too, so a long listing cannot pile up once the client is gone.
  pending_.clear();
}

bool MultistatusWriter::finish() {
  pending_ += "</D:multistatus>";
  flush();
  if (ok_) ok_ = write_("0\r\n\r\n");
  return ok_;
}

}  // namespace kel::webdav
