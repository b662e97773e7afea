/*
 * Builds JSON text piece by piece in one string, with commas and optional indentation put in by
 * the writer. has_member_ holds one flag per open object or array, telling whether it has a member
 * yet, and after_key_ marks that a key waits for its value. Keys and values pass through
 * before_value() first, which reads both. The caller must call key() before a value in an object
 * and close what it opened in the right order; nothing here checks that.
 */
#include "shared/json_writer.h"

namespace kel {

void append_json_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Runs that need no escape are appended whole: long replies are mostly such runs.
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays as it is and is not validated.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain_from, i - plain_from));
    plain_from = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(plain_from));
  out.push_back('"');
}

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_quoted(out, text);
  return out;
}

void JsonWriter::newline_indent() {
  out_.push_back('\n');
  // Two spaces per open container, so callers must push or pop has_member_ before calling this.
  out_.append(2 * has_member_.size(), ' ');
}

// In {"a":1,"b":2} the key "a" sets the flag, the value 1 only clears after_key_, and the key "b"
// then gets the comma.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_member_.empty()) return;
  if (has_member_.back()) out_.push_back(',');
  has_member_.back() = true;
  if (indented_) newline_indent();
}

void JsonWriter::key(std::string_view name) {
  before_value();
  out_ += json_quote(name);
  out_ += indented_ ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  has_member_.push_back(false);
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  has_member_.push_back(false);
}

void JsonWriter::end_object() {
  bool had = has_member_.back();
  has_member_.pop_back();
  // The level is popped first, so the brace lines up with the line that opened it; an empty object
  // stays "{}".
  if (had && indented_) newline_indent();
  out_.push_back('}');
}

void JsonWriter::end_array() {
  bool had = has_member_.back();
  has_member_.pop_back();
  if (had && indented_) newline_indent();
  out_.push_back(']');
}

void JsonWriter::string(std::string_view text) {
  before_value();
  // Most texts need no escape: append them as they are.
  bool plain = true;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (!plain) {
    out_ += json_quote(text);
    return;
  }
  out_.push_back('"');
  out_.append(text);
  out_.push_back('"');
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::number(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void JsonWriter::number(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

}  // namespace kel
