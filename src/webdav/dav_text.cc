/*
 * Turns paths, times and names into text that can stand in a URL, an HTTP header or an XML
 * element. The functions share no state. A name meant for a listing goes through display_text
 * first and xml_escape after it, because display_text leaves markup characters as they are.
 */
#include "webdav/dav_text.h"

#include <ctime>

#include "shared/utf8.h"

namespace kel::webdav {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string encode_href(std::string_view rel, bool folder) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/";
  out.reserve(rel.size() + 8);
  for (unsigned char c : rel) {
    if (c == '/' || unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The byte is read as unsigned, so the shift gives an index from 0 to 15: a space, 0x20,
      // becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // The root's "/" already ends in a slash and gets no second one.
  if (folder && out.back() != '/') out += '/';
  return out;
}

std::string http_date(std::int64_t unix_seconds) {
  // The English names are fixed here, since an HTTP date must not follow the process's locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unix_seconds < 0 ? 0 : unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buffer;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string display_text(std::string_view name) {
  std::string valid = to_valid_utf8(name);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    auto u = static_cast<unsigned char>(c);
    // Bytes of a multi-byte UTF-8 character are 0x80 or above, so this test cannot split one. Tab
    // and newline are replaced too.
    if (u < 0x20 || u == 0x7F) {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view last_name(std::string_view rel) {
  auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

}  // namespace kel::webdav
