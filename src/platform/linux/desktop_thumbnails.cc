/*
 * Looks up thumbnails in the desktop's shared cache and runs the thumbnailer programs installed
 * for it. A lookup turns the path into a URI, hashes that into a file name and accepts a cached
 * image only when the texts inside it match the file. For making one, load_thumbnailers reads the
 * installed entries, thumbnailer_for picks one by content type, expand_exec fills in its command
 * and run_thumbnailer runs that under limits. The functions keep no state between calls; the
 * caller carries each result to the next step.
 */
#include "platform/desktop_thumbnails.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/source_file.h"

namespace kel::platform {
namespace fs = std::filesystem;
namespace {

// Takes over the GLib string and frees it. Null becomes an empty string, so a missing key and an
// empty one look the same to the callers.
std::string take_gchar(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// A relative XDG_DATA_HOME is ignored as if unset. The result is empty when there is no home
// folder either.
fs::path data_home() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return x;
  fs::path home = home_dir();
  return home.empty() ? fs::path() : home / ".local/share";
}

// The user's own folder comes first, which gives its entries precedence later. Empty and relative
// parts are dropped: "/a::b:/c" yields "/a" and "/c".
std::vector<fs::path> data_dirs() {
  std::vector<fs::path> out;
  if (fs::path h = data_home(); !h.empty()) out.push_back(h);
  const char* x = std::getenv("XDG_DATA_DIRS");
  std::string_view dirs = x && *x ? x : "/usr/local/share/:/usr/share/";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view d = dirs.substr(0, colon);
    if (!d.empty() && d.front() == '/') out.emplace_back(std::string(d));
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

bool program_exists(const std::string& program) { return !find_program(program).empty(); }

// The tEXt chunks of interest from a PNG's leading chunks (they come before the image data in
// every writer of this cache format).
struct ThumbText {
  std::optional<std::string> uri, mtime, size;
};

// Returns false only when the file can't be read or is not a PNG; texts that are absent just leave
// their fields unset. Reading stops at 1 MiB, enough for the leading chunks without loading a
// whole image.
bool read_thumb_text(const fs::path& png, ThumbText& out) {
  SourceFile file;
  std::string error, bytes;
  if (file.open(png, error) != SourceFile::OpenStatus::opened) return false;
  if (!file.read_up_to(1 << 20, bytes).empty()) return false;
  if (bytes.size() < 8 || std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) != 0) return false;
  std::size_t pos = 8;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, so 12 bytes plus
  // the data. One with 20 data bytes at position 8 has its data at 16, and the next chunk starts
  // at 40.
  while (pos + 12 <= bytes.size()) {
    // The step through uint8_t keeps bytes above 0x7f from being sign-extended where char is
    // signed.
    auto u = [&](std::size_t i) { return std::uint32_t(std::uint8_t(bytes[pos + i])); };
    std::uint32_t len = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
    std::string_view type(bytes.data() + pos + 4, 4);
    // The loop condition ensures the subtraction can't go below zero, whereas adding `len` to
    // `pos` first could wrap on a narrow size_t. A chunk cut off by the read limit ends the walk.
    if (len > bytes.size() - pos - 12) break;
    std::string_view data(bytes.data() + pos + 8, len);
    if (type == "tEXt") {
      // A tEXt chunk holds a key, a zero byte and the value. If a key appears twice, the later one
      // wins.
      auto nul = data.find('\0');
      if (nul != std::string_view::npos) {
        std::string_view key = data.substr(0, nul), value = data.substr(nul + 1);
        if (key == "Thumb::URI") out.uri = std::string(value);
        if (key == "Thumb::MTime") out.mtime = std::string(value);
        if (key == "Thumb::Size") out.size = std::string(value);
      }
    }
    if (type == "IDAT" || type == "IEND") break;
    pos += 12 + std::size_t(len);
  }
  return true;
}

// Compares by value, so "007" equals 7, while a sign, a space or a fraction such as "12.5" is
// refused. A missing text never matches.
bool decimal_equals(const std::optional<std::string>& text, std::uint64_t value) {
  if (!text || text->empty() || text->size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + std::uint64_t(c - '0');
  }
  return v == value;
}

}  // namespace

std::optional<std::string> file_uri(const fs::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (error) g_error_free(error);
  if (!uri) return std::nullopt;
  return take_gchar(uri);
}

// Judges by the file name and the bytes in `head`, without opening the file. GLib's doubt about
// the guess is ignored.
std::string guess_content_type(const fs::path& path, std::string_view head) {
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(path.filename().c_str(),
                                     reinterpret_cast<const guchar*>(head.data()), head.size(),
                                     &uncertain);
  std::string out = take_gchar(type);
  return out.empty() ? "application/octet-stream" : out;
}

fs::path desktop_thumbnail_root() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x == '/') return fs::path(x) / "thumbnails";
  fs::path home = home_dir();
  return home.empty() ? fs::path() : home / ".cache/thumbnails";
}

bool desktop_thumbnail_matches(const fs::path& png, std::string_view uri, std::int64_t mtime,
                               std::uint64_t size) {
  ThumbText t;
  // A negative time is refused first, as the cast below would turn it into a huge number.
  if (mtime < 0 || !read_thumb_text(png, t)) return false;
  if (!t.uri || *t.uri != uri) return false;
  if (!decimal_equals(t.mtime, std::uint64_t(mtime))) return false;
  // The size text is optional: without it URI and time decide, but when present it must match.
  return !t.size || decimal_equals(t.size, size);
}

DesktopThumbnail find_desktop_thumbnail(const fs::path& path, std::int64_t mtime,
                                        std::uint64_t size) {
  DesktopThumbnail out;
  auto uri = file_uri(path);
  fs::path root = desktop_thumbnail_root();
  if (!uri || root.empty()) return out;
  const std::string name =
      take_gchar(g_compute_checksum_for_string(G_CHECKSUM_MD5, uri->c_str(), -1)) + ".png";
  // Tried from small to large, and the first match wins, so the result can be a small image even
  // when a larger one is cached.
  for (const char* folder : {"normal", "large", "x-large", "xx-large"}) {
    fs::path png = root / folder / name;
    if (desktop_thumbnail_matches(png, *uri, mtime, size)) {
      out.png = png;
      return out;
    }
  }
  std::error_code ec;
  // "fail" has a subfolder per program that records files it could not render. `failed` is
  // therefore set only when no usable image was found. If the folder is missing, `ec` is set and
  // the loop does not run.
  for (fs::directory_iterator it(root / "fail", ec), end; !ec && it != end; it.increment(ec)) {
    if (desktop_thumbnail_matches(it->path() / name, *uri, mtime, size)) {
      out.failed = true;
      break;
    }
  }
  return out;
}

// Splits a command line without a shell: `tool "a b" c` gives three arguments. A backslash has
// meaning only inside quotes, and only before a quote, backquote, dollar sign or backslash. An
// unclosed quote or an empty line gives no result, so a returned list has at least one element.
std::optional<std::vector<std::string>> split_exec(std::string_view exec) {
  std::vector<std::string> args;
  std::string current;
  bool in_arg = false, quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size() && std::strchr("\"`$\\", exec[i + 1])) {
        current += exec[++i];
      } else {
        current += c;
      }
    } else if (c == ' ' || c == '\t') {
      if (in_arg) args.push_back(std::move(current));
      current.clear();
      in_arg = false;
    } else if (c == '"') {
      // Setting `in_arg` here makes a pair of empty quotes count as an empty argument.
      quoted = in_arg = true;
    } else {
      current += c;
      in_arg = true;
    }
  }
  if (quoted) return std::nullopt;
  if (in_arg) args.push_back(std::move(current));
  if (args.empty()) return std::nullopt;
  return args;
}

// Works on arguments that are already split, so a path with spaces stays one argument. Inserted
// values are not scanned again: the "%20" in a URI is kept as it is. With size 256 "%s" becomes
// "256" and "%%" becomes "%". An unknown code or a lone "%" at the end rejects the whole command.
std::optional<std::vector<std::string>> expand_exec(const std::vector<std::string>& exec,
                                                    std::uint32_t size, std::string_view uri,
                                                    std::string_view input,
                                                    std::string_view output) {
  std::vector<std::string> out;
  for (const auto& arg : exec) {
    std::string a;
    for (std::size_t i = 0; i < arg.size(); ++i) {
      if (arg[i] != '%') {
        a += arg[i];
        continue;
      }
      if (i + 1 >= arg.size()) return std::nullopt;
      switch (arg[++i]) {
        case 's': a += std::to_string(size); break;
        case 'u': a += uri; break;
        case 'i': a += input; break;
        case 'o': a += output; break;
        case '%': a += '%'; break;
        default: return std::nullopt;
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<Thumbnailer> load_thumbnailers() {
  std::vector<Thumbnailer> out;
  for (const auto& dir : data_dirs()) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir / "thumbnailers", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".thumbnailer") files.push_back(it->path());
    }
    // Folder iteration has no fixed order; sorting makes the choice in thumbnailer_for, which
    // takes the first match, the same on each run.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      GKeyFile* key_file = g_key_file_new();
      if (g_key_file_load_from_file(key_file, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
        Thumbnailer t;
        t.entry_file = file;
        t.try_exec = take_gchar(g_key_file_get_string(key_file, "Thumbnailer Entry", "TryExec", nullptr));
        std::string exec = take_gchar(g_key_file_get_string(key_file, "Thumbnailer Entry", "Exec", nullptr));
        gsize n = 0;
        gchar** mimes = g_key_file_get_string_list(key_file, "Thumbnailer Entry", "MimeType", &n, nullptr);
        // `mimes` is null when the key is missing; the entry is then kept with no types, and
        // g_strfreev accepts null.
        for (gsize i = 0; mimes && i < n; ++i) {
          if (*mimes[i]) t.mime_types.emplace_back(mimes[i]);
        }
        g_strfreev(mimes);
        // An entry with no usable command is dropped, so `exec` has a first element for
        // thumbnailer_for to read.
        if (auto argv = split_exec(exec)) {
          t.exec = std::move(*argv);
          out.push_back(std::move(t));
        }
      }
      g_key_file_free(key_file);
    }
  }
  return out;
}

std::optional<Thumbnailer> thumbnailer_for(const std::vector<Thumbnailer>& entries,
                                           std::string_view content_type) {
  const std::string type(content_type);
  for (const auto& t : entries) {
    bool matches = std::any_of(t.mime_types.begin(), t.mime_types.end(), [&](const std::string& m) {
      // GLib also accepts subtypes, so an entry for a general type serves the more special ones.
      return m == type || g_content_type_is_a(type.c_str(), m.c_str());
    });
    if (!matches) continue;
    // An entry whose program is not installed is passed over, and a later one for the same type
    // gets its chance.
    if (!t.try_exec.empty() && !program_exists(t.try_exec)) continue;
    if (!program_exists(t.exec.front())) continue;
    return t;
  }
  return std::nullopt;
}

ThumbnailerRun run_thumbnailer(const std::vector<std::string>& argv,
                               std::chrono::milliseconds limit) {
  ThumbnailerRun run;
  if (argv.empty()) {
    run.error = "empty thumbnailer command";
    return run;
  }
  ProcessRequest request;
  request.program = argv.front();
  request.args.assign(argv.begin() + 1, argv.end());
  request.timeout = limit;
  ProcessLimits limits;
  limits.address_space_bytes = 2ULL << 30;
  // CPU time is limited in whole seconds: 10000 ms gives 10, while 500 ms would give 0 and is
  // raised to 1. The wall-clock limit is set separately in `request.timeout`.
  limits.cpu_seconds = std::max<std::uint64_t>(1, std::uint64_t(limit.count() / 1000));
  limits.file_size_bytes = 64ULL << 20;
  limits.open_files = 256;
  ProcessResult result = run_isolated_process(request, limits);
  run.started = result.started;
  run.timed_out = result.timed_out;
  run.succeeded = result.succeeded();
  // Up to 500 bytes of the program's error output are kept even after a success, so `succeeded`
  // and not an empty `error` tells the outcome.
  run.error = result.started ? result.stderr_text.substr(0, 500) : result.error;
  return run;
}

}  // namespace kel::platform
