/*
 * Saves, loads and deletes the checkpoint of a scan root. Saving streams the text into a replacing
 * file and commits it only if no step failed. Loading checks kind, size, length, encoding and
 * syntax in turn and gives nothing at the first failure, so a damaged checkpoint looks like a
 * missing one.
 */
#include "duplicates/checkpoint_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/scan_files.h"
#include "shared/utf8.h"

namespace kel::duplicates {

std::filesystem::path checkpoint_path(const std::filesystem::path& canonical_root) {
  return canonical_root / kCheckpointFileName;
}

Status write_duplicate_checkpoint(const std::filesystem::path& canonical_root,
                                  const DuplicateScanCheckpoint& checkpoint) {
  // A final checkpoint holds every item found: it goes out in pieces, never as one text.
  constexpr std::size_t kPieceBytes = 1 << 20;
  platform::ReplacingFile file;
  std::error_code ec = file.open(checkpoint_path(canonical_root));
  if (!ec) {
    (void)write_checkpoint_text_in_pieces(checkpoint, kPieceBytes, [&](std::string_view piece) {
      // The error is kept in ec, since the writer's own result is dropped; returning false stops
      // further pieces.
      ec = file.write(piece);
      return !ec;
    });
  }
  if (!ec) ec = file.commit();
  if (ec) return make_error(ec.message());
  return ok_status();
}

Status remove_duplicate_checkpoint(const std::filesystem::path& canonical_root) {
  std::error_code ec;
  // remove returns false with ec clear when nothing was there, so the ENOENT text is supplied
  // here.
  if (!std::filesystem::remove(checkpoint_path(canonical_root), ec)) {
    return make_error(ec ? ec.message() : std::strerror(ENOENT));
  }
  return ok_status();
}

std::optional<DuplicateScanCheckpoint> read_checkpoint_file(
    const std::filesystem::path& canonical_root) {
  const auto path = checkpoint_path(canonical_root);
  auto id = platform::identity_of(path);
  // Checking the size first keeps an oversized file from being allocated for.
  if (!id || !id->regular || id->size > kMaxCheckpointBytes) return std::nullopt;
  platform::ReadOnlyFile file;
  if (platform::ReadOnlyFile::open(path, id->size, file)) return std::nullopt;
  std::string text(id->size, '\0');
  std::size_t got = 0;
  // A file that shrank since its size was taken yields fewer bytes and is rejected.
  if (file.read_at(0, text.data(), text.size(), got) || got != text.size()) return std::nullopt;
  if (!is_valid_utf8(text)) return std::nullopt;
  auto parsed = parse_duplicate_checkpoint(text);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

bool is_checkpoint_file_name(std::string_view name) {
  return name == kCheckpointFileName || platform::is_replacing_temp_name(name, kCheckpointFileName);
}

}  // namespace kel::duplicates
