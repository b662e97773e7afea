#pragma once
// The desktop's own thumbnails (the freedesktop thumbnail cache in ~/.cache/thumbnails) and its
// thumbnailers (*.thumbnailer entries in the XDG data folders). Nothing here writes into the
// desktop's cache. Thumbnailers run with an argument vector only (no shell), in a process group
// of their own that is killed whole, under resource limits.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::platform {

// The file:// URI of an absolute path as GLib writes it; nothing when it cannot be made.
std::optional<std::string> file_uri(const std::filesystem::path& path);

// The content type GIO guesses from the name and the first bytes of the file (read by the
// caller); "application/octet-stream" when nothing fits.
std::string guess_content_type(const std::filesystem::path& path, std::string_view head);

// $XDG_CACHE_HOME/thumbnails, else ~/.cache/thumbnails.
std::filesystem::path desktop_thumbnail_root();

// Whether the PNG at `png` describes the file at `uri` with this modification second and size:
// its Thumb::URI equals `uri`, its Thumb::MTime equals `mtime`, and its Thumb::Size, when it has
// one, equals `size`. Reads at most the PNG's leading chunks.
bool desktop_thumbnail_matches(const std::filesystem::path& png, std::string_view uri,
                               std::int64_t mtime, std::uint64_t size);

struct DesktopThumbnail {
  std::optional<std::filesystem::path> png;  // a valid thumbnail of the file
  bool failed = false;                       // the desktop recorded that it could make none
};
// Looks for the file's thumbnail in normal/, large/, x-large/, xx-large/ and fail/*/.
DesktopThumbnail find_desktop_thumbnail(const std::filesystem::path& path, std::int64_t mtime,
                                        std::uint64_t size);

struct Thumbnailer {
  std::filesystem::path entry_file;
  std::string try_exec;
  std::vector<std::string> exec;        // split by desktop-entry quoting, field codes kept
  std::vector<std::string> mime_types;
};

// Splits an Exec value by the desktop-entry rules (blanks separate; double quotes group, inside
// them "\" escapes ", `, $ and \). Nothing for an unterminated quote or an empty line.
std::optional<std::vector<std::string>> split_exec(std::string_view exec);

// Replaces %s (size), %u (URI), %i (input path), %o (output path) and %% in each argument.
// Nothing when an argument holds another field code.
std::optional<std::vector<std::string>> expand_exec(const std::vector<std::string>& exec,
                                                    std::uint32_t size, std::string_view uri,
                                                    std::string_view input,
                                                    std::string_view output);

// Every thumbnailer entry of $XDG_DATA_HOME and then $XDG_DATA_DIRS (standard defaults), in that
// order, entries of one folder by name; entries that do not read are skipped.
std::vector<Thumbnailer> load_thumbnailers();

// The first entry whose MimeType list holds `content_type` (or a type it is a kind of, as GIO
// says) and whose TryExec program exists.
std::optional<Thumbnailer> thumbnailer_for(const std::vector<Thumbnailer>& entries,
                                           std::string_view content_type);

struct ThumbnailerRun {
  bool started = false;
  bool succeeded = false;
  bool timed_out = false;
  std::string error;
};
// Runs the expanded argument vector in its own process group under address-space, CPU, file
// size and open-file limits; the group is killed at `limit` and again once the program ends.
ThumbnailerRun run_thumbnailer(const std::vector<std::string>& argv,
                               std::chrono::milliseconds limit);

}  // namespace kel::platform
