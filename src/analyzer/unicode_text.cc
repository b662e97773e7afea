/*
 * Lower-cases and trims UTF-8 text with ICU. lower_case_text handles pure ASCII by itself and
 * sends other text through lower_case_utf16 and back to UTF-8. The UTF-8 conversions run twice,
 * first without a buffer to learn the length, then into one of that size.
 */
#include "analyzer/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace kel::analyzer {

std::u16string lower_case_utf16(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16_length = 0;
  const int32_t length = static_cast<int32_t>(text.size());
  u_strFromUTF8WithSub(nullptr, 0, &utf16_length, text.data(), length, 0xFFFD, nullptr, &status);
  // The measuring call leaves a buffer overflow in status, and ICU functions do nothing when
  // handed a failed status, so it must be reset before the next call.
  status = U_ZERO_ERROR;
  std::u16string utf16(static_cast<size_t>(utf16_length), u'\0');
  u_strFromUTF8WithSub(utf16.data(), utf16_length, nullptr, text.data(), length, 0xFFFD, nullptr,
                       &status);
  // Whole text at once: a final sigma depends on its neighbours.
  std::u16string lower(utf16.size() + 8, u'\0');
  status = U_ZERO_ERROR;
  int32_t lower_length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()),
                                      utf16.data(), utf16_length, "", &status);
  // Ten units of input get 18 of room. When the result needs more, ICU returns the full length and
  // the second call gets exactly that; a missing terminator is only a warning.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lower.assign(static_cast<size_t>(lower_length), u'\0');
    status = U_ZERO_ERROR;
    lower_length = u_strToLower(lower.data(), lower_length, utf16.data(), utf16_length, "", &status);
  }
  // On failure the text comes back converted but not lower-cased.
  if (U_FAILURE(status)) return utf16;
  lower.resize(static_cast<size_t>(lower_length));
  return lower;
}

std::string lower_case_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool ascii = true;
  for (char ch : text) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii) {
    for (char ch : text) out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch);
    return out;
  }
  const std::u16string lower = lower_case_utf16(text);
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = 0;
  u_strToUTF8(nullptr, 0, &n, lower.data(), static_cast<int32_t>(lower.size()), &status);
  out.assign(static_cast<size_t>(n), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), n, nullptr, lower.data(), static_cast<int32_t>(lower.size()), &status);
  return out;
}

// The result is a view into the storage of text. An ill-formed byte ends the trimming on its side
// and stays. For white space alone begin reaches end, and the view is empty.
std::string_view trim_unicode_white(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t begin = 0, end = static_cast<int32_t>(text.size());
  while (begin < end) {
    int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(s, next, end, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  while (end > begin) {
    int32_t prev = end;
    UChar32 c = 0;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace kel::analyzer
