#include "index_store/search_key.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <initializer_list>
#include <unordered_map>

namespace kel::index_store {
namespace {

// The folding table, lower-case forms only (lower-casing runs first), as plain letter and the
// characters written as it.
struct FoldRow {
  char plain;
  std::initializer_list<char32_t> from;
};
const FoldRow kFoldTable[] = {
    {'a',
     {0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x0103, 0x1EA1, 0x1EA3, 0x1EA5, 0x1EA7, 0x1EA9, 0x1EAB,
      0x1EAD, 0x1EAF, 0x1EB1, 0x1EB3, 0x1EB5, 0x1EB7}},
    {'e', {0x00E8, 0x00E9, 0x00EA, 0x1EB9, 0x1EBB, 0x1EBD, 0x1EBF, 0x1EC1, 0x1EC3, 0x1EC5, 0x1EC7}},
    {'i', {0x00EC, 0x00ED, 0x0129, 0x1EC9, 0x1ECB}},
    {'o',
     {0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x01A1, 0x1ECD, 0x1ECF, 0x1ED1, 0x1ED3, 0x1ED5, 0x1ED7,
      0x1ED9, 0x1EDB, 0x1EDD, 0x1EDF, 0x1EE1, 0x1EE3}},
    {'u', {0x00F9, 0x00FA, 0x0169, 0x01B0, 0x1EE5, 0x1EE7, 0x1EE9, 0x1EEB, 0x1EED, 0x1EEF, 0x1EF1}},
    {'y', {0x00FD, 0x1EF3, 0x1EF5, 0x1EF7, 0x1EF9}},
    {'d', {0x0111}},
};

// Code point -> plain letter, built once from the table above.
const std::unordered_map<char32_t, char>& fold_map() {
  static const std::unordered_map<char32_t, char> map = [] {
    std::unordered_map<char32_t, char> m;
    for (const auto& row : kFoldTable)
      for (char32_t c : row.from) m.emplace(c, row.plain);
    return m;
  }();
  return map;
}

char32_t fold_letter(char32_t c) {
  const auto& map = fold_map();
  auto it = map.find(c);
  return it == map.end() ? c : static_cast<char32_t>(it->second);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Calls `sink` with each character of the full lower-case mapping of `text`. Characters whose
// lower case is themselves or a single code point take the fast path; the few with a multi-char
// mapping (İ) go through ICU's string mapping.
template <class Sink>
void for_each_lower(std::string_view text, Sink&& sink) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    if (s[i] < 0x80) {
      c = s[i++];
      sink(static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      continue;
    }
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      sink(U'\uFFFD');
      continue;
    }
    if (c == 0x0130) {  // İ: the only code point whose full lower case is two characters
      icu::UnicodeString u(c);
      u.toLower(icu::Locale::getRoot());
      for (int32_t k = 0; k < u.length();) {
        UChar32 lc = u.char32At(k);
        sink(static_cast<char32_t>(lc));
        k += U16_LENGTH(lc);
      }
      continue;
    }
    sink(static_cast<char32_t>(u_tolower(c)));
  }
}

}  // namespace

std::string normalize_search_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_lower(text, [&](char32_t c) {
    if (c == U'\\') {
      out.push_back('/');
    } else if (c >= 0x0300 && c <= 0x036F) {
      // combining marks are dropped so decomposed and precomposed spellings meet
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      append_utf8(out, fold_letter(c));
    }
  });
  return out;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_lower(text, [&](char32_t c) { append_utf8(out, c); });
  return out;
}

std::string escape_like_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string parent_rel_path(std::string_view rel_path) {
  auto pos = rel_path.rfind('/');
  return pos == std::string_view::npos ? std::string() : std::string(rel_path.substr(0, pos));
}

std::string_view rel_path_name(std::string_view rel_path) {
  auto pos = rel_path.rfind('/');
  return pos == std::string_view::npos ? rel_path : rel_path.substr(pos + 1);
}

std::string name_extension(std::string_view name) {
  auto pos = name.rfind('.');
  if (pos == std::string_view::npos || pos == 0) return {};
  std::string ext(name.substr(pos + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return ext;
}

}  // namespace kel::index_store
