#pragma once
// Thumbnails of files this program does not decode, from the desktop: the freedesktop thumbnail
// cache first, then (unless asked for cached thumbnails only) the matching thumbnailer. A request
// runs on a short-lived worker of its own, at most two at a time, and its caller waits at most
// 1.5 seconds; a worker that outlives the wait keeps its slot until it ends. Every PNG reaches its
// path through a temporary name in the cache folder and only after it proved valid.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace kel::thumbs {

struct ShellThumbnailOutcome {
  enum class Kind { png, none, error };
  Kind kind = Kind::none;
  std::filesystem::path png;
  std::string error;
};

inline constexpr std::chrono::milliseconds kShellWait{1500};
inline constexpr std::chrono::milliseconds kThumbnailerLimit{10000};

// Called by a worker once its PNG is in place, with the PNG and its size, even when the request
// stopped waiting for it.
using ShellPngWritten = std::function<void(const std::filesystem::path& png, std::uint64_t bytes)>;

// Asks a worker for the thumbnail of `source` as a PNG at `png` (size clamped to 64..1024).
ShellThumbnailOutcome request_shell_thumbnail(const std::filesystem::path& source,
                                              const std::filesystem::path& png, std::uint32_t size,
                                              bool cache_only, ShellPngWritten on_written = {});

// The worker's body, run on the calling thread: looks up the desktop's cache, then runs the
// thumbnailer for at most `limit`.
ShellThumbnailOutcome extract_desktop_thumbnail(const std::filesystem::path& source,
                                                const std::filesystem::path& png,
                                                std::uint32_t size, bool cache_only,
                                                std::chrono::milliseconds limit);

// Whether `bytes` is a PNG this cache accepts from outside: at most 16 MiB, at most 4096 on a
// side, and it decodes.
bool is_acceptable_png(std::string_view bytes);

// Workers still running (for the exit path and tests).
std::uint64_t shell_thumbnail_workers();
// Waits until no worker runs, for at most `limit`. Returns whether none runs.
bool wait_for_shell_thumbnail_workers(std::chrono::milliseconds limit);

}  // namespace kel::thumbs
