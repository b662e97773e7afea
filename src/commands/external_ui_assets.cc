/*
 * Loads the style sheets and parameters file that lie beside the program, and writes the built-in
 * copies there for editing. The two commands at the end resolve the folder and pass it to
 * load_external_ui_assets_from or export_external_ui_assets_to, which work on whatever folder they
 * are given. Loading reports an unreadable file as JSON null rather than failing. Exporting leaves
 * existing files untouched and stops at the first error.
 */
#include "commands/external_ui_assets.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "commands/builtin_files.h"
#include "platform/paths.h"
#include "shared/app_params.h"
#include "shared/utf8.h"

namespace kel::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSkinName = "kelVORANT_Token.css";
constexpr std::string_view kSkinFallbackName = "app-skin.css";
constexpr std::string_view kParamsName = "app-params.json";
constexpr std::string_view kBrowserName = "kelVORANT_Browser.css";
constexpr std::string_view kBrowserFallbackName = "file_browser.css";

// A missing file, a read error and invalid UTF-8 all give nullopt, so callers cannot tell them
// apart. An empty file gives an empty string, which is still a value.
std::optional<std::string> read_utf8_text(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The executable's folder, or the data folder when the program's folder is not writable (an
// installed program): the same place the central log goes.
Result<fs::path> side_files_folder() {
  fs::path folder = platform::side_files_dir();
  if (folder.empty()) return make_error("Cannot resolve executable directory");
  return folder;
}

// unique_ptr does not call its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// The second name is also tried when the first file exists but cannot be read as UTF-8. An empty
// first file counts as found and hides the second.
std::optional<std::string> read_first_existing_text(const fs::path& folder, std::string_view first,
                                                    std::string_view second) {
  if (auto text = read_utf8_text(folder / first)) return text;
  return read_utf8_text(folder / second);
}

Status write_text_file_if_missing(const fs::path& folder, std::string_view name,
                                  std::string_view text) {
  const fs::path file = folder / name;
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as present and is left
  // alone.
  if (fs::symlink_status(file, ec).type() != fs::file_type::not_found) return ok_status();
  auto fail = [&](int err) {
    return make_error(
        fmt::format("Cannot write {}: {}", file.string(), std::generic_category().message(err)));
  };
  // "x": never replaces a file that appeared after the check above.
  std::unique_ptr<std::FILE, FileClose> out(std::fopen(file.c_str(), "wbx"));
  if (!out) {
    // Another writer created the file between the check and the open; its content stays, and that
    // counts as success.
    if (errno == EEXIST) return ok_status();
    return fail(errno);
  }
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), out.get()) != text.size()) {
    return fail(errno);
  }
  // Buffered bytes may reach the disk only here, so a full disk can first show up in this result.
  // release() gives up ownership beforehand, otherwise the deleter would close the stream a second
  // time.
  if (std::fclose(out.release()) != 0) return fail(errno);
  return ok_status();
}

Json load_external_ui_assets_from(const fs::path& folder) {
  Json assets = Json::object();
  // A path may hold bytes that are not UTF-8, and serialising such a string with nlohmann's
  // default settings throws.
  assets["directory"] = to_valid_utf8(folder.string());
  assets["appSkinCss"] =
      text_or_null(read_first_existing_text(folder, kSkinName, kSkinFallbackName));
  assets["appParamsJson"] = text_or_null(read_utf8_text(folder / kParamsName));
  assets["fileBrowserCss"] =
      text_or_null(read_first_existing_text(folder, kBrowserName, kBrowserFallbackName));
  return assets;
}

Result<Json> export_external_ui_assets_to(const fs::path& folder) {
  const std::pair<std::string_view, std::string_view> files[] = {
      {kSkinName, kBuiltinSkinCss},
      {kParamsName, {}},
      {kBrowserName, kBuiltinBrowserCss},
  };
  // Files written before a failure stay in place. If the second file fails, the first remains, and
  // a later export skips it and carries on with the missing ones.
  for (const auto& [name, builtin_path] : files) {
    std::optional<std::string> builtin = name == kParamsName
                                             ? std::string(builtin_app_params_text())
                                             : read_builtin_file(builtin_path);
    if (!builtin) {
      // Without its built-in copy nothing sensible can be written; say so instead of an empty file.
      std::error_code ec;
      // A missing built-in copy matters only if the file would have to be written; one already in
      // the folder is simply kept.
      if (fs::symlink_status(folder / name, ec).type() != fs::file_type::not_found) continue;
      return make_error(fmt::format("Cannot write {}: the built-in copy is not part of this build",
                                    (folder / name).string()));
    }
    Status written = write_text_file_if_missing(folder, name, *builtin);
    if (!written.ok()) return make_error(written.error());
  }
  return Json(to_valid_utf8(folder.string()));
}

Result<Json> load_external_ui_assets_command() {
  auto folder = side_files_folder();
  if (!folder.ok()) return make_error(folder.error());
  return load_external_ui_assets_from(folder.value());
}

Result<Json> export_external_ui_assets_command() {
  auto folder = side_files_folder();
  if (!folder.ok()) return make_error(folder.error());
  return export_external_ui_assets_to(folder.value());
}

}  // namespace kel::commands
