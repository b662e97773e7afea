#pragma once
// A 207 Multi-Status body written as it is produced, in chunks of chunked transfer coding, so a
// folder of any size is listed without holding its whole XML in memory.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kel::webdav {

// One <D:response> with the properties every listing carries. The share server's style adds
// <D:supportedlock> and writes the resource type before the length.
struct PropEntry {
  std::string href;          // already percent-encoded
  std::string display_name;  // raw name; made displayable and escaped here
  bool folder = false;
  std::uint64_t size = 0;
  std::int64_t modified_sec = 0;
};

enum class PropStyle { kWebDav, kShare };

void append_prop_entry(std::string& out, const PropEntry& entry, PropStyle style);

class MultistatusWriter {
 public:
  // `write` sends bytes to the client; false once the client is gone.
  explicit MultistatusWriter(const std::function<bool(std::string_view)>& write);
  void add(const PropEntry& entry, PropStyle style);
  // Ends the document and the chunked body. False when the client went away at any point.
  bool finish();

 private:
  void flush();

  const std::function<bool(std::string_view)>& write_;
  std::string pending_;
  bool ok_ = true;
};

// The multistatus document's opening, "<?xml ...?><D:multistatus xmlns:D=\"DAV:\">".
inline constexpr std::string_view kMultistatusOpen =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\">";

}  // namespace kel::webdav
