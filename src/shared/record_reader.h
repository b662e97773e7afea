#pragma once
// Strict reading of records from JSON, the same rules for a parsed value (command arguments)
// and for a whole document (files):
//   - a record reads from an object (keyed form) or from an array (positional form, fields in
//     declaration order); any other JSON kind is "invalid type: {found}, expected {record}";
//   - a key may have one alias; a field met twice, under either spelling, is
//     "duplicate field `{key}`"; unknown keys are skipped with their values;
//   - a required field absent from an object is "missing field `{key}`"; a positional array
//     that ends before a required field is "invalid length {n}, expected {record} with {count}
//     elements"; a longer array than the record is refused;
//   - values must match their type exactly ("invalid type: {}, expected {}",
//     "invalid value: {}, expected {}" for integers outside the type's range).
// Reading from text also refuses duplicate keys and anything after the document, and appends
// "{message} at line {l} column {c}" (column = bytes read on that line). Never throws.
//
// A reader is a function `Status(record::Input&, T&)` that starts from a T holding the
// defaults and overwrites what it reads. Example:
//
//   constexpr record::Field kFields[] = {{"source", {}, true}, {"task_index", "taskIndex"}};
//   Status read_request(record::Input& in, Request& r) {
//     return in.read_record({"struct Request", kFields}, [&](record::Input& v, size_t i) {
//       return i == 0 ? record::read(v, r.source) : record::read(v, r.task_index);
//     });
//   }
//   Result<Request> req = record::from_value<Request>(json, read_request);

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/result.h"

namespace kel::record {

struct Field {
  std::string_view key;    // the written spelling; the one error texts name
  std::string_view alias;  // a second accepted spelling; empty when none
  bool required = false;
};

struct Shape {
  std::string_view name;  // the expected text of type and length errors, e.g. "struct BackupPath"
  std::span<const Field> fields;
};

class Input {
 public:
  using ElementReader = std::function<Status(Input&)>;
  // Called once per field found, with the field's index in Shape::fields.
  using FieldReader = std::function<Status(Input&, std::size_t)>;

  virtual ~Input() = default;

  virtual Status read_string(std::string& out) = 0;
  virtual Status read_bool(bool& out) = 0;
  // An integer (no fraction, no exponent) from 0 to `max`; `type` names it in errors ("u32").
  virtual Status read_unsigned(std::uint64_t max, std::string_view type, std::uint64_t& out) = 0;
  virtual Status read_signed(std::int64_t min, std::int64_t max, std::string_view type,
                             std::int64_t& out) = 0;
  // Consumes a null and sets `was_null`; leaves any other value in place for the next read.
  virtual Status take_null(bool& was_null) = 0;
  // An array; `element` is called once per element and must consume it.
  virtual Status read_list(const ElementReader& element) = 0;
  virtual Status read_record(const Shape& shape, const FieldReader& field) = 0;
  // Consumes one value of any kind.
  virtual Status skip() = 0;
};

// Readers of the plain types, with the expected texts of the type errors.
Status read(Input& in, std::string& out);    // "a string"
Status read(Input& in, bool& out);           // "a boolean"
Status read(Input& in, std::uint8_t& out);   // "u8"
Status read(Input& in, std::uint32_t& out);  // "u32"
Status read(Input& in, std::uint64_t& out);  // "u64"
Status read(Input& in, std::int32_t& out);   // "i32"
Status read(Input& in, std::int64_t& out);   // "i64"

// A list whose elements read with `read(Input&, T&)`; "a sequence" when it is not an array.
template <class T>
Status read(Input& in, std::vector<T>& out) {
  out.clear();
  return in.read_list([&out](Input& element) {
    T value{};
    Status s = read(element, value);
    if (s.ok()) out.push_back(std::move(value));
    return s;
  });
}

// A list whose elements read with a record reader.
template <class T, class ElementFn>
Status read_list_of(Input& in, std::vector<T>& out, ElementFn read_element) {
  out.clear();
  return in.read_list([&](Input& element) {
    T value{};
    Status s = read_element(element, value);
    if (s.ok()) out.push_back(std::move(value));
    return s;
  });
}

// A field typed "X or null": null leaves it absent, anything else reads with `read_fn`.
template <class T, class ReadFn>
Status read_nullable(Input& in, std::optional<T>& out, ReadFn read_fn) {
  bool was_null = false;
  if (Status s = in.take_null(was_null); !s.ok()) return s;
  out.reset();
  if (was_null) return ok_status();
  T value{};
  if (Status s = read_fn(in, value); !s.ok()) return s;
  out = std::move(value);
  return ok_status();
}
template <class T>
Status read_nullable(Input& in, std::optional<T>& out) {
  return read_nullable(in, out, [](Input& element, T& value) { return read(element, value); });
}

// Runs `body` over a parsed value. Messages carry no position.
Status read_value(const nlohmann::json& value, const Input::ElementReader& body);
// Runs `body` over a whole document: only white space may follow the value. Messages end with
// " at line {} column {}".
Status read_text(std::string_view text, const Input::ElementReader& body);

template <class T, class ReaderFn>
Result<T> from_value(const nlohmann::json& value, ReaderFn reader, T initial = T{}) {
  Status s = read_value(value, [&](Input& in) { return reader(in, initial); });
  if (!s.ok()) return make_error(s.error());
  return initial;
}

template <class T, class ReaderFn>
Result<T> from_text(std::string_view text, ReaderFn reader, T initial = T{}) {
  Status s = read_text(text, [&](Input& in) { return reader(in, initial); });
  if (!s.ok()) return make_error(s.error());
  return initial;
}

// How a type error names a JSON value: "null", "boolean `true`", "integer `-1`",
// "floating point `2.0`", "string \"a\"", "sequence", "map".
std::string describe_value(const nlohmann::json& value);
// "floating point `{}`" with the shortest text that reads back, always with a decimal point.
std::string describe_float(double value);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

}  // namespace kel::record
