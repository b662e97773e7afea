/*
 * Decides whether a path below a task root is left out of a scan. matches_exclusion is the full
 * test: it lower-cases the path, looks for working files and Trash folders, then tries the
 * patterns in order until one matches. FileExclusionTest is a shortcut for files in folders that
 * have already passed: it judges by the name alone when the list allows it and otherwise falls
 * back to the full test. Both prepare patterns with prepared_pattern and must agree on such files,
 * so a rule changed in one has to be changed in the other.
 */
#include "shared/exclusion_match.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "shared/utf8.h"
#include "shared/wildcard.h"

namespace kel {
namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";
constexpr std::string_view kCheckDiskPatternLower = "found.nnn";
constexpr std::string_view kLockFileLower = ".kelvorant.lock";
constexpr std::string_view kTempSuffixLower = ".kelvorant.tmp";
constexpr std::string_view kWorkingPrefixesLower[] = {".kelvorant-part-", ".kelvorant-upload-",
                                                      ".kelvorant-write-test-"};

// Expects a lower-cased name, because it compares bytes with lower-case constants.
bool is_working_file_lower(std::string_view name) {
  if (name.empty() || name.front() != '.') return false;
  if (name == kLockFileLower) return true;
  // The extra byte demands something between the leading dot and the suffix: ".a.kelvorant.tmp"
  // passes with 16 bytes, while a bare ".kelvorant.tmp" with 14 does not.
  if (name.size() > kTempSuffixLower.size() + 1 && name.ends_with(kTempSuffixLower)) return true;
  for (std::string_view prefix : kWorkingPrefixesLower)
    if (name.starts_with(prefix)) return true;
  return false;
}

std::string_view trim_blanks(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// Keeps empty pieces: "a//b" gives "a", "" and "b", and empty text gives one empty piece, so the
// result is never empty.
std::vector<std::string_view> split_at_slash(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    const auto slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    s.remove_prefix(slash + 1);
  }
}

std::vector<std::string_view> non_empty(const std::vector<std::string_view>& pieces) {
  std::vector<std::string_view> out;
  std::copy_if(pieces.begin(), pieces.end(), std::back_inserter(out),
               [](std::string_view p) { return !p.empty(); });
  return out;
}

// The forms of one path that patterns are tested against.
struct TestedPath {
  std::string text;                          // lower-cased, "\" read as "/"
  std::string name;                          // lower-cased last component; empty when not UTF-8
  std::vector<std::string_view> pieces;      // text split at "/", empty pieces included
  std::vector<std::string_view> components;  // the non-empty pieces
};

TestedPath tested_path(std::string_view rel_path) {
  TestedPath p;
  // "/" is the only separator of a path: "\" is an ordinary character of a listed name.
  p.text = exclusion_lower(rel_path);
  const auto last_slash = rel_path.rfind('/');
  const std::string_view name =
      last_slash == std::string_view::npos ? rel_path : rel_path.substr(last_slash + 1);
  // The check needs the original bytes: lower-casing has already turned invalid ones into U+FFFD
  // in p.text.
  if (is_valid_utf8(name)) p.name = exclusion_lower(name);
  // The pieces are views into p.text, so the text must be final before it is split.
  p.pieces = split_at_slash(p.text);
  p.components = non_empty(p.pieces);
  return p;
}

bool plain_excludes(std::string_view pattern, const TestedPath& path) {
  // An empty path.name cannot match here, since the caller skips empty patterns.
  if (pattern == path.name) return true;
  if (pattern.find('/') == std::string_view::npos)
    return std::find(path.components.begin(), path.components.end(), pattern) !=
           path.components.end();
  // Dropping empty pieces makes "/a/b/" and "a/b" the same pattern. It matches x/a/b/c, where the
  // two components stand side by side, but not xa/b.
  const auto wanted = non_empty(split_at_slash(pattern));
  // A pattern of slashes alone has no components. std::search finds an empty sequence at the very
  // start, so without this check such a pattern would exclude any path that has a component.
  if (wanted.empty()) return false;
  return std::search(path.components.begin(), path.components.end(), wanted.begin(),
                     wanted.end()) != path.components.end();
}

// The folders a disk check leaves behind: "FOUND." and digits, any letter case.
bool is_check_disk_folder(std::string_view name) {
  constexpr std::string_view kPrefix = "found.";
  // The length test matters because all_of is true for an empty range: a bare "found." would
  // otherwise count as a match.
  if (name.size() <= kPrefix.size() || !name.starts_with(kPrefix)) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool is_trash_folder(std::string_view name) {
  return name == ".trash" || name.starts_with(".trash-");
}

bool wildcard_excludes(std::string_view pattern, const TestedPath& path) {
  // The whole path is tried as well as its parts because "*" can run across "/": "a*b" matches
  // ax/yb as a whole, though neither piece matches alone.
  if (wildcard_match(pattern, path.text) || wildcard_match(pattern, path.name)) return true;
  return std::any_of(path.pieces.begin(), path.pieces.end(),
                     [&](std::string_view piece) { return wildcard_match(pattern, piece); });
}

}  // namespace

bool is_program_working_file(std::string_view name) {
  // Most names do not start with a dot, and this turns them away before a lower-cased copy is
  // made.
  if (name.empty() || name.front() != '.') return false;
  return is_working_file_lower(exclusion_lower(name));
}

const std::vector<std::string>& default_exclusion_patterns() {
  static const std::vector<std::string> patterns = {
      std::string(kCheckDiskPattern),
      "._*",
      ".DS_Store",
      "Thumbs.db",
      "desktop.ini",
      "$RECYCLE.BIN",
      "System Volume Information",
      ".Spotlight-V100",
      ".Trashes",
      ".fseventsd",
      ".TemporaryItems",
      ".backup_index",
      ".backup_index.json",
      "kelVORANT_Central.log",
      "*.tmp",
      "*.temp",
      "~$*",
      ".~lock.*",
      "Logs",
  };
  return patterns;
}

namespace {

std::string prepared_pattern(std::string_view raw) {
  // A pattern of blanks alone ends up empty here, and both callers' loops skip it. Otherwise "
  // Logs\Old " becomes "logs/old".
  std::string pattern(trim_blanks(raw));
  std::replace(pattern.begin(), pattern.end(), '\\', '/');
  return exclusion_lower(pattern);
}

// A wildcard whose match of a whole path always puts one of the path's pieces in its match too:
// without "/" and "?", its letters one run, so that run lies inside a single piece.
bool matches_within_one_piece(std::string_view wildcard) {
  // On a whole path "?" can stand for the slash itself: "a?b" matches a/b, which no single name
  // would show.
  if (wildcard.find_first_of("/?") != std::string_view::npos) return false;
  const auto first = wildcard.find_first_not_of('*');
  if (first == std::string_view::npos) return true;
  const auto last = wildcard.find_last_not_of('*');
  // Strips the outer stars and looks for one left inside. "*.tmp" leaves ".tmp" and qualifies;
  // "a*b" keeps its star, so its two ends could fall in different pieces.
  return wildcard.substr(first, last - first + 1).find('*') == std::string_view::npos;
}

}  // namespace

FileExclusionTest::FileExclusionTest(std::span<const std::string> patterns)
    : patterns_(patterns.begin(), patterns.end()) {
  // Holds until some pattern proves able to match across names. The lists below are filled either
  // way, but excludes() reads them only while this is still true.
  by_name_ = true;
  for (const auto& raw : patterns) {
    std::string pattern = prepared_pattern(raw);
    if (pattern.empty()) continue;
    if (pattern == kCheckDiskPatternLower) {
      check_disk_ = true;
    } else if (pattern.find_first_of("*?") != std::string::npos) {
      if (!matches_within_one_piece(pattern)) by_name_ = false;
      // The literal ends are measured from the outermost wildcards: "*.tmp" gives prefix 0 and
      // suffix 5 - 0 - 1 = 4, and "~$*" gives prefix 2 and suffix 0.
      const std::size_t first = pattern.find_first_of("*?");
      const std::size_t last = pattern.find_last_of("*?");
      wildcard_.push_back(Wildcard{pattern, first, pattern.size() - last - 1});
    } else {
      if (pattern.find('/') != std::string::npos) by_name_ = false;
      plain_.push_back(std::move(pattern));
    }
  }
}

bool FileExclusionTest::excludes(std::string_view rel_path) const {
  const auto slash = rel_path.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  const bool ascii = std::all_of(name.begin(), name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // A non-ASCII name needs Unicode lower-casing and the UTF-8 check, which the full test does.
  // Past this line the folder part is no longer looked at: with the pattern "Logs", Logs/x.txt
  // would pass here, so the caller must have dropped the folder itself.
  if (!by_name_ || !ascii || name.empty()) return matches_exclusion(rel_path, patterns_);
  char buffer[256];
  std::string heap;
  char* lower = buffer;
  // Names of up to 256 bytes are lower-cased on the stack, which spares an allocation per file;
  // longer ones use the heap string.
  if (name.size() > sizeof(buffer)) {
    heap.resize(name.size());
    lower = heap.data();
  }
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view lname(lower, name.size());
  // These built-in rules come before the list, as in matches_exclusion, so they hold for an empty
  // list too.
  if (is_working_file_lower(lname) || is_trash_folder(lname)) return true;
  if (check_disk_ && is_check_disk_folder(lname)) return true;
  for (const auto& pattern : plain_)
    if (pattern == lname) return true;
  for (const auto& [pattern, prefix, suffix] : wildcard_) {
    const std::string_view text(pattern);
    // The length check keeps the two ends from sharing bytes: "a*a" has prefix 1 and suffix 1, so
    // the name "a" is turned away although it both starts and ends with "a".
    if (lname.size() < prefix + suffix || !lname.starts_with(text.substr(0, prefix)) ||
        !lname.ends_with(text.substr(text.size() - suffix)))
      continue;
    if (wildcard_match(pattern, lname)) return true;
  }
  return false;
}

bool matches_exclusion(std::string_view rel_path, std::span<const std::string> patterns) {
  // A scan tests every file against the same list: its prepared form is kept per thread and
  // made again only when the list differs from the last one seen.
  struct PreparedList {
    std::vector<std::string> raw;
    std::vector<std::string> prepared;
    std::vector<bool> wildcard;
  };
  thread_local PreparedList cache;
  // Compares the contents, not the address, so a list edited in place is noticed. A thread that
  // alternates between two lists prepares them again at each switch.
  if (!std::equal(patterns.begin(), patterns.end(), cache.raw.begin(), cache.raw.end())) {
    // Built aside and moved in when complete, so an exception halfway leaves the old cache with
    // its three lists still in step.
    PreparedList fresh;
    for (const auto& raw : patterns) {
      std::string pattern = prepared_pattern(raw);
      fresh.raw.push_back(raw);
      fresh.wildcard.push_back(pattern.find_first_of("*?") != std::string::npos);
      fresh.prepared.push_back(std::move(pattern));
    }
    cache = std::move(fresh);
  }
  const TestedPath path = tested_path(rel_path);
  // A destination's lock file and the temporary files of copies in progress are the program's
  // own: never copied or indexed, whatever the list.
  if (!path.components.empty() && is_working_file_lower(path.components.back())) return true;
  // The Trash folders GIO keeps at the top of a volume hold what the user threw away: never
  // copied, mirrored, indexed or listed as the user's data.
  if (std::any_of(path.components.begin(), path.components.end(), is_trash_folder)) return true;
  // Empty patterns stay in the list and are skipped here, which keeps the indexes of prepared and
  // wildcard aligned.
  for (size_t i = 0; i < cache.prepared.size(); ++i) {
    const std::string& pattern = cache.prepared[i];
    if (pattern.empty()) continue;
    if (pattern == kCheckDiskPatternLower) {
      if (std::any_of(path.components.begin(), path.components.end(), is_check_disk_folder))
        return true;
      // The pattern stands for a rule, not a name: a file really called "FOUND.nnn" is not
      // excluded by it.
      continue;
    }
    if (cache.wildcard[i] ? wildcard_excludes(pattern, path) : plain_excludes(pattern, path))
      return true;
  }
  return false;
}

std::string exclusion_lower(std::string_view text) {
  // Pure ASCII text skips ICU; A to Z map to the same letters on both routes.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the user's language; under Turkish rules "I"
  // would become a dotless i and patterns would stop matching.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace kel
