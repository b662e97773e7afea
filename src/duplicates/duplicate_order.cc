/*
 * Derives the text a duplicate scan sorts by and defines the orders built on it. A name is split
 * at its extension dot; the extension leads to a category, and the stem is reduced to a key that
 * copies of one file tend to share. The comparisons end in a tie-breaker on the path or the name,
 * so that results do not depend on the order in which files were met.
 */
#include "duplicates/duplicate_order.h"

#include <array>
#include <chrono>

#include "shared/local_time.h"

namespace kel::duplicates {
namespace {

// category_index returns positions in this array as plain numbers, so reordering or inserting a
// row means changing that function as well.
constexpr CategoryInfo kCategories[] = {
    {"document", "Document"},
    {"image", "Image"},
    {"multimedia", "Multimedia"},
    {"others", "Others"},
};

constexpr std::string_view kDocument[] = {"pdf", "doc", "docx", "xls", "xlsx",  "ppt",     "pptx",
                                          "txt", "rtf", "csv",  "md",  "json",  "xml",     "html",
                                          "htm", "odt", "ods",  "odp", "pages", "numbers", "key"};
constexpr std::string_view kImage[] = {"jpg",  "jpeg", "png", "gif", "bmp", "webp", "tif", "tiff",
                                       "heic", "heif", "svg", "raw", "psd", "ai",   "eps"};
constexpr std::string_view kMultimedia[] = {"mp3", "wav", "flac", "aac", "m4a", "ogg",
                                            "wma", "mp4", "mov",  "avi", "mkv", "webm",
                                            "m4v", "mpg", "mpeg", "3gp", "flv"};

// Changes ASCII letters only, whatever the locale; bytes of multi-byte UTF-8 characters pass
// through untouched.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view ext) {
  for (auto e : list)
    if (e == ext) return true;
  return false;
}

// The stem and the position of the extension's full stop (npos when none).
std::size_t extension_dot(std::string_view name) {
  // "a.tar.gz" splits at the last dot and gives "gz", ".profile" has no extension, and "name." has
  // an empty one.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
  return dot;
}

}  // namespace

std::span<const CategoryInfo> duplicate_categories() { return kCategories; }

std::size_t category_index(std::string_view extension) {
  if (listed(kDocument, extension)) return 0;
  if (listed(kImage, extension)) return 1;
  if (listed(kMultimedia, extension)) return 2;
  return 3;
}

std::string file_extension(std::string_view name) {
  std::size_t dot = extension_dot(name);
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = ascii_lower(c);
  return ext;
}

bool is_link_extension(std::string_view ext) {
  return ext == "lnk" || ext == "url" || ext == "desktop" || ext == "alias";
}

std::vector<std::string> strip_copy_markers(std::vector<std::string> words) {
  std::vector<std::string> kept;
  kept.reserve(words.size());
  for (auto& w : words) {
    if (w == "copy" || w == "copies" || w == "duplicate" || w == "dupe") continue;
    kept.push_back(std::move(w));
  }
  return kept;
}

// Traced for "Photo 2021 copy 3.jpg": the words are photo, 2021, copy and 3; the marker goes
// first, then 3 and 2021 as trailing numbers, leaving "photo". Bytes outside ASCII separate words,
// so a stem without any ASCII letter or digit falls back to its lowered self.
std::string duplicate_name_key(std::string_view name) {
  std::size_t dot = extension_dot(name);
  std::string lowered(dot == std::string_view::npos ? name : name.substr(0, dot));
  for (char& c : lowered) c = ascii_lower(c);
  std::vector<std::string> words;
  std::string current;
  for (char c : lowered) {
    if (is_ascii_alnum(c)) {
      current.push_back(c);
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  words = strip_copy_markers(std::move(words));
  // At least one word is kept even if it is a number, so "2021.pdf" has the key "2021".
  auto all_digits = [](const std::string& w) {
    for (char c : w)
      if (c < '0' || c > '9') return false;
    return true;
  };
  while (words.size() >= 2 && all_digits(words.back())) words.pop_back();
  if (words.empty()) return lowered;
  std::string key;
  for (const auto& w : words) key += w;
  return key;
}

// Both keys are rebuilt on every comparison, which makes this costly for sorting long lists.
bool candidate_order(const OrderedFile& a, const OrderedFile& b) {
  std::string ka = duplicate_name_key(a.name);
  std::string kb = duplicate_name_key(b.name);
  if (ka != kb) return ka < kb;
  if (a.extension != b.extension) return a.extension < b.extension;
  if (a.modified != b.modified) return a.modified < b.modified;
  return a.rel_path < b.rel_path;
}

// Distinct paths never compare as equal, so the choice of keeper is repeatable.
bool keeper_order(const OrderedFile& a, const OrderedFile& b) {
  if (a.modified != b.modified) return a.modified < b.modified;
  if (a.rel_path.size() != b.rel_path.size()) return a.rel_path.size() < b.rel_path.size();
  return a.rel_path < b.rel_path;
}

// A group without items counts as having an empty name, which puts it before named groups of its
// size.
bool duplicate_group_order(const DuplicateGroup& a, const DuplicateGroup& b) {
  if (a.size != b.size) return a.size > b.size;
  std::string_view na = a.items.empty() ? std::string_view() : a.items.front().name;
  std::string_view nb = b.items.empty() ? std::string_view() : b.items.front().name;
  return na < nb;
}

std::string modified_label(std::int64_t modified_minute) {
  using namespace std::chrono;
  // The system clock counts nanoseconds; a minute past its range (year 2262) cannot be shown.
  constexpr std::int64_t kLastMinute =
      duration_cast<minutes>(system_clock::duration::max()).count();
  // Checked before the conversion below, which would overflow for larger values.
  if (modified_minute <= 0 || modified_minute > kLastMinute) return "Unknown";
  return format_local_time(system_clock::time_point(minutes(modified_minute)), "%Y-%m-%d");
}

}  // namespace kel::duplicates
