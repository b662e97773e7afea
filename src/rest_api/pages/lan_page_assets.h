#pragma once
// The built-in File Browser and Photos pages and the files they load, as the REST router hands
// them out. Pages and stylesheets are looked up by name (the router serves them under its own
// targets and may prefer a user's replacement stylesheet); scripts and the icon font by their
// exact URL path. Nothing is unpacked until asked for.

#include <optional>
#include <string>
#include <string_view>

namespace kel::lan_pages {

// Sent with both pages: everything, scripts and fonts included, comes from the serving origin;
// pictures may also be data URLs (thumbnails, QR codes).
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; media-src 'self'; script-src 'self'; "
    "style-src 'self'; font-src 'self'; object-src 'none'; frame-ancestors 'none'";

enum class PageKind { browser, photos };

// The page's HTML with its "{{TITLE}}" and "{{READ_ONLY}}" placeholders still in it.
std::string page_template(PageKind kind);

// The built-in stylesheet "kelVORANT_Browser.css", "kelVORANT_Photos.css" or "kelVORANT_Token.css";
// nothing for any other name.
std::optional<std::string> builtin_stylesheet(std::string_view name);

struct PageFile {
  std::string_view content_type;
  std::string body;
};

// A script or icon-font file the pages load, by exact URL path ("/kelVORANT_Browser.js",
// "/fontawesome/css/all.min.css", "/fontawesome/webfonts/fa-solid-900.woff2"); nothing for any
// other path, pages and stylesheets included.
std::optional<PageFile> find_page_file(std::string_view url_path);

}  // namespace kel::lan_pages
