/*
 * Loads the application's parameters from an optional JSON file beside the program, then from the
 * built-in text, then from the struct defaults. Each section has a table of key names and a reader
 * that fills the matching struct; read_app_params ties the sections together. A source is taken
 * whole or not at all: nothing is merged between the file and the built-in text. app_params keeps
 * the first result for the life of the process, while load_app_params reads again on each call.
 */
#include "shared/app_params.h"

#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <system_error>

#include "platform/paths.h"
#include "shared/record_reader.h"
#include "shared/utf8.h"

namespace kel {
namespace {

constexpr const char* kParamsFileName = "app-params.json";

// A key's position in these tables is the number its reader switches on, so the order here and the
// case labels must change together. With "minWidth" third, index 2 must store min_width.
constexpr record::Field kWindowFields[] = {
    {"width", {}}, {"height", {}}, {"minWidth", {}}, {"minHeight", {}}};
constexpr record::Field kWidgetFields[] = {
    {"width", {}}, {"height", {}}, {"minWidth", {}}, {"minHeight", {}}, {"margin", {}}};
constexpr record::Field kThumbnailFields[] = {
    {"folder", {}},      {"maxCacheMb", {}},          {"cleanupEveryRequests", {}},
    {"maxSourceMb", {}}, {"maxInlineAnimatedMb", {}}, {"maxThumbnailDimension", {}},
    {"jpegQuality", {}}, {"windowsShellCache", {}}};
constexpr record::Field kBackupFields[] = {{"preflightConfirmSeconds", {}},
                                           {"activeUserCopyPercent", {}},
                                           {"userActivityIdleSeconds", {}}};
constexpr record::Field kIndexingFields[] = {
    {"schemaVersion", {}},          {"databaseFolder", {}},     {"busyTimeoutMs", {}},
    {"walAutoCheckpointPages", {}}, {"memoryCacheEntries", {}}, {"migrateLegacyJson", {}},
    {"keepLegacyJsonBackup", {}}};
// The positions choose the section reader in read_app_params: "backup" is index 3 and goes to
// read_backup.
constexpr record::Field kSectionFields[] = {{"defaultWindow", {}},
                                            {"autoWidget", {}},
                                            {"thumbnailCache", {}},
                                            {"backup", {}},
                                            {"indexing", {}}};

Status read_window(record::Input& in, WindowParams& out) {
  // Starting from the defaults leaves a field at its default when the callback is not called for
  // it, and clears whatever the caller's struct held before. The other readers begin the same way.
  out = WindowParams{};
  return in.read_record({"struct WindowParams", kWindowFields},
                        [&out](record::Input& v, std::size_t f) -> Status {
                          switch (f) {
                            case 0:
                              return record::read(v, out.width);
                            case 1:
                              return record::read(v, out.height);
                            case 2:
                              return record::read(v, out.min_width);
                            // The default branch stands for the last key of the table. A key added
                            // to the table without its own case would land here and overwrite
                            // min_height.
                            default:
                              return record::read(v, out.min_height);
                          }
                        });
}

Status read_widget(record::Input& in, WidgetParams& out) {
  out = WidgetParams{};
  return in.read_record({"struct WidgetParams", kWidgetFields},
                        [&out](record::Input& v, std::size_t f) -> Status {
                          switch (f) {
                            case 0:
                              return record::read(v, out.width);
                            case 1:
                              return record::read(v, out.height);
                            case 2:
                              return record::read(v, out.min_width);
                            case 3:
                              return record::read(v, out.min_height);
                            default:
                              return record::read(v, out.margin);
                          }
                        });
}

Status read_thumbnail_cache(record::Input& in, ThumbnailCacheParams& out) {
  out = default_thumbnail_cache_params();
  return in.read_record({"struct ThumbnailCacheParams", kThumbnailFields},
                        [&out](record::Input& v, std::size_t f) -> Status {
                          switch (f) {
                            case 0:
                              return record::read(v, out.folder);
                            case 1:
                              return record::read(v, out.max_cache_mb);
                            case 2:
                              return record::read(v, out.cleanup_every_requests);
                            case 3:
                              return record::read(v, out.max_source_mb);
                            case 4:
                              return record::read(v, out.max_inline_animated_mb);
                            case 5:
                              return record::read(v, out.max_thumbnail_dimension);
                            case 6:
                              return record::read(v, out.jpeg_quality);
                            default:
                              return record::read(v, out.windows_shell_cache);
                          }
                        });
}

Status read_backup(record::Input& in, BackupParams& out) {
  out = BackupParams{};
  return in.read_record({"struct BackupParams", kBackupFields},
                        [&out](record::Input& v, std::size_t f) -> Status {
                          switch (f) {
                            case 0:
                              return record::read(v, out.preflight_confirm_seconds);
                            case 1:
                              return record::read(v, out.active_user_copy_percent);
                            default:
                              return record::read(v, out.user_activity_idle_seconds);
                          }
                        });
}

Status read_indexing(record::Input& in, IndexingParams& out) {
  // The defaults come from the same function that default_app_params uses, so an absent section
  // and an empty one start from equal values.
  out = default_indexing_params();
  return in.read_record({"struct IndexingParams", kIndexingFields},
                        [&out](record::Input& v, std::size_t f) -> Status {
                          switch (f) {
                            case 0:
                              return record::read(v, out.schema_version);
                            case 1:
                              return record::read(v, out.database_folder);
                            case 2:
                              return record::read(v, out.busy_timeout_ms);
                            case 3:
                              return record::read(v, out.wal_auto_checkpoint_pages);
                            case 4: {
                              std::uint64_t n = 0;
                              // The limit is the largest size_t, so the 64-bit number read here
                              // fits memory_cache_entries without being cut, also where size_t is
                              // narrower.
                              Status s = v.read_unsigned(std::numeric_limits<std::size_t>::max(),
                                                         "usize", n);
                              // Stored only on success; a failed read leaves the default in place
                              // and its status goes back to the caller.
                              if (s.ok()) out.memory_cache_entries = n;
                              return s;
                            }
                            case 5:
                              return record::read(v, out.migrate_legacy_json);
                            default:
                              return record::read(v, out.keep_legacy_json_backup);
                          }
                        });
}

Status read_app_params(record::Input& in, AppParams& out) {
  // Each section is set to its defaults here first, and a section reader resets its own part again
  // before filling it.
  out = default_app_params();
  return in.read_record({"struct AppParams", kSectionFields},
                        [&out](record::Input& v, std::size_t f) -> Status {
                          switch (f) {
                            case 0:
                              return read_window(v, out.default_window);
                            case 1:
                              return read_widget(v, out.auto_widget);
                            case 2:
                              return read_thumbnail_cache(v, out.thumbnail_cache);
                            case 3:
                              return read_backup(v, out.backup);
                            default:
                              return read_indexing(v, out.indexing);
                          }
                        });
}

// Gives nothing for a missing path, a folder or a read error, and an empty string for an empty
// file, which then goes on to the parser like any other text.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::error_code ec;
  // On Linux a folder can be opened as a stream and fails only when read, so the type is checked
  // first. The error_code overload reports trouble as false instead of throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::nullopt;
  return text;
}

// Decodes the code point at `i` of valid UTF-8 and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  // Plain char may be signed, in which case the byte 0xC3 would be negative and fail the range
  // comparisons and shifts below.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The first byte alone decides the length, and the bytes after it are read without a bounds
  // check. The text must therefore be validated beforehand, and i must stand on the start of a
  // code point.
  if (c < 0x80) {
    len = 1;
    return c;
  }
  if (c < 0xE0) {
    len = 2;
    // For the bytes C3 A9, 0x03 shifted by 6 gives 0xC0, and 0x29 from the second byte makes
    // U+00E9.
    return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (c < 0xF0) {
    len = 3;
    // For E3 80 80, 0x3 shifted by 12 gives U+3000, the ideographic space, which
    // is_unicode_white_space accepts.
    return ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  }
  len = 4;
  return ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
         (b(i + 3) & 0x3F);
}

// The code points with Unicode's White_Space property, wider than the ASCII blanks. The zero width
// space U+200B and the byte order mark U+FEFF do not have it, so they count as visible text.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

AppParams default_app_params() {
  AppParams p;
  p.thumbnail_cache = default_thumbnail_cache_params();
  p.indexing = default_indexing_params();
  return p;
}

ThumbnailCacheParams default_thumbnail_cache_params() { return ThumbnailCacheParams{}; }
IndexingParams default_indexing_params() { return IndexingParams{}; }

Result<AppParams> parse_app_params(std::string_view text) {
  // from_text drives read_app_params over the text; any error comes back in the Result, and
  // choosing a substitute is left to the caller.
  return record::from_text<AppParams>(text, read_app_params);
}

AppParams load_app_params_from(const std::filesystem::path& folder) {
  // An empty folder would turn the path into a bare file name, looked up in the current working
  // directory, so it goes straight to the built-in text.
  if (!folder.empty()) {
    std::optional<std::string> text = read_whole_file(folder / kParamsFileName);
    // Text that is not UTF-8 is treated like a missing file and never reaches the parser.
    if (text && is_valid_utf8(*text)) {
      Result<AppParams> external = parse_app_params(*text);
      // A file that fails to parse is dropped as a whole and without a message: one bad value also
      // discards the good ones beside it.
      if (external.ok()) return std::move(external).value();
    }
  }
  Result<AppParams> builtin = parse_app_params(builtin_app_params_text());
  if (builtin.ok()) return std::move(builtin).value();
  // Reached only when the built-in text does not parse either, so loading always yields usable
  // parameters.
  return default_app_params();
}

AppParams load_app_params() { return load_app_params_from(platform::side_files_dir()); }

const AppParams& app_params() {
  // Initialised on the first call, and the language makes concurrent first callers wait for that
  // one load. Later edits to the file take effect only in a new process, and the returned
  // reference stays valid until static objects are destroyed.
  static const AppParams params = load_app_params();
  return params;
}

// Trims blanks from both ends of the configured folder and falls back to "index-v2" when nothing
// is left. For " idx " begin becomes 1 and end 4, which gives "idx".
std::string index_database_folder(const IndexingParams& params) {
  std::string_view s = params.database_folder;
  // decode_at needs valid UTF-8, so other bytes are returned as they are, untrimmed.
  if (!is_valid_utf8(s)) return s.empty() ? "index-v2" : std::string(s);
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last non-blank code point
  bool seen = false;
  // The loop header has no step because i moves by the length of the code point just decoded; a
  // step of one byte would land inside multi-byte characters.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    char32_t c = decode_at(s, i, len);
    if (!is_unicode_white_space(c)) {
      if (!seen) begin = i;
      seen = true;
      // Moved on at each non-blank code point, so inner blanks are kept: "a b " ends at 3 and
      // gives "a b".
      end = i + len;
    }
    i += len;
  }
  // Covers both the empty text, where the loop does not run, and text made of blanks alone.
  if (!seen) return "index-v2";
  return std::string(s.substr(begin, end - begin));
}

}  // namespace kel
