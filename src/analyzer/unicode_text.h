#pragma once
// Unicode helpers of the analyzer's texts (names and queries, UTF-8; ill-formed bytes read as
// U+FFFD).

#include <string>
#include <string_view>

namespace kel::analyzer {

// Full Unicode lower-casing (one letter may become several).
std::string lower_case_text(std::string_view text);
std::u16string lower_case_utf16(std::string_view text);

// `text` without Unicode white space (White_Space property) at either end.
std::string_view trim_unicode_white(std::string_view text);

}  // namespace kel::analyzer
