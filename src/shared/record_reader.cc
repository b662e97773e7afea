/*
 * Holds the parts of record reading that do not depend on the kind of input: the wording of
 * errors, the lookup of fields in a shape, and the read() overloads for plain types. The describe
 * functions name the value that was found, and invalid_type and its neighbours set that name into
 * a full message. The read() overloads pass the limits of the target type to the Input, which does
 * the actual reading, and narrow the result afterwards.
 */
#include "shared/record_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "shared/record_input_common.h"

namespace kel::record {
namespace {

// How a text appears in a type error: quoted, with quotation marks, backslashes and control
// characters escaped ("string \"a\\tb\"").
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Taken as unsigned so that bytes from 0x80 up are copied by the last branch and UTF-8 text
    // stays whole; as negative values they would pass the test for control characters.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string describe_string(std::string_view text) { return "string " + debug_quote(text); }

std::string describe_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_signed(std::int64_t v) { return fmt::format("integer `{}`", v); }

std::string element_count_text(const Shape& shape) {
  return fmt::format("{} with {} elements", shape.name, shape.fields.size());
}

int find_field(const Shape& shape, std::string_view key) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    const Field& f = shape.fields[i];
    // The test for an empty alias matters: without it an empty key in the input would match the
    // first field that has no alias.
    if (f.key == key || (!f.alias.empty() && f.alias == key)) return static_cast<int>(i);
  }
  return -1;
}

Status first_missing_required(const Shape& shape, const std::vector<bool>& seen) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    // Needs one entry in `seen` for each field of the shape. With several fields missing, the
    // first in table order is named.
    if (shape.fields[i].required && !seen[i]) return make_error(missing_field(shape.fields[i].key));
  }
  return ok_status();
}

std::string describe_float(double value) {
  // Infinities and NaN have no exponent part, which the code below relies on, so they are answered
  // here.
  if (!std::isfinite(value)) {
    if (std::isnan(value)) return "floating point `NaN`";
    return value > 0 ? "floating point `inf`" : "floating point `-inf`";
  }
  // The shortest digits that read back, written out without an exponent and padded with
  // zeros: 2^64 shows as 18446744073709552000.0, not with all its exact digits.
  char buf[64];
  // The shortest scientific form of a double takes at most 24 characters, as in
  // -1.7976931348623157e+308, so the buffer is large enough and the result needs no check.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string text;
  if (!sci.empty() && sci.front() == '-') {
    text.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  auto n = static_cast<int>(digits.size());
  // No digits remain after the point. For 2^64 the form is 1.8446744073709552e+19: 17 digits and
  // exponent 19 give 19 - 16 = 3 zeros, then ".0". Zero has one digit and exponent 0 and becomes
  // 0.0.
  if (exponent >= n - 1) {
    text += digits + std::string(static_cast<std::size_t>(exponent - (n - 1)), '0') + ".0";
  } else if (exponent < 0) {
    // 0.00025 is 2.5e-04: digits "25" and exponent -4 give three zeros after the point, then the
    // digits.
    text += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    // The point falls among the digits: 12.5 is 1.25e+01, so "125" is split after two digits.
    text += digits.substr(0, static_cast<std::size_t>(exponent) + 1) + "." +
            digits.substr(static_cast<std::size_t>(exponent) + 1);
  }
  return "floating point `" + text + "`";
}

std::string describe_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // Kept apart from signed integers so that values above the signed 64-bit maximum are shown
    // correctly.
    case nlohmann::json::value_t::number_unsigned:
      return describe_unsigned(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return describe_signed(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return describe_float(value.get<double>());
    case nlohmann::json::value_t::string:
      return describe_string(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

Status read(Input& in, std::string& out) { return in.read_string(out); }
Status read(Input& in, bool& out) { return in.read_bool(out); }

namespace {
// The upper limit goes along with the call, 255 for a std::uint8_t, so the cast after a successful
// read loses nothing. On failure `out` keeps its old value.
template <class T>
Status read_unsigned_as(Input& in, T& out, std::string_view type) {
  std::uint64_t v = 0;
  Status s = in.read_unsigned(std::numeric_limits<T>::max(), type, v);
  if (s.ok()) out = static_cast<T>(v);
  return s;
}
// As above, but with both limits, since a signed value can also be too small.
template <class T>
Status read_signed_as(Input& in, T& out, std::string_view type) {
  std::int64_t v = 0;
  Status s = in.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), type, v);
  if (s.ok()) out = static_cast<T>(v);
  return s;
}
}  // namespace

Status read(Input& in, std::uint8_t& out) { return read_unsigned_as(in, out, "u8"); }
Status read(Input& in, std::uint32_t& out) { return read_unsigned_as(in, out, "u32"); }
Status read(Input& in, std::uint64_t& out) { return read_unsigned_as(in, out, "u64"); }
Status read(Input& in, std::int32_t& out) { return read_signed_as(in, out, "i32"); }
Status read(Input& in, std::int64_t& out) { return read_signed_as(in, out, "i64"); }

}  // namespace kel::record
