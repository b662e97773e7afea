/*
 * Serves the pages, stylesheets, scripts and fonts packed into the program. Each public function
 * checks or picks a fixed name and hands its key to unpack, which finds the record and
 * decompresses it anew on each call.
 */
#include "rest_api/pages/lan_page_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "rest_api/pages/lan_page_table.h"

namespace kel::lan_pages {
namespace {

// The unpacked entry at `key`, or nothing when there is none or its stream is damaged.
std::optional<std::string> unpack(std::string_view key) {
  auto records = embedded_asset_records();
  // The binary search relies on the records being sorted by key in byte order; a record out of
  // place could be missed. lower_bound gives the first key not less than the wanted one, so
  // equality is tested afterwards.
  auto it = std::lower_bound(records.begin(), records.end(), key,
                             [](const EmbeddedAssetRecord& r, std::string_view k) {
                               return std::string_view(r.key) < k;
                             });
  if (it == records.end() || std::string_view(it->key) != key) return std::nullopt;
  std::string out(it->unpacked_size, '\0');
  // Holds the buffer's capacity on the way in and the number of bytes written on the way out. A
  // stream that needs more room fails, and one that yields less is caught by the size comparison.
  std::size_t size = out.size();
  auto status = BrotliDecoderDecompress(it->stored_size, embedded_asset_blob() + it->offset, &size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || size != it->unpacked_size) return std::nullopt;
  return out;
}

struct ServedFile {
  std::string_view path;
  std::string_view content_type;
};

constexpr std::string_view kScript = "text/javascript; charset=utf-8";
// These paths serve both as the request targets and as the keys of the embedded records, so the
// two must be spelled alike.
constexpr std::array kServedFiles = {
    ServedFile{"/kelVORANT_Browser.js", kScript},
    ServedFile{"/kelVORANT_Photos.js", kScript},
    ServedFile{"/kelVORANT_Lan.js", kScript},
    ServedFile{"/kelVORANT_Theme.js", kScript},
    ServedFile{"/fontawesome/css/all.min.css", "text/css; charset=utf-8"},
    ServedFile{"/fontawesome/webfonts/fa-solid-900.woff2", "font/woff2"},
    ServedFile{"/fontawesome/webfonts/fa-regular-400.woff2", "font/woff2"},
    ServedFile{"/fontawesome/webfonts/fa-brands-400.woff2", "font/woff2"},
    ServedFile{"/fontawesome/webfonts/fa-v4compatibility.woff2", "font/woff2"},
};

}  // namespace

// A page that cannot be unpacked comes back as an empty string, not as a missing value.
std::string page_template(PageKind kind) {
  auto text = unpack(kind == PageKind::photos ? "/kelVORANT_Photos.html" : "/kelVORANT_Browser.html");
  return text ? std::move(*text) : std::string();
}

std::optional<std::string> builtin_stylesheet(std::string_view name) {
  // Only these three names are accepted; the keys begin with a slash, which is added after the
  // check.
  if (name != "kelVORANT_Browser.css" && name != "kelVORANT_Photos.css" &&
      name != "kelVORANT_Token.css") {
    return std::nullopt;
  }
  return unpack("/" + std::string(name));
}

// Returns nothing both for a path outside the table and for an entry that cannot be unpacked. An
// embedded page template is not reachable this way, since its path is not in the table.
std::optional<PageFile> find_page_file(std::string_view url_path) {
  for (const auto& file : kServedFiles) {
    if (file.path != url_path) continue;
    auto body = unpack(url_path);
    if (!body) return std::nullopt;
    return PageFile{file.content_type, std::move(*body)};
  }
  return std::nullopt;
}

}  // namespace kel::lan_pages
