/*
 * Maps a fixed set of request targets to a page, stylesheet, script or font. page_reply finds the
 * target's kind, fetches the text and adds the headers. Stylesheets may come from a file beside
 * the executable; otherwise they, like the pages, come through read_lan_asset, which asks the
 * registered reader or, with none registered, the compiled-in assets. Scripts and fonts bypass the
 * reader. The reader is the only state shared between requests and is guarded by a mutex.
 */
#include "rest_api/lan_pages.h"

#include <mutex>

#include "commands/external_ui_assets.h"
#include "platform/paths.h"
#include "rest_api/pages/lan_page_assets.h"
#include "rest_api/rest_instance.h"
#include "shared/utf8.h"

namespace kel::rest {
namespace {

// The kind selects the source and the headers in page_reply. Several targets may share one kind,
// as "/" and "/index.html" do.
enum class PageKind { kPage, kBrowserCss, kTokenCss, kGalleryCss, kPageFile };

struct PageTarget {
  std::string_view target;
  PageKind kind;
};

// Every target served before the gates; the pages' scripts and icon font are served by exact
// path from their own table (kPageFile rows).
constexpr PageTarget kPageTargets[] = {
    {"/kelVORANT_Browser.js", PageKind::kPageFile},
    {"/kelVORANT_Photos.js", PageKind::kPageFile},
    {"/kelVORANT_Lan.js", PageKind::kPageFile},
    {"/kelVORANT_Theme.js", PageKind::kPageFile},
    {"/fontawesome/css/all.min.css", PageKind::kPageFile},
    {"/fontawesome/webfonts/fa-solid-900.woff2", PageKind::kPageFile},
    {"/fontawesome/webfonts/fa-regular-400.woff2", PageKind::kPageFile},
    {"/fontawesome/webfonts/fa-brands-400.woff2", PageKind::kPageFile},
    {"/fontawesome/webfonts/fa-v4compatibility.woff2", PageKind::kPageFile},
    {"/", PageKind::kPage},
    {"/index.html", PageKind::kPage},
    {"/kelVORANT_Browser.css", PageKind::kBrowserCss},
    {"/file_browser.css", PageKind::kBrowserCss},
    {"/kelVORANT_Photos.css", PageKind::kGalleryCss},
    {"/kelVORANT_Token.css", PageKind::kTokenCss},
    {"/app-skin.css", PageKind::kTokenCss},
    {"/kelVORANT_skin.css", PageKind::kTokenCss},
};

// The mutex guards the reader, which may be replaced while requests are copying it.
struct ReaderSlot {
  std::mutex mu;
  LanAssetReader reader;
};

// Built on first use, so registering a reader during static initialisation of another source file
// finds the slot ready.
ReaderSlot& reader_slot() {
  static ReaderSlot slot;
  return slot;
}

// The search goes on after the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, since an empty string is found at every position and
// the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

// Headers of every page and stylesheet: never framed by another site, no referrer leaves the
// page, and no type guessing.
void add_page_headers(RestReply& r, std::string_view content_type) {
  r.headers.emplace_back("Content-Type", std::string(content_type));
  r.headers.emplace_back("X-Frame-Options", "DENY");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
}

// For "/srv/share/" filename() is empty, so the parent path "/srv/share" supplies "share". The
// root "/" has no name at either step and is shown as it is.
std::string dock_title(const std::filesystem::path& root) {
  std::string name = root.filename().string();
  if (name.empty()) name = root.parent_path().filename().string();  // "/srv/share/"
  if (name.empty()) name = root.string();                           // "/"
  return name;
}

// A stylesheet without text is sent with an empty body rather than as a not-found reply.
RestReply stylesheet(std::optional<std::string> text) {
  RestReply r;
  add_page_headers(r, "text/css; charset=utf-8");
  r.body = text.value_or("");
  return r;
}

}  // namespace

// Replaces any earlier reader. An empty function brings back the compiled-in pages, since
// read_lan_asset tests the reader before it calls it.
void set_lan_asset_reader(LanAssetReader reader) {
  std::lock_guard lock(reader_slot().mu);
  reader_slot().reader = std::move(reader);
}

// A registered reader has the last word: when it returns nothing, the compiled-in assets are not
// tried. Without one, the public names are mapped to embedded ones, for example "token.css" to
// "kelVORANT_Token.css".
std::optional<std::string> read_lan_asset(std::string_view name) {
  LanAssetReader reader;
  {
    // Only the copy is made under the lock. The reader runs after it is released, so a slow read
    // does not hold up other requests, and a reader that registers another one does not deadlock.
    std::lock_guard lock(reader_slot().mu);
    reader = reader_slot().reader;
  }
  if (reader) return reader(name);
  // The program's own pages, compiled in.
  if (name == kFileBrowserPage) return lan_pages::page_template(lan_pages::PageKind::browser);
  if (name == kPhotosPage) return lan_pages::page_template(lan_pages::PageKind::photos);
  if (name == kBrowserStylesheet) return lan_pages::builtin_stylesheet("kelVORANT_Browser.css");
  if (name == kTokenStylesheet) return lan_pages::builtin_stylesheet("kelVORANT_Token.css");
  if (name == kGalleryStylesheet) return lan_pages::builtin_stylesheet("kelVORANT_Photos.css");
  return std::nullopt;
}

// Works in one pass over the input, so the "&" of an inserted reference is not escaped again:
// "a<b&c" becomes "a&lt;b&amp;c".
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string fill_page(std::string page, std::string_view server_name,
                      std::string_view dock_title, bool read_only) {
  // Bytes are repaired to UTF-8 before escaping. "{{TITLE}}" does not match inside
  // "{{DOCK_TITLE}}", because the braces are part of the search text.
  replace_all(page, "{{TITLE}}", html_escape(to_valid_utf8(server_name)));
  replace_all(page, "{{DOCK_TITLE}}", html_escape(to_valid_utf8(dock_title)));
  replace_all(page, "{{READ_ONLY}}", read_only ? "true" : "false");
  return page;
}

// The name is compared with four fixed names before a path is built, so no other file can be asked
// for. A name that is itself a fallback is passed as both first and second choice.
std::optional<std::string> read_external_ui_asset(std::string_view name) {
  std::string_view fallback;
  if (name == "kelVORANT_Token.css") {
    fallback = "app-skin.css";
  } else if (name == "kelVORANT_Browser.css") {
    fallback = "file_browser.css";
  } else if (name == "app-skin.css" || name == "file_browser.css") {
    fallback = name;
  } else {
    return std::nullopt;
  }
  std::filesystem::path folder = platform::executable_dir();
  // Without a known program folder the lookup ends here instead of searching a relative path.
  if (folder.empty()) return std::nullopt;
  return commands::read_first_existing_text(folder, name, fallback);
}

// Nothing means the target is not a page and the caller goes on with its other routes. A known
// target whose file cannot be had gets a not-found reply instead. The whole target is compared,
// with upper and lower case distinct.
std::optional<RestReply> page_reply(const RestRequest& request) {
  const std::string& target = request.http.target;
  const PageTarget* hit = nullptr;
  for (const PageTarget& p : kPageTargets)
    if (p.target == target) hit = &p;
  if (!hit) return std::nullopt;

  const RestInstance& instance = request.instance;
  switch (hit->kind) {
    case PageKind::kBrowserCss: {
      auto text = read_external_ui_asset("kelVORANT_Browser.css");
      return stylesheet(text ? text : read_lan_asset(kBrowserStylesheet));
    }
    case PageKind::kTokenCss: {
      auto text = read_external_ui_asset("kelVORANT_Token.css");
      return stylesheet(text ? text : read_lan_asset(kTokenStylesheet));
    }
    // The gallery stylesheet has no replacement beside the executable.
    case PageKind::kGalleryCss:
      return stylesheet(read_lan_asset(kGalleryStylesheet));
    case PageKind::kPageFile: {
      // Each kPageFile row needs a row with the same path in the asset table, or its target
      // answers not found here.
      auto file = lan_pages::find_page_file(target);
      if (!file) return not_found_reply();
      RestReply r;
      add_page_headers(r, file->content_type);
      r.body = std::move(file->body);
      return r;
    }
    case PageKind::kPage:
      break;
  }

  auto page = read_lan_asset(instance.photos() ? kPhotosPage : kFileBrowserPage);
  if (!page) return not_found_reply();
  // This one value drives the console line and the page's placeholder, so the two agree.
  const bool read_only = request.config.read_only;
  request.console(std::string(instance.photos() ? "LAN PHOTOS: client " : "LAN BROWSER: client ") +
                  request.client +
                  (instance.photos() ? " opened the Photos gallery." : " opened the file browser.") +
                  " Access Mode = " + (read_only ? "Read Only" : "Read Write") +
                  " -> Upload button will be " + (read_only ? "HIDDEN" : "SHOWN") + ".");
  RestReply r;
  add_page_headers(r, "text/html; charset=utf-8");
  // The body carries the server name and access mode of this moment; a stored copy could show old
  // ones.
  r.headers.emplace_back("Cache-Control", "no-store, must-revalidate");
  r.headers.emplace_back("Content-Security-Policy",
                         std::string(lan_pages::kPageContentSecurityPolicy));
  r.body = fill_page(std::move(*page), instance.config().server_name,
                     dock_title(instance.root_path()), read_only);
  return r;
}

}  // namespace kel::rest
