// The record reader over a value nlohmann::json has parsed already (command arguments).

#include <nlohmann/json.hpp>
#include <vector>

#include "shared/record_input_common.h"
#include "shared/record_reader.h"

namespace kel::record {
namespace {

// Applies the record rules to a tree that is already parsed, so there are no syntax errors,
// positions or depth count. Each reader stands for one value and has no cursor: lists and records
// make a short-lived reader per child and pass it to the callback. The tree is only referenced and
// must outlive the reader. read_value wraps the root and returns the body's status unchanged.
class ValueInput final : public Input {
 public:
  explicit ValueInput(const nlohmann::json& v) : v_(v) {}

  Status read_string(std::string& out) override {
    if (!v_.is_string()) return make_error(invalid_type(describe_value(v_), "a string"));
    out = v_.get_ref<const std::string&>();
    return ok_status();
  }

  Status read_bool(bool& out) override {
    if (!v_.is_boolean()) return make_error(invalid_type(describe_value(v_), "a boolean"));
    out = v_.get<bool>();
    return ok_status();
  }

  Status read_unsigned(std::uint64_t max, std::string_view type, std::uint64_t& out) override {
    // The library stores integers as signed or unsigned depending on how the value was made, so a
    // non-negative signed 5 must be accepted too.
    if (v_.is_number_unsigned() || (v_.is_number_integer() && v_.get<std::int64_t>() >= 0)) {
      std::uint64_t u = v_.get<std::uint64_t>();
      if (u > max) return make_error(invalid_value(describe_unsigned(u), type));
      out = u;
      return ok_status();
    }
    if (v_.is_number_integer()) {
      return make_error(invalid_value(describe_signed(v_.get<std::int64_t>()), type));
    }
    return make_error(invalid_type(describe_value(v_), type));
  }

  Status read_signed(std::int64_t min, std::int64_t max, std::string_view type,
                     std::int64_t& out) override {
    // Tested first, because is_number_integer is also true for unsigned values, and 2^64 - 1 read
    // as int64 would turn into -1.
    if (v_.is_number_unsigned()) {
      std::uint64_t u = v_.get<std::uint64_t>();
      if (max < 0 || u > static_cast<std::uint64_t>(max)) {
        return make_error(invalid_value(describe_unsigned(u), type));
      }
      out = static_cast<std::int64_t>(u);
      return ok_status();
    }
    if (v_.is_number_integer()) {
      std::int64_t i = v_.get<std::int64_t>();
      if (i < min || i > max) return make_error(invalid_value(describe_signed(i), type));
      out = i;
      return ok_status();
    }
    return make_error(invalid_type(describe_value(v_), type));
  }

  // Nothing has to be consumed: a value that is not null is still there for the next read.
  Status take_null(bool& was_null) override {
    was_null = v_.is_null();
    return ok_status();
  }

  Status read_list(const ElementReader& element) override {
    if (!v_.is_array()) return make_error(invalid_type(describe_value(v_), "a sequence"));
    for (const auto& item : v_) {
      ValueInput in(item);
      if (Status s = element(in); !s.ok()) return s;
    }
    return ok_status();
  }

  Status read_record(const Shape& shape, const FieldReader& field) override {
    std::vector<bool> seen(shape.fields.size(), false);
    if (v_.is_object()) {
      // Visits the object in the library's key order, not the order of the fields, which decides
      // the error reported when several fields are bad.
      for (auto it = v_.begin(); it != v_.end(); ++it) {
        int idx = find_field(shape, it.key());
        if (idx < 0) continue;
        // An object holds each key once, so this catches a field given under both its key and its
        // alias.
        if (seen[idx]) return make_error(duplicate_field(shape.fields[idx].key));
        seen[idx] = true;
        ValueInput in(it.value());
        if (Status s = field(in, static_cast<std::size_t>(idx)); !s.ok()) return s;
      }
      return first_missing_required(shape, seen);
    }
    if (v_.is_array()) {
      std::size_t n = v_.size();
      for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (i >= n) {
          if (shape.fields[i].required) {
            return make_error(invalid_length(i, element_count_text(shape)));
          }
          continue;
        }
        ValueInput in(v_[i]);
        if (Status s = field(in, i); !s.ok()) return s;
      }
      // Checked after the fields are read, so a bad field is reported before the excess length.
      // Three elements for two fields give length 3.
      if (n > shape.fields.size()) {
        return make_error(invalid_length(n, "fewer elements in array"));
      }
      return ok_status();
    }
    return make_error(invalid_type(describe_value(v_), shape.name));
  }

  // Leaving this value alone is enough, since the parent moves on by itself.
  Status skip() override { return ok_status(); }

 private:
  const nlohmann::json& v_;
};

}  // namespace

Status read_value(const nlohmann::json& value, const Input::ElementReader& body) {
  ValueInput in(value);
  return body(in);
}

}  // namespace kel::record
