#include "index_store/search_key.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kel::index_store {
namespace {

// The folding table works on lower-case forms only; lower-casing runs first.
char32_t fold_letter(char32_t c) {
  switch (c) {
    case 0x00E0: case 0x00E1: case 0x00E2: case 0x00E3: case 0x0103:
    case 0x1EA1: case 0x1EA3: case 0x1EA5: case 0x1EA7: case 0x1EA9: case 0x1EAB: case 0x1EAD:
    case 0x1EAF: case 0x1EB1: case 0x1EB3: case 0x1EB5: case 0x1EB7:
      return U'a';
    case 0x00E8: case 0x00E9: case 0x00EA:
    case 0x1EB9: case 0x1EBB: case 0x1EBD: case 0x1EBF: case 0x1EC1: case 0x1EC3: case 0x1EC5:
    case 0x1EC7:
      return U'e';
    case 0x00EC: case 0x00ED: case 0x0129: case 0x1EC9: case 0x1ECB:
      return U'i';
    case 0x00F2: case 0x00F3: case 0x00F4: case 0x00F5: case 0x01A1:
    case 0x1ECD: case 0x1ECF: case 0x1ED1: case 0x1ED3: case 0x1ED5: case 0x1ED7: case 0x1ED9:
    case 0x1EDB: case 0x1EDD: case 0x1EDF: case 0x1EE1: case 0x1EE3:
      return U'o';
    case 0x00F9: case 0x00FA: case 0x0169: case 0x01B0:
    case 0x1EE5: case 0x1EE7: case 0x1EE9: case 0x1EEB: case 0x1EED: case 0x1EEF: case 0x1EF1:
      return U'u';
    case 0x00FD: case 0x1EF3: case 0x1EF5: case 0x1EF7: case 0x1EF9:
      return U'y';
    case 0x0111:
      return U'd';
    default:
      return c;
  }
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
