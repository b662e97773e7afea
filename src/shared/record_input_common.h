#pragma once
// What the two record inputs (a parsed value, JSON text) share: how values are named in errors
// and how a record's fields are looked up. Only for the record reader's own files.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/record_reader.h"

namespace kel::record {

// "string \"a\\tb\"": quoted, with quotation marks, backslashes and control characters escaped.
std::string describe_string(std::string_view text);
std::string describe_unsigned(std::uint64_t v);  // "integer `{}`"
std::string describe_signed(std::int64_t v);     // "integer `{}`"
// "{record} with {n} elements", for length errors.
std::string element_count_text(const Shape& shape);
// The index of the field spelled `key` (or its alias), -1 when the record has none.
int find_field(const Shape& shape, std::string_view key);
// "missing field `{key}`" for the first required field not `seen`, else ok.
Status first_missing_required(const Shape& shape, const std::vector<bool>& seen);

}  // namespace kel::record
