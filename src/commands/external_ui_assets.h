#pragma once
// Editable copies of the interface files in the executable's folder (the data folder when that is
// not writable), which take precedence over the built-in ones: the skin style sheet,
// "app-params.json" and the browser style sheet.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/reply.h"
#include "shared/result.h"

namespace kel::commands {

// Where the built-in style sheets sit in the embedded asset table (the parameters file's built-in
// copy is the one the back end itself falls back to).
inline constexpr std::string_view kBuiltinSkinCss = "/css/tokens.css";
inline constexpr std::string_view kBuiltinBrowserCss = "/css/file_browser.css";

// The text of the first of the two files in `folder` that reads as UTF-8 text, or nothing.
std::optional<std::string> read_first_existing_text(const std::filesystem::path& folder,
                                                    std::string_view first,
                                                    std::string_view second);

// Writes `text` to folder/name unless anything (file or folder) exists under that name.
// Fails with "Cannot write {path}: {system message}".
Status write_text_file_if_missing(const std::filesystem::path& folder, std::string_view name,
                                  std::string_view text);

// ExternalUiAssets of `folder`: {"directory", "appSkinCss", "appParamsJson", "fileBrowserCss"};
// a missing, unreadable or non-UTF-8 file is null.
Json load_external_ui_assets_from(const std::filesystem::path& folder);

// Writes the built-in copies under their first names where none exists; stops at the first
// failure. Returns the folder's text.
Result<Json> export_external_ui_assets_to(const std::filesystem::path& folder);

// The two commands, on the executable's folder (the data folder when that is not writable).
Result<Json> load_external_ui_assets_command();
Result<Json> export_external_ui_assets_command();

}  // namespace kel::commands
