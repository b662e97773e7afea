// The record reader over JSON text (files), read as it is parsed so that repeated keys and
// positions stay visible.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "shared/record_input_common.h"
#include "shared/record_reader.h"
#include "shared/utf8.h"

namespace kel::record {
namespace {

// Reads records straight from JSON text with a single forward cursor, building no tree, so a
// repeated key or a bad byte is met where it stands. read_text makes one reader, runs the caller's
// body over it, then checks that nothing but white space is left and appends line and column to a
// failure. Typed reads skip white space, look at one byte to choose a branch, and either consume
// the value or name what they found instead. Lists and records hand control back to callbacks,
// which must consume exactly one value each. The cursor, the remaining depth and the first error
// position are shared by them all.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
// Raised when a finished string is not valid UTF-8, not while an escape is decoded.
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
// Covers both halves: a low surrogate that comes first, and a high one whose next escape is not a
// low one.
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

// Containers nest at most this deep (counting the one that fails).
constexpr int kMaxDepth = 128;

// A parsed number, where `kind` tells which one of the three values is set. kSigned holds negative
// integers only: zero and above are kUnsigned, while "-0" and integers that fit neither form
// become kFloat.
struct Number {
  enum Kind { kUnsigned, kSigned, kFloat } kind = kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::kUnsigned:
      return describe_unsigned(n.u);
    case Number::kSigned:
      return describe_signed(n.i);
    case Number::kFloat:
      return describe_float(n.f);
  }
  return {};
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Encodes one code point in one to four bytes, six bits per continuation byte. 0xE9 gives 0xC3
// 0xA9: 0xE9 >> 6 is 3, and the low six bits are 0x29. The caller has ruled out surrogates, which
// the three-byte branch would encode like any other value.
void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Returns -1 for a byte that is no hex digit, so decode_hex can finish its four bytes before it
// reports.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One reader serves the whole document: nested values get the same object, passed on as `*this`,
// so a callback that leaves its value unread puts the enclosing container's next step on the wrong
// byte. The text is only viewed and must outlive the reader.
class TextInput final : public Input {
 public:
  explicit TextInput(std::string_view text) : t_(text) {}

  // After the document: only white space may follow.
  Status finish() {
    if (skip_ws() >= 0) return peek_error(kTrailingCharacters);
    return ok_status();
  }

  // The message with its position appended.
  std::string positioned(const std::string& message) const {
    std::size_t index = err_pos_.value_or(pos_);
    std::size_t line_start = 0;
    std::size_t line = 1;
    for (std::size_t k = 0; k < index && k < t_.size(); ++k) {
      if (t_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    return fmt::format("{} at line {} column {}", message, line, index - line_start);
  }

  // Goes through `fix` because a type error carries no position; a syntax error from parse_string
  // has its own, which stays.
  Status read_string(std::string& out) override {
    int c = skip_ws();
    if (c < 0) return peek_error(kEofValue);
    Status s;
    if (c == '"') {
      ++pos_;
      s = parse_string(out);
    } else {
      s = invalid_type_here("a string");
    }
    return fix(std::move(s));
  }

  Status read_bool(bool& out) override {
    int c = skip_ws();
    if (c < 0) return peek_error(kEofValue);
    Status s;
    if (c == 't') {
      ++pos_;
      s = parse_ident("rue");
      // Written only after the whole word matched, so a failed read leaves the caller's default.
      if (s.ok()) out = true;
    } else if (c == 'f') {
      ++pos_;
      s = parse_ident("alse");
      if (s.ok()) out = false;
    } else {
      s = invalid_type_here("a boolean");
    }
    return fix(std::move(s));
  }

  // A fraction, an exponent or "-0" is a type error, while an integer outside the range is a value
  // error. With a `max` of 255, `256` and `-1` are invalid values and `2.0` is an invalid type.
  Status read_unsigned(std::uint64_t max, std::string_view type, std::uint64_t& out) override {
    Number n;
    bool is_number = false;
    if (Status s = read_number(type, n, is_number); !s.ok() || !is_number) return s;
    Status s;
    if (n.kind == Number::kUnsigned && n.u <= max) {
      out = n.u;
    } else if (n.kind == Number::kFloat) {
      s = make_error(invalid_type(describe_number(n), type));
    } else {
      s = make_error(invalid_value(describe_number(n), type));
    }
    return fix(std::move(s));
  }

  Status read_signed(std::int64_t min, std::int64_t max, std::string_view type,
                     std::int64_t& out) override {
    Number n;
    bool is_number = false;
    if (Status s = read_number(type, n, is_number); !s.ok() || !is_number) return s;
    Status s;
    if (n.kind == Number::kFloat) {
      s = make_error(invalid_type(describe_number(n), type));
    } else if (n.kind == Number::kUnsigned) {
      // `max` is checked for its sign first, because a negative one cast to unsigned would turn
      // into a huge limit and let everything through.
      if (max >= 0 && n.u <= static_cast<std::uint64_t>(max)) {
        out = static_cast<std::int64_t>(n.u);
      } else {
        s = make_error(invalid_value(describe_number(n), type));
      }
    } else if (n.i >= min && n.i <= max) {
      out = n.i;
    } else {
      s = make_error(invalid_value(describe_number(n), type));
    }
    return fix(std::move(s));
  }

  // Consumes nothing but white space when the value is not null. At the end of the text it also
  // succeeds with false, and leaves the error to the read that follows.
  Status take_null(bool& was_null) override {
    was_null = false;
    if (skip_ws() == 'n') {
      ++pos_;
      if (Status s = parse_ident("ull"); !s.ok()) return s;
      was_null = true;
    }
    return ok_status();
  }

  // Alternates has_next_element, which handles commas, with the callback, which handles values.
  // The closing bracket is left for end_list.
  Status read_list(const ElementReader& element) override {
    int c = skip_ws();
    if (c < 0) return peek_error(kEofValue);
    if (c != '[') return fix(invalid_type_here("a sequence"));
    if (Status s = enter(); !s.ok()) return s;
    Status ret;
    bool first = true;
    while (true) {
      bool more = false;
      ret = has_next_element(first, more);
      if (!ret.ok() || !more) break;
      ret = element(*this);
      if (!ret.ok()) break;
    }
    // Given back on failure as well as success, so the count matches the containers still open.
    ++depth_left_;
    // end_list runs even when the body failed; its error is then dropped, but the cursor may have
    // moved over the bracket. An error that has no position yet takes the place after that move.
    return fix(combine(std::move(ret), end_list()));
  }

  // The opening byte selects the form. Errors about the record as a whole get their position after
  // the closing byte was consumed: `{}` without a required field is reported at column 2.
  Status read_record(const Shape& shape, const FieldReader& field) override {
    int c = skip_ws();
    if (c < 0) return peek_error(kEofValue);
    if (c == '[') {
      if (Status s = enter(); !s.ok()) return s;
      Status ret = read_positional(shape, field);
      ++depth_left_;
      return fix(combine(std::move(ret), end_list()));
    }
    if (c == '{') {
      if (Status s = enter(); !s.ok()) return s;
      Status ret = read_keyed(shape, field);
      ++depth_left_;
      return fix(combine(std::move(ret), end_object()));
    }
    return fix(invalid_type_here(shape.name));
  }

  Status skip() override;

 private:
  // An error raised at a container's end counts only when the container's body succeeded.
  struct Pending {
    // Null means the container closed properly.
    const char* message = nullptr;
    std::size_t pos = 0;
  };

  // The cast keeps bytes from 0x80 up positive; as plain signed char they could be negative and
  // look like the -1 that marks the end.
  int peek() const { return pos_ < t_.size() ? static_cast<unsigned char>(t_[pos_]) : -1; }

  // Skips the four white space bytes JSON allows and returns the next byte unconsumed, or -1 at
  // the end.
  int skip_ws() {
    while (pos_ < t_.size()) {
      char c = t_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++pos_;
    }
    return peek();
  }

  // The first position recorded wins and is never cleared, so outer levels that pass an error
  // through cannot move it.
  Status error_at(std::size_t index, std::string message) {
    if (!err_pos_) err_pos_ = index;
    return make_error(std::move(message));
  }
  // At the current position (after what was consumed).
  Status error(std::string message) { return error_at(pos_, std::move(message)); }
  // Counting the byte just looked at.
  Status peek_error(std::string message) {
    // Clamped to the text's size, so an error at the end does not count a byte that is not there.
    return error_at(std::min(pos_ + 1, t_.size()), std::move(message));
  }
  // Captures the position now but records nothing, since the body's own error may take precedence.
  Pending pending_peek(const char* message) const {
    return Pending{message, std::min(pos_ + 1, t_.size())};
  }
  // Gives an error that has no position yet the current one.
  Status fix(Status s) {
    // For errors built with plain make_error, including those a callback raises itself. Called
    // after the value was read, it points just behind the value.
    if (!s.ok() && !err_pos_) err_pos_ = pos_;
    return s;
  }
  // Only here does a pending end error become real, and only after a successful body.
  Status combine(Status body, Pending end) {
    if (!body.ok()) return body;
    if (end.message != nullptr) return error_at(end.pos, end.message);
    return body;
  }

  // Expects the cursor on the opening bracket and consumes it. With a limit of 128, 127 containers
  // may be open and the next one fails. The failing branch restores the count itself, because its
  // caller returns before doing so.
  Status enter() {
    if (--depth_left_ == 0) {
      ++depth_left_;
      return peek_error(kRecursionLimit);
    }
    ++pos_;
    return ok_status();
  }

  // Matches the rest of a word whose first letter the caller has consumed. It does not look past
  // the word: in `truex` the `x` is left for the enclosing container or `finish` to refuse.
  Status parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (pos_ >= t_.size()) return error(kEofValue);
      if (t_[pos_++] != expected) return error(kExpectedIdent);
    }
    return ok_status();
  }

  // Sets `is_number` only on success; any other kind of value comes back as the type error naming
  // `type`.
  Status read_number(std::string_view type, Number& n, bool& is_number) {
    int c = skip_ws();
    if (c < 0) return peek_error(kEofValue);
    if (c == '-') {
      ++pos_;
      if (Status s = parse_number(false, n); !s.ok()) return s;
    } else if (is_digit(c)) {
      if (Status s = parse_number(true, n); !s.ok()) return s;
    } else {
      return fix(invalid_type_here(type));
    }
    is_number = true;
    return ok_status();
  }

  // After an optional '-' (already consumed when `positive` is false).
  Status parse_number(bool positive, Number& n) {
    // Steps back over the sign so that the text given to strtod includes it.
    std::size_t start = positive ? pos_ : pos_ - 1;
    if (pos_ >= t_.size()) return error(kEofValue);
    char first = t_[pos_++];
    bool overflow = false;
    std::uint64_t significand = 0;
    if (first == '0') {
      // A leading zero must stand alone, so `01` is refused while `0`, `0.5` and `0e1` go on.
      if (is_digit(peek())) return peek_error(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<std::uint64_t>(first - '0');
      while (is_digit(peek())) {
        auto digit = static_cast<std::uint64_t>(t_[pos_] - '0');
        // Tests before multiplying, as the product could wrap. At 1844674407370955161 a next digit
        // of 5 still fits 64 bits, a 6 does not. After an overflow the digits are still consumed,
        // but no longer added.
        if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        if (!overflow) significand = significand * 10 + digit;
        ++pos_;
      }
    } else {
      return error(kInvalidNumber);
    }
    // An integer too large for 64 bits is kept as a floating point number, so integer reads refuse
    // it as a type error.
    bool is_float = overflow;
    if (peek() == '.') {
      ++pos_;
      // The point needs a digit after it: `1.` at the end is an end-of-text error, `1.x` an
      // invalid number.
      if (!is_digit(peek())) return peek_error(peek() < 0 ? kEofValue : kInvalidNumber);
      while (is_digit(peek())) ++pos_;
      is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (pos_ >= t_.size()) return error(kEofValue);
      if (!is_digit(static_cast<unsigned char>(t_[pos_++]))) return error(kInvalidNumber);
      while (is_digit(peek())) ++pos_;
      is_float = true;
    }
    if (!is_float) {
      if (positive) {
        n.kind = Number::kUnsigned;
        n.u = significand;
      } else if (significand == 0 ||
                 significand >
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        // "-0" and integers below the signed range read as floating point numbers.
        n.kind = Number::kFloat;
        n.f = -static_cast<double>(significand);
      } else {
        n.kind = Number::kSigned;
        // Negates in unsigned arithmetic, where wrapping is defined. A significand of 2^63 thus
        // becomes the smallest int64, which has no positive counterpart to negate.
        n.i = static_cast<std::int64_t>(0 - significand);
      }
      return ok_status();
    }
    // strtod needs a terminated string, and the view into the document has no terminator at this
    // point.
    std::string digits(t_.substr(start, pos_ - start));
    double f = std::strtod(digits.c_str(), nullptr);
    // A magnitude too large, such as `1e400`, is refused; one too small is not infinite and
    // passes.
    if (std::isinf(f)) return error(kNumberOutOfRange);
    n.kind = Number::kFloat;
    n.f = f;
    return ok_status();
  }

  Status decode_hex(std::uint32_t& out) {
    // The subtraction cannot wrap, since the cursor never passes the end of the text.
    if (t_.size() - pos_ < 4) {
      pos_ = t_.size();
      return error(kEofString);
    }
    std::uint32_t v = 0;
    bool bad = false;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(t_[pos_ + k]);
      if (h < 0) bad = true;
      v = v * 16 + static_cast<std::uint32_t>(std::max(h, 0));
    }
    pos_ += 4;
    if (bad) return error(kInvalidEscape);
    out = v;
    return ok_status();
  }

  Status parse_unicode_escape(std::string& out) {
    std::uint32_t n = 0;
    if (Status s = decode_hex(n); !s.ok()) return s;
    if (n >= 0xDC00 && n <= 0xDFFF) return error(kLoneSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(n, out);
      return ok_status();
    }
    for (char expected : {'\\', 'u'}) {
      if (pos_ >= t_.size()) return error(kEofString);
      if (t_[pos_++] != expected) return error(kEndOfHexEscape);
    }
    std::uint32_t n2 = 0;
    if (Status s = decode_hex(n2); !s.ok()) return s;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error(kLoneSurrogate);
    // Each half gives ten bits above 0x10000. D83D and DE00 give 0x3D << 10 = 0xF400, plus 0x200
    // and 0x10000: code point 0x1F600.
    append_utf8((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000, out);
    return ok_status();
  }

  // After the opening quotation mark.
  Status parse_string(std::string& out) {
    out.clear();
    while (true) {
      if (pos_ >= t_.size()) return error(kEofString);
      auto c = static_cast<unsigned char>(t_[pos_]);
      if (c == '"') {
        ++pos_;
        // Checked once over the decoded text, since plain bytes are copied one at a time and a
        // sequence may span several of them. The error lies behind the closing quotation mark.
        if (!is_valid_utf8(out)) return error(kInvalidCodePoint);
        return ok_status();
      }
      if (c < 0x20) {
        ++pos_;
        return error(kControlCharacter);
      }
      ++pos_;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (pos_ >= t_.size()) return error(kEofString);
      char e = t_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u':
          if (Status s = parse_unicode_escape(out); !s.ok()) return s;
          break;
        default:
          return error(kInvalidEscape);
      }
    }
  }

  // Reads a value that is not what `expected` wants, to name it in the error. Syntax errors
  // met on the way win.
  Status invalid_type_here(std::string_view expected) {
    // Expects white space to be skipped already. Scalars are consumed, so their error lies behind
    // them; a list or object is named from its bracket alone and stays unread. The type error has
    // no position until the caller runs `fix`.
    int c = peek();
    std::string found;
    if (c == 'n') {
      ++pos_;
      if (Status s = parse_ident("ull"); !s.ok()) return s;
      found = "null";
    } else if (c == 't') {
      ++pos_;
      if (Status s = parse_ident("rue"); !s.ok()) return s;
      found = "boolean `true`";
    } else if (c == 'f') {
      ++pos_;
      if (Status s = parse_ident("alse"); !s.ok()) return s;
      found = "boolean `false`";
    } else if (c == '-' || is_digit(c)) {
      Number n;
      if (c == '-') ++pos_;
      if (Status s = parse_number(c != '-', n); !s.ok()) return s;
      found = describe_number(n);
    } else if (c == '"') {
      ++pos_;
      std::string text;
      if (Status s = parse_string(text); !s.ok()) return s;
      found = describe_string(text);
    } else if (c == '[') {
      found = "sequence";
    } else if (c == '{') {
      found = "map";
    } else {
      return peek_error(kExpectedValue);
    }
    return make_error(invalid_type(found, expected));
  }

  // Leaves the cursor on the next element with `more` set, or on `]` with it clear. The first call
  // takes no comma; later ones need one, and `[1,]` is a trailing comma.
  Status has_next_element(bool& first, bool& more) {
    int c = skip_ws();
    more = false;
    if (c < 0) return peek_error(kEofList);
    if (c == ']') return ok_status();
    if (first) {
      first = false;
      more = true;
      return ok_status();
    }
    if (c != ',') return peek_error(kExpectedListCommaOrEnd);
    ++pos_;
    c = skip_ws();
    if (c == ']') return peek_error(kTrailingComma);
    if (c < 0) return peek_error(kEofValue);
    more = true;
    return ok_status();
  }

  // After a full list the cursor is on `]`. After a positional record it may be on a comma, which
  // means too many elements: `[1,2,3]` for two fields fails with trailing characters at column 6.
  Pending end_list() {
    int c = skip_ws();
    if (c == ']') {
      ++pos_;
      return {};
    }
    if (c == ',') {
      ++pos_;
      // skip_ws runs before the position is taken, so the error points at the byte after the
      // comma.
      return pending_peek(skip_ws() == ']' ? kTrailingComma : kTrailingCharacters);
    }
    return pending_peek(c < 0 ? kEofList : kTrailingCharacters);
  }

  Pending end_object() {
    int c = skip_ws();
    if (c == '}') {
      ++pos_;
      return {};
    }
    if (c == ',') return pending_peek(kTrailingComma);
    return pending_peek(c < 0 ? kEofObject : kTrailingCharacters);
  }

  Status read_positional(const Shape& shape, const FieldReader& field) {
    bool first = true;
    bool ended = false;
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (!ended) {
        bool more = false;
        if (Status s = has_next_element(first, more); !s.ok()) return s;
        ended = !more;
      }
      if (ended) {
        if (shape.fields[i].required) {
          // The length given is the index of the required field: `[7]` for two required fields is
          // length 1. Optional fields passed on the way keep their defaults, and the loop goes on
          // because a later field may be required.
          return make_error(invalid_length(i, element_count_text(shape)));
        }
        continue;
      }
      if (Status s = field(*this, i); !s.ok()) return s;
    }
    return ok_status();
  }

  Status read_keyed(const Shape& shape, const FieldReader& field) {
    // Indexed by field, not by spelling, so a key and its alias share one entry.
    std::vector<bool> seen(shape.fields.size(), false);
    bool first = true;
    std::string key;
    while (true) {
      int c = skip_ws();
      if (c == '}') break;
      if (c == ',' && !first) {
        ++pos_;
        c = skip_ws();
      } else if (c < 0) {
        return peek_error(kEofObject);
      } else if (first) {
        first = false;
      } else {
        return peek_error(kExpectedObjectCommaOrEnd);
      }
      if (c == '"') {
        ++pos_;
        if (Status s = parse_string(key); !s.ok()) return s;
      } else if (c == '}') {
        return peek_error(kTrailingComma);
      } else if (c < 0) {
        return peek_error(kEofValue);
      } else {
        return peek_error(kKeyMustBeString);
      }
      // The key is compared after its escapes are decoded. A duplicate is refused before its value
      // is read; unknown keys have no entry in `seen` and may repeat.
      int idx = find_field(shape, key);
      if (idx >= 0 && seen[idx]) return make_error(duplicate_field(shape.fields[idx].key));
      c = skip_ws();
      if (c == ':') {
        ++pos_;
      } else if (c < 0) {
        return peek_error(kEofObject);
      } else {
        return peek_error(kExpectedColon);
      }
      if (idx < 0) {
        if (Status s = skip(); !s.ok()) return s;
        continue;
      }
      seen[idx] = true;
      if (Status s = field(*this, static_cast<std::size_t>(idx)); !s.ok()) return s;
    }
    // Reached only on `}`, which is left for end_object. The check has to wait until then because
    // keys may come in any order.
    return first_missing_required(shape, seen);
  }

  Status ignore_string();
  Status ignore_number();

  std::string_view t_;
  std::size_t pos_ = 0;
  int depth_left_ = kMaxDepth;
  std::optional<std::size_t> err_pos_;
};

// Checks a skipped string without storing it. Escapes must be well formed, but surrogate pairing
// and UTF-8 are left unchecked here, unlike in parse_string.
Status TextInput::ignore_string() {
  while (true) {
    if (pos_ >= t_.size()) return error(kEofString);
    auto c = static_cast<unsigned char>(t_[pos_]);
    if (c == '"') {
      ++pos_;
      return ok_status();
    }
    if (c < 0x20) return error(kControlCharacter);
    ++pos_;
    if (c != '\\') continue;
    if (pos_ >= t_.size()) return error(kEofString);
    char e = t_[pos_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        std::uint32_t ignored = 0;
        if (Status s = decode_hex(ignored); !s.ok()) return s;
        break;
      }
      default:
        return error(kInvalidEscape);
    }
  }
}

// Checks the form only, after an optional `-` the caller consumed. No value is computed, so a
// skipped `1e999` is accepted.
Status TextInput::ignore_number() {
  int c = peek();
  if (c >= 0) ++pos_;
  if (c == '0') {
    if (is_digit(peek())) return peek_error(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) ++pos_;
  } else {
    return error(kInvalidNumber);
  }
  if (peek() == '.') {
    ++pos_;
    if (!is_digit(peek())) return peek_error(kInvalidNumber);
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    c = peek();
    if (c >= 0) ++pos_;
    if (!is_digit(c)) return error(kInvalidNumber);
    while (is_digit(peek())) ++pos_;
  }
  return ok_status();
}

// Skipped values may nest without limit: the open containers are kept on a heap stack.
Status TextInput::skip() {
  // `stack` holds the outer containers and `enclosing` the innermost one whose value is read next.
  // For `[1,{"a":2}]`, opening `{` pushes `[`; its `}` pops it again, and the `]` then finds the
  // stack empty and ends the skip.
  std::vector<char> stack;
  std::optional<char> enclosing;
  while (true) {
    int c = skip_ws();
    if (c < 0) return peek_error(kEofValue);
    std::optional<char> frame;
    switch (c) {
      case 'n':
        ++pos_;
        if (Status s = parse_ident("ull"); !s.ok()) return s;
        break;
      case 't':
        ++pos_;
        if (Status s = parse_ident("rue"); !s.ok()) return s;
        break;
      case 'f':
        ++pos_;
        if (Status s = parse_ident("alse"); !s.ok()) return s;
        break;
      case '-':
        ++pos_;
        if (Status s = ignore_number(); !s.ok()) return s;
        break;
      case '"':
        ++pos_;
        if (Status s = ignore_string(); !s.ok()) return s;
        break;
      case '[':
      case '{':
        if (enclosing) stack.push_back(*enclosing);
        enclosing.reset();
        ++pos_;
        frame = static_cast<char>(c);
        break;
      default:
        if (!is_digit(c)) return peek_error(kExpectedValue);
        if (Status s = ignore_number(); !s.ok()) return s;
    }
    // A comma is accepted only after a value; right after an opening bracket it is not, so `[,`
    // fails on the next pass.
    bool accept_comma = false;
    char current = 0;
    if (frame) {
      current = *frame;
    } else if (enclosing) {
      accept_comma = true;
      current = *enclosing;
      enclosing.reset();
    } else if (!stack.empty()) {
      accept_comma = true;
      current = stack.back();
      stack.pop_back();
    } else {
      return ok_status();
    }
    // Closes as many containers as end here, so `]]}` is handled without reading another value. It
    // leaves the loop when a value or key must follow.
    while (true) {
      int d = skip_ws();
      if (d == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if ((d == ']' && current == '[') || (d == '}' && current == '{')) {
        ++pos_;
        if (stack.empty()) return ok_status();
        current = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (d < 0) return peek_error(current == '[' ? kEofList : kEofObject);
      if (accept_comma) {
        return peek_error(current == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
      }
      break;
    }
    // In an object the key and colon are consumed here, so the outer loop always starts at a
    // value.
    if (current == '{') {
      int d = skip_ws();
      if (d == '"') {
        ++pos_;
      } else if (d < 0) {
        return peek_error(kEofValue);
      } else {
        return peek_error(kKeyMustBeString);
      }
      if (Status s = ignore_string(); !s.ok()) return s;
      d = skip_ws();
      if (d == ':') {
        ++pos_;
      } else if (d < 0) {
        return peek_error(kEofObject);
      } else {
        return peek_error(kExpectedColon);
      }
    }
    enclosing = current;
  }
}

}  // namespace

// `finish` runs only after a successful body, as a failed one leaves the cursor in the middle of
// the document. The position is appended once, here, to whichever error came first.
Status read_text(std::string_view text, const Input::ElementReader& body) {
  TextInput in(text);
  Status s = body(in);
  if (s.ok()) s = in.finish();
  if (!s.ok()) return make_error(in.positioned(s.error()));
  return s;
}

}  // namespace kel::record
