#pragma once
// The pages and stylesheets the REST server hands to browsers, before any gate: the File Browser
// or Photos page of the instance's mode, and the stylesheets they load. The built-in files come
// from the program's embedded asset table through a reader the shell registers at start; a user's
// replacement stylesheet beside the executable takes precedence where one is allowed.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "rest_api/rest_router.h"

namespace kel::rest {

// Built-in file names the reader is asked for.
inline constexpr std::string_view kFileBrowserPage = "file_browser.html";
inline constexpr std::string_view kPhotosPage = "photos.html";
inline constexpr std::string_view kBrowserStylesheet = "file_browser.css";
inline constexpr std::string_view kTokenStylesheet = "token.css";
inline constexpr std::string_view kGalleryStylesheet = "photos.css";

// Reads one built-in LAN page file by name; nothing when the program holds none.
using LanAssetReader = std::function<std::optional<std::string>(std::string_view name)>;
void set_lan_asset_reader(LanAssetReader reader);
std::optional<std::string> read_lan_asset(std::string_view name);

// The reply for a GET of a page or stylesheet target; nothing for any other target.
std::optional<RestReply> page_reply(const RestRequest& request);

// A user's replacement stylesheet beside the executable: only "kelVORANT_Token.css" (falling
// back to "app-skin.css"), "kelVORANT_Browser.css" (falling back to "file_browser.css") and
// those two fallbacks themselves are read; read at every request.
std::optional<std::string> read_external_ui_asset(std::string_view name);

// Text for an HTML element or attribute: & < > " ' as character references.
std::string html_escape(std::string_view text);

// The page text with its placeholders filled: {{TITLE}} (the server name), {{DOCK_TITLE}} (the
// shared folder's name) and {{READ_ONLY}} ("true" or "false"). Names are escaped for HTML.
std::string fill_page(std::string page, std::string_view server_name,
                      std::string_view dock_title, bool read_only);

}  // namespace kel::rest
