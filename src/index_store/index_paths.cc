/*
 * Turns a root's text into an identity string and that string into a database file name. A text
 * that names a server and share yields its identity directly; other roots are made absolute and
 * matched against the mounted volumes, the longest matching mount supplying the volume's part of
 * the identity. The identity is then hashed, and 24 digits of the hash name the file in the
 * database folder. Any change to how an identity is spelled therefore leads to a different file,
 * and an existing database is no longer found.
 */
#include "index_store/index_paths.h"

#include <blake3.h>

#include <ctime>
#include <fstream>

#include "index_store/index_settings.h"
#include "platform/paths.h"

namespace kel::index_store {
namespace {

// Works byte by byte and ignores the locale, so the bytes of non-ASCII UTF-8 letters pass through
// unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string trim_spaces(std::string_view s) {
  size_t b = 0, e = s.size();
  auto sp = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (b < e && sp(s[b])) ++b;
  while (e > b && sp(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string backslashes_to_slashes(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty piece.
// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_slash(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find('/', start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
  return parts;
}

// The components of an absolute, lexically normal path ("/" gives none).
std::vector<std::string> path_components(const std::string& abs) {
  std::vector<std::string> out;
  for (auto part : split_slash(abs))
    if (!part.empty()) out.emplace_back(part);
  return out;
}

std::string join_components(const std::vector<std::string>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out += parts[i];
  }
  return out;
}

// "//server/share/sub" (cifs) or "server:/export/sub" (nfs) as server, share and the path below
// the share. False when the source names no server.
bool parse_network_source(const std::string& source, std::string& server, std::string& share,
                          std::string& below) {
  std::string s = backslashes_to_slashes(source);
  std::vector<std::string> parts;
  // Backslashes are already slashes here, so both spellings of a share source match.
  // "//nas/media/films" gives server "nas", share "media" and below "films".
  if (s.rfind("//", 0) == 0) {
    parts = path_components(s);
  } else if (auto colon = s.find(":/"); colon != std::string::npos && colon > 0) {
    // For "nas:/export/films" the colon is at 3: "nas" becomes the first part, and "/export/films"
    // adds "export" and "films".
    parts.push_back(s.substr(0, colon));
    for (auto& p : path_components(s.substr(colon + 1))) parts.push_back(p);
  } else {
    return false;
  }
  // A source such as "nas:/" leaves one part and no share, so the caller falls back to an identity
  // built from the volume's tag.
  if (parts.size() < 2) return false;
  server = trim_spaces(parts[0]);
  share = trim_spaces(parts[1]);
  if (server.empty() || share.empty()) return false;
  below = join_components(parts, 2);
  return true;
}

// Prefers an id that stays with the volume. "1A2B-3C4D" becomes "serial-1a2b3c4d", while a longer
// id keeps its dashes after "uuid-". Without an id the mount point stands in, so mounting the
// volume elsewhere changes the identity.
std::string volume_tag(const platform::MountedVolume& v) {
  if (!v.uuid.empty()) {
    std::string hex;
    for (char c : v.uuid)
      if (c != '-') hex.push_back(c);
    hex = ascii_lower(hex);
    bool all_hex = hex.find_first_not_of("0123456789abcdef") == std::string::npos;
    // FAT and exFAT volume ids are the same 32-bit serial numbers other systems show.
    if (all_hex && hex.size() == 8) return "serial-" + hex;
    return "uuid-" + ascii_lower(v.uuid);
  }
  return "mount-" + v.mount_point;
}

std::string join_rest(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "/" + b;
}

}  // namespace

std::string normalize_index_rel_path(std::string_view rel_path) {
  if (rel_path == "__ROOT_FILES__") return {};
  std::string s = backslashes_to_slashes(rel_path);
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '/') ++b;
  while (e > b && s[e - 1] == '/') --e;
  return s.substr(b, e - b);
}

size_t index_rel_path_depth(std::string_view rel_path) {
  std::string key = normalize_index_rel_path(rel_path);
  if (key.empty()) return 0;
  // Components outnumber slashes by one: "a/b/c" has two slashes and depth 3.
  size_t n = 1;
  for (char c : key)
    if (c == '/') ++n;
  return n;
}

std::string normalize_root_key(std::string_view root) {
  std::string s = backslashes_to_slashes(root);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return ascii_lower(s);
}

std::string volume_identity_for_root(std::string_view root,
                                     const std::vector<platform::MountedVolume>& volumes) {
  std::string text = backslashes_to_slashes(root);

  // Decided from the text alone, so the share need not be mounted. "//NAS/Media/Films" gives
  // "network:nas/media|root:films". If the server or share is empty, the text goes on to be
  // handled as a path.
  if (text.rfind("//", 0) == 0) {
    size_t b = 0;
    while (b < text.size() && text[b] == '/') ++b;
    auto parts = split_slash(std::string_view(text).substr(b));
    if (parts.size() >= 2) {
      std::string server = trim_spaces(parts[0]);
      std::string share = trim_spaces(parts[1]);
      if (!server.empty() && !share.empty()) {
        std::string rest;
        for (size_t i = 2; i < parts.size(); ++i) {
          if (i > 2) rest.push_back('/');
          rest += parts[i];
        }
        return "network:" + ascii_lower(server) + "/" + ascii_lower(share) +
               "|root:" + ascii_lower(rest);
      }
    }
  }

  // Mount points are absolute; a relative root is taken from the current folder as the
  // system would resolve it. Symbolic links are not followed: the identity follows the text.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(text), ec);
  if (ec) abs = std::filesystem::path(text);
  auto root_parts = path_components(abs.lexically_normal().generic_string());

  const platform::MountedVolume* best = nullptr;
  size_t best_len = 0;
  size_t best_depth = 0;
  for (const auto& v : volumes) {
    auto mp = path_components(v.mount_point);
    // Also keeps the index into root_parts below in range.
    if (mp.size() > root_parts.size()) continue;
    bool prefix = true;
    // Comparing whole components keeps "/mnt/data" from matching "/mnt/database". The mount "/"
    // has no components and so matches any root.
    for (size_t i = 0; i < mp.size() && prefix; ++i) prefix = mp[i] == root_parts[i];
    if (!prefix) continue;
    // The longest mount point wins, so a volume mounted inside another takes the roots below it.
    // Between equal lengths the later entry in the list wins.
    if (!best || v.mount_point.size() >= best_len) {
      best = &v;
      best_len = v.mount_point.size();
      best_depth = mp.size();
    }
  }
  if (!best) {
    // Case is kept for the same reason as in the rest below.
    std::string key = backslashes_to_slashes(root);
    while (!key.empty() && key.back() == '/') key.pop_back();
    return "path:" + key;
  }

  // Where the mount shows only part of its file system (bind mounts, subvolumes), the part's own
  // folder belongs to the rest, so one folder of one volume has one identity wherever it is seen.
  std::string below_mount = join_components(root_parts, best_depth);
  // With a mount at "/home" showing the folder "/@home", the root "/home/pics" gets the rest
  // "@home/pics".
  std::string mount_root;
  for (auto& p : path_components(best->root)) mount_root = join_rest(mount_root, p);

  if (platform::is_network_file_system(best->file_system)) {
    std::string server, share, below_share;
    // Builds the same form as a server text does: with "//nas/media" mounted at "/mnt/nas", the
    // root "/mnt/nas/Films" also gives "network:nas/media|root:films", and both share one
    // database.
    if (parse_network_source(best->source, server, share, below_share)) {
      return "network:" + ascii_lower(server) + "/" + ascii_lower(share) +
             "|root:" + ascii_lower(join_rest(below_share, below_mount));
    }
  }
  std::string kind =
      platform::is_network_file_system(best->file_system) ? "network-mount" : "local";
  // Unlike the other pieces the rest keeps its case: two folders whose names differ only in case
  // are two roots on this system and must not share a database.
  return kind + ":" + volume_tag(*best) + ":" + ascii_lower(best->file_system) + ":" +
         ascii_lower(best->label) + "|root:" + join_rest(mount_root, below_mount);
}

std::string volume_identity_for_root(std::string_view root) {
  // The volumes are asked for on each call, so one root can get another identity, and another
  // database, once its volume is unmounted.
  return volume_identity_for_root(root, platform::mounted_volumes());
}

std::string blake3_hex(std::string_view text) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, text.data(), text.size());
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * BLAKE3_OUT_LEN);
  // The high four bits come first: 0xa7 gives "a7". The 32 hash bytes make 64 digits.
  for (uint8_t b : out) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

std::filesystem::path index_database_dir() {
  return platform::data_dir() / index_database_folder(index_settings());
}

std::filesystem::path index_database_path_for_identity(std::string_view identity) {
  // Hashing gives a short name of fixed length, and keeps the identity's slashes and colons out of
  // the file name.
  return index_database_dir() / (blake3_hex(identity).substr(0, 24) + ".sqlite3");
}

std::filesystem::path index_database_path(std::string_view root) {
  return index_database_path_for_identity(volume_identity_for_root(root));
}

void append_index_recovery_log(std::string_view message) {
  std::error_code ec;
  auto dir = index_database_dir();
  // An error here is ignored on purpose: if the folder is still missing, opening the log fails and
  // the message is dropped, so logging cannot stop a recovery.
  std::filesystem::create_directories(dir, ec);
  std::ofstream out(dir / "index-recovery.log", std::ios::app | std::ios::binary);
  if (!out) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // The line is put together first and handed over in one write, after whatever the log already
  // holds.
  std::string line = std::string(stamp) + " | " + std::string(message) + "\n";
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

}  // namespace kel::index_store
