#pragma once
// Writes JSON text with keys in the order they are given: the fixed layouts of the files and
// replies this program writes. Indented output uses two blanks per level, ": " after a key, one
// member or element per line and "[]" / "{}" for empty containers; compact output has no white
// space. Texts are escaped for the quotation mark, the backslash and control characters only,
// so other characters stay as they are. Writing never fails.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kel {

class JsonWriter {
 public:
  explicit JsonWriter(bool indented) : indented_(indented) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The next value belongs to this key; only inside an object.
  void key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool value);
  void number(std::uint64_t value);
  void number(std::int64_t value);
  void null();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  // Forgets the text written so far but not where the writer stands, so a caller that has sent
  // text() on can write the rest, and a long text leaves in pieces.
  void discard_text() { out_.clear(); }

 private:
  void before_value();
  void newline_indent();

  bool indented_;
  std::string out_;
  // One entry per open container: whether it has a member yet.
  std::vector<bool> has_member_;
  bool after_key_ = false;
};

// `text` as a JSON string literal, quotation marks included.
std::string json_quote(std::string_view text);
// The same text appended to `out`.
void append_json_quoted(std::string& out, std::string_view text);

}  // namespace kel
