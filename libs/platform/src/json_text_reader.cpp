/*
 * Reads JSON from a character range with one cursor, cur_, that moves forward to end_. Methods
 * return false on failure with the reason in error_, so callers chain them and stop at the first
 * false. A value can be built into a tree by read_value, decoded and dropped by skip_any, or
 * checked for grammar alone by skip_ignored. Callers step over the opening quote or the minus sign
 * before they call the string and number routines. Syntax errors get their line and column at
 * once, while those made by fail_data can get one later from fix_position.
 */
#include "kestrova/platform/json_text_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <system_error>
#include <unordered_map>

namespace kestrova::platform::json::detail {
namespace {

// 1e22 is the largest power of ten that a double holds exactly, so the table ends there;
// finish_float relies on every entry being exact.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point that is no surrogate; parse_escape sees to that. U+00E9 becomes C3 A9: 0xC0
// | 3, then 0x80 | 0x29.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at p (no overlongs, no surrogates), or 0.
std::size_t utf8_length(const char* p, const char* end) {
  const auto b0 = static_cast<unsigned char>(p[0]);
  // Reads past the end as 0, which is no continuation byte, so a sequence cut off by the end of
  // the text is refused without a separate length check.
  const auto at = [&](std::ptrdiff_t i) { return p + i < end ? static_cast<unsigned char>(p[i]) : 0u; };
  const auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms and are left out. ASCII bytes also end at 0, so
  // callers must handle them before asking.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned b1 = at(1);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;
    if (b0 == 0xED && b1 > 0x9F) return 0;
    return cont(b1) && cont(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned b1 = at(1);
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    // F4 followed by more than 8F would lie above U+10FFFF, the last code point.
    if (b0 == 0xF4 && b1 > 0x8F) return 0;
    return cont(b1) && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string_view syntax_text(Syntax code) {
  switch (code) {
    case Syntax::eof_list:
      return "EOF while parsing a list";
    case Syntax::eof_object:
      return "EOF while parsing an object";
    case Syntax::eof_string:
      return "EOF while parsing a string";
    case Syntax::eof_value:
      return "EOF while parsing a value";
    case Syntax::expected_colon:
      return "expected `:`";
    case Syntax::expected_list_comma_or_end:
      return "expected `,` or `]`";
    case Syntax::expected_object_comma_or_end:
      return "expected `,` or `}`";
    case Syntax::expected_ident:
      return "expected ident";
    case Syntax::expected_value:
      return "expected value";
    case Syntax::invalid_escape:
      return "invalid escape";
    case Syntax::invalid_number:
      return "invalid number";
    case Syntax::number_out_of_range:
      return "number out of range";
    case Syntax::invalid_unicode:
      return "invalid unicode code point";
    case Syntax::control_character:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::key_must_be_string:
      return "key must be a string";
    case Syntax::lone_leading_surrogate:
      return "lone leading surrogate in hex escape";
    case Syntax::trailing_comma:
      return "trailing comma";
    case Syntax::trailing_characters:
      return messages::kTrailingCharacters;
    case Syntax::unexpected_end_of_hex_escape:
      return "unexpected end of hex escape";
    case Syntax::recursion_limit:
      return "recursion limit exceeded";
  }
  return "expected value";
}

std::string Expected::str() const {
  switch (kind) {
    case Kind::plain:
      return std::string(text);
    case Kind::structure:
      return fmt::format("struct {}", text);
    case Kind::tagged_enum:
      return fmt::format("internally tagged enum {}", text);
    case Kind::array_of_length:
      return fmt::format("an array of length {}", n);
    case Kind::tuple_of_size:
      return fmt::format("a tuple of size {}", n);
    case Kind::struct_variant_elements:
      // With text Shape, variant Circle and n 2 this gives "struct variant Shape::Circle with 2
      // elements"; only n 1 takes the singular.
      return fmt::format("struct variant {}::{} with {} element{}", text, variant, n, n == 1 ? "" : "s");
    case Kind::struct_elements:
      return fmt::format("struct {} with {} element{}", text, n, n == 1 ? "" : "s");
  }
  return std::string(text);
}

Unexpected Number::unexpected() const {
  switch (kind) {
    case Kind::u64:
      return Unexpected::of_unsigned(u);
    case Kind::i64:
      return Unexpected::of_signed(i);
    case Kind::f64:
      break;
  }
  return Unexpected::of_float(f);
}

// ---- errors ------------------------------------------------------------------------------

namespace {
void place(Error& error, const char* begin, const char* where) {
  std::size_t line = 1;
  const char* line_start = begin;
  for (const char* p = begin; p < where; ++p)
    if (*p == '\n') {
      ++line;
      line_start = p + 1;
    }
  error.set_position(line, static_cast<std::size_t>(where - line_start));
}
}  // namespace

// Syntax errors are placed even inside a variant's body.
bool TextReader::syntax_at(Syntax code, const char* where) {
  error_ = Error(std::string(syntax_text(code)));
  place(error_, begin_, where);
  return false;
}

// Sets the message without a position, because the place is for fix_position to add.
bool TextReader::fail_data(std::string message) {
  error_ = Error(std::move(message));
  return false;
}

void TextReader::fix_position() {
  // Keeps a position that is already set, since cur_ may have moved on from the fault. Errors met
  // while content_ is set stay without one.
  if (content_ || error_.has_position()) return;
  place(error_, begin_, cur_);
}

// Reports a value of the wrong type by reading it first, so that the message can name it. A scalar
// that is itself malformed gives its syntax error instead. Lists and objects are only named, and
// the cursor stays on their bracket.
bool TextReader::invalid_type(const Expected& expected) {
  Unexpected unexpected;
  std::string_view text;
  Number number;
  switch (peek_ws()) {
    case 'n':
      ++cur_;
      if (!parse_ident("ull")) return false;
      break;
    case 't':
      ++cur_;
      if (!parse_ident("rue")) return false;
      unexpected = Unexpected::of_bool(true);
      break;
    case 'f':
      ++cur_;
      if (!parse_ident("alse")) return false;
      unexpected = Unexpected::of_bool(false);
      break;
    case '-':
      ++cur_;
      if (!parse_number(false, number)) return false;
      unexpected = number.unexpected();
      break;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      if (!parse_number(true, number)) return false;
      unexpected = number.unexpected();
      break;
    case '"':
      ++cur_;
      if (!parse_string(text)) return false;
      // `text` may point into scratch_, so the message is built before another string is parsed.
      unexpected = Unexpected::of_string(text);
      break;
    case '[':
      unexpected = Unexpected::sequence();
      break;
    case '{':
      unexpected = Unexpected::map();
      break;
    default:
      return syntax_peek(Syntax::expected_value);
  }
  return fail_data_here(messages::invalid_type(unexpected, expected.str()));
}

// ---- lexing --------------------------------------------------------------------------------

bool TextReader::parse_ident(const char* rest) {
  // The caller has already consumed the first letter and passes the others. A wrong byte is
  // consumed before the error is raised. What follows the word is not examined here, so "nullx"
  // fails only when the next token is read.
  for (; *rest; ++rest) {
    if (cur_ == end_) return syntax_here(Syntax::eof_value);
    if (*cur_++ != *rest) return syntax_here(Syntax::expected_ident);
  }
  return true;
}

// `start` is the first byte after the opening quote, and cur_ may already be further on. Without
// escapes the result is a view of the source. With one it is a view of scratch_, which the next
// escaped string overwrites, so a caller must copy what it wants to keep.
bool TextReader::parse_string_slow(const char* start, std::string_view& out) {
  bool escaped = false;
  bool bad_text = false;
  const char* run = start;
  for (;;) {
    if (cur_ == end_) return syntax_here(Syntax::eof_string);
    const auto c = static_cast<unsigned char>(*cur_);
    if (c == '"') {
      if (escaped) {
        // Adds the plain text since the last escape. For a\nb, "a" is copied at the backslash,
        // parse_escape adds the newline, and "b" is copied here.
        scratch_.append(run, cur_);
        out = scratch_;
      } else {
        out = std::string_view(start, static_cast<std::size_t>(cur_ - start));
      }
      ++cur_;
      // Malformed UTF-8 is reported once the string is complete, as for byte input.
      if (bad_text) return syntax_here(Syntax::invalid_unicode);
      return true;
    }
    if (c == '\\') {
      if (!escaped) {
        // Cleared at the first escape only; later escapes of the same string add to what is there.
        scratch_.clear();
        escaped = true;
      }
      scratch_.append(run, cur_);
      ++cur_;
      if (!parse_escape()) return false;
      run = cur_;
      continue;
    }
    if (c < 0x20) {
      ++cur_;
      return syntax_here(Syntax::control_character);
    }
    if (c >= 0x80) {
      const std::size_t len = utf8_length(cur_, end_);
      if (len == 0) {
        bad_text = true;
        // Steps over one byte and goes on looking for the closing quote. Another fault found
        // before that quote is reported instead of this one.
        ++cur_;
      } else {
        cur_ += len;
      }
      continue;
    }
    ++cur_;
  }
}

// Starts just after the backslash and appends the decoded character to scratch_.
bool TextReader::parse_escape() {
  if (cur_ == end_) return syntax_here(Syntax::eof_string);
  const char c = *cur_++;
  switch (c) {
    case '"':
      scratch_ += '"';
      return true;
    case '\\':
      scratch_ += '\\';
      return true;
    case '/':
      scratch_ += '/';
      return true;
    case 'b':
      scratch_ += '\b';
      return true;
    case 'f':
      scratch_ += '\f';
      return true;
    case 'n':
      scratch_ += '\n';
      return true;
    case 'r':
      scratch_ += '\r';
      return true;
    case 't':
      scratch_ += '\t';
      return true;
    case 'u':
      break;
    default:
      return syntax_here(Syntax::invalid_escape);
  }
  const auto hex4 = [this](std::uint32_t& v) {
    // All four digits must be there before any is read. With fewer bytes left the error is an
    // unfinished string, even if one of them is no hex digit.
    if (end_ - cur_ < 4) {
      cur_ = end_;
      return syntax_here(Syntax::eof_string);
    }
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_digit(cur_[k]);
      if (d < 0) {
        // The whole group is consumed before the error, whichever digit was wrong.
        cur_ += 4;
        return syntax_here(Syntax::invalid_escape);
      }
      v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    cur_ += 4;
    return true;
  };
  std::uint32_t n = 0;
  if (!hex4(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return syntax_here(Syntax::lone_leading_surrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(scratch_, n);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (const char expected : {'\\', 'u'}) {
    if (cur_ == end_) return syntax_here(Syntax::eof_string);
    if (*cur_++ != expected) return syntax_here(Syntax::unexpected_end_of_hex_escape);
  }
  std::uint32_t n2 = 0;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return syntax_here(Syntax::lone_leading_surrogate);
  append_utf8(scratch_, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// Reads the number again from `start`, which points at the minus sign when there is one, and
// leaves cur_ after its last character. The digits gather in `mant` and the scale in `exp10`:
// 12.50e3 gives 1250 and -2 + 3 = 1, so 12500.
bool TextReader::finish_float(const char* start, bool positive, Number& out) {
  const char* p = positive ? start : start + 1;
  std::uint64_t mant = 0;
  int digits = 0;
  bool truncated = false;
  std::int64_t exp10 = 0;
  for (; p < end_ && is_digit(*p); ++p) {
    if (mant == 0 && *p == '0') continue;
    // Nineteen decimal digits always fit in 64 bits. Further integer digits only raise the
    // exponent, and a non-zero one marks the mantissa as inexact.
    if (digits < 19) {
      mant = mant * 10 + static_cast<std::uint64_t>(*p - '0');
      ++digits;
    } else {
      ++exp10;
      truncated |= *p != '0';
    }
  }
  if (p < end_ && *p == '.') {
    ++p;
    const char* first = p;
    for (; p < end_ && is_digit(*p); ++p) {
      if (digits >= 19) {
        truncated |= *p != '0';
        continue;
      }
      --exp10;
      // Zeros right after the point shift the exponent but use up no digit: 0.001 ends with
      // mantissa 1 and exponent -3.
      if (mant == 0 && *p == '0') continue;
      mant = mant * 10 + static_cast<std::uint64_t>(*p - '0');
      ++digits;
    }
    // A point needs at least one digit after it, so "1." and "1.e5" are refused.
    if (p == first) {
      cur_ = p;
      return syntax_peek(p < end_ ? Syntax::invalid_number : Syntax::eof_value);
    }
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative_exp = false;
    if (p < end_ && (*p == '+' || *p == '-')) negative_exp = *p++ == '-';
    if (p == end_) {
      cur_ = p;
      return syntax_here(Syntax::eof_value);
    }
    const char first = *p++;
    if (!is_digit(first)) {
      cur_ = p;
      return syntax_here(Syntax::invalid_number);
    }
    std::int64_t e = first - '0';
    // The exponent stops growing once it reaches a thousand million, so it cannot overflow, but
    // its digits are still consumed.
    for (; p < end_ && is_digit(*p); ++p)
      if (e < 1'000'000'000) e = e * 10 + (*p - '0');
    exp10 += negative_exp ? -e : e;
  }
  cur_ = p;
  double v = 0.0;
  // A zero mantissa is zero under any exponent, so 0e999 is no range error.
  if (mant == 0) {
    v = 0.0;
  } else if (!truncated && mant <= (std::uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) {
    // Both operands exact: one correctly rounded operation.
    v = static_cast<double>(mant);
    // Divides for a negative exponent, because 0.1 has no exact double while 10 has: 1.5 is
    // computed as 15 / 10.
    v = exp10 < 0 ? v / kPow10[-exp10] : v * kPow10[exp10];
  } else {
    const char* digits_start = positive ? start : start + 1;
    // The general case converts the original characters, not the shortened mantissa, so digits
    // after the nineteenth still count in rounding.
    auto res = std::from_chars(digits_start, p, v, std::chars_format::general);
    // 1e400 gives 1 + 400 and is refused; 1e-400 gives 1 - 400 and becomes zero.
    if (res.ec == std::errc::result_out_of_range) {
      // Magnitude about 10^(digits + exp10): beyond 1 it overflowed, below it vanished.
      if (digits + exp10 > 0) return syntax_here(Syntax::number_out_of_range);
      v = 0.0;
    } else if (res.ec != std::errc() || res.ptr != p) {
      return syntax_here(Syntax::invalid_number);
    }
  }
  if (std::isinf(v)) return syntax_here(Syntax::number_out_of_range);
  out.kind = Number::Kind::f64;
  // The sign is applied last, so -0.0 keeps its sign.
  out.f = positive ? v : -v;
  return true;
}

// ---- values --------------------------------------------------------------------------------

bool TextReader::read_bool(bool& out, const Expected& expected) {
  const int c = peek_ws();
  if (c == 't') {
    ++cur_;
    // `out` is set before the rest of the word is checked, so it means something only when the
    // call returns true.
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++cur_;
    out = false;
    return parse_ident("alse");
  }
  // The end of the text is told apart here, because invalid_type would report it as an expected
  // value.
  if (c < 0) return syntax_peek(Syntax::eof_value);
  return invalid_type(expected);
}

bool TextReader::read_unit() {
  const int c = peek_ws();
  if (c == 'n') {
    ++cur_;
    return parse_ident("ull");
  }
  if (c < 0) return syntax_peek(Syntax::eof_value);
  return invalid_type(expect("unit"));
}

// Builds the value in place and calls itself for nested ones. Every branch that succeeds assigns
// `out` first, so a slot that already holds a value is replaced and not merged.
bool TextReader::read_value(Value& out) {
  const int c = peek_ws();
  switch (c) {
    case -1:
      return syntax_peek(Syntax::eof_value);
    case 'n':
      ++cur_;
      out = nullptr;
      return parse_ident("ull");
    case 't':
      ++cur_;
      out = true;
      return parse_ident("rue");
    case 'f':
      ++cur_;
      out = false;
      return parse_ident("alse");
    case '"': {
      ++cur_;
      std::string_view text;
      if (!parse_string(text)) return false;
      out = std::string(text);
      return true;
    }
    case '[': {
      // The depth is checked before the bracket is consumed, so a refusal leaves the cursor on it.
      if (!enter()) return false;
      ++cur_;
      out = Value::array();
      bool first = true;
      for (;;) {
        bool has = false;
        if (!next_element(first, has)) return false;
        if (!has) break;
        // An empty slot is added first and filled in place, which saves moving a finished subtree.
        // The reference stays good because nested reads never grow this list.
        out.push_back(Value());
        if (!read_value(out.back())) return false;
      }
      leave();
      return end_seq();
    }
    case '{': {
      if (!enter()) return false;
      ++cur_;
      out = Value::object();
      auto& object = out.get_ref<Value::object_t&>();
      // Large objects look keys up by hash; a repeated key keeps its place, takes the new value.
      std::unordered_map<std::string, std::size_t> index;
      bool first = true;
      for (;;) {
        bool has = false;
        std::string_view key;
        if (!next_key(first, key, has)) return false;
        if (!has) break;
        std::size_t slot = object.size();
        // Up to 32 members a plain search does. At the 33rd key the index is filled with slots 0
        // to 31, and the new key gets slot 32; a known key gets its old slot back.
        if (object.size() < 32) {
          for (std::size_t i = 0; i < object.size(); ++i)
            if (object.data()[i].first == key) {
              slot = i;
              break;
            }
        } else {
          if (index.empty())
            for (std::size_t i = 0; i < object.size(); ++i) index.emplace(object.data()[i].first, i);
          slot = index.emplace(std::string(key), object.size()).first->second;
        }
        // The key is copied before the value is read, because it may be a view of scratch_, which
        // a string inside the value can overwrite.
        if (slot == object.size()) object.emplace_back(std::string(key), Value());
        if (!colon()) return false;
        if (!read_value(object.data()[slot].second)) return false;
      }
      leave();
      return end_map();
    }
    case '-': {
      ++cur_;
      Number n;
      if (!parse_number(false, n)) return false;
      // A negative number that parse_number did not deliver as i64 is stored as floating point.
      if (n.kind == Number::Kind::i64)
        out = n.i;
      else
        out = n.f;
      return true;
    }
    default:
      if (c >= '0' && c <= '9') {
        Number n;
        if (!parse_number(true, n)) return false;
        if (n.kind == Number::Kind::u64)
          out = n.u;
        else
          out = n.f;
        return true;
      }
      return syntax_peek(Syntax::expected_value);
  }
}

// Follows read_value without building anything. Strings are still decoded and numbers converted,
// so a bad surrogate pair or a number out of range fails here, and nesting counts against the
// depth limit.
bool TextReader::skip_any() {
  const int c = peek_ws();
  switch (c) {
    case -1:
      return syntax_peek(Syntax::eof_value);
    case 'n':
      ++cur_;
      return parse_ident("ull");
    case 't':
      ++cur_;
      return parse_ident("rue");
    case 'f':
      ++cur_;
      return parse_ident("alse");
    case '"': {
      ++cur_;
      std::string_view text;
      return parse_string(text);
    }
    case '[': {
      if (!enter()) return false;
      ++cur_;
      bool first = true;
      for (;;) {
        bool has = false;
        if (!next_element(first, has)) return false;
        if (!has) break;
        if (!skip_any()) return false;
      }
      leave();
      return end_seq();
    }
    case '{': {
      if (!enter()) return false;
      ++cur_;
      bool first = true;
      for (;;) {
        bool has = false;
        std::string_view key;
        if (!next_key(first, key, has)) return false;
        if (!has) break;
        if (!colon() || !skip_any()) return false;
      }
      leave();
      return end_map();
    }
    case '-': {
      ++cur_;
      Number n;
      return parse_number(false, n);
    }
    default:
      if (c >= '0' && c <= '9') {
        Number n;
        return parse_number(true, n);
      }
      return syntax_peek(Syntax::expected_value);
  }
}

// Starts after any minus sign, which the caller has consumed.
bool TextReader::skip_number_ignored() {
  // Grammar only: an ignored number is never converted, so its size does not matter.
  const char c = cur_ < end_ ? *cur_ : '\0';
  if (c == '0') {
    ++cur_;
    // A leading zero must stand alone before the point or exponent, so 0.5 passes and 01 does not.
    if (cur_ < end_ && is_digit(*cur_)) return syntax_peek(Syntax::invalid_number);
  } else if (c >= '1' && c <= '9') {
    ++cur_;
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
  } else {
    if (cur_ < end_) ++cur_;
    return syntax_here(Syntax::invalid_number);
  }
  if (cur_ < end_ && *cur_ == '.') {
    ++cur_;
    const char* first = cur_;
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
    if (cur_ == first) return syntax_peek(Syntax::invalid_number);
  }
  if (cur_ < end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    ++cur_;
    if (cur_ < end_ && (*cur_ == '+' || *cur_ == '-')) ++cur_;
    if (cur_ == end_ || !is_digit(*cur_)) {
      // Steps over the wrong byte before the error, as finish_float does.
      if (cur_ < end_) ++cur_;
      return syntax_here(Syntax::invalid_number);
    }
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
  }
  return true;
}

bool TextReader::skip_string_ignored() {
  // Escapes are checked for form only: an ignored string is never decoded.
  bool bad_text = false;
  for (;;) {
    while (cur_ < end_) {
      const auto c = static_cast<unsigned char>(*cur_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++cur_;
    }
    if (cur_ == end_) return syntax_here(Syntax::eof_string);
    const auto c = static_cast<unsigned char>(*cur_);
    if (c == '"') {
      ++cur_;
      return bad_text ? syntax_here(Syntax::invalid_unicode) : true;
    }
    if (c == '\\') {
      ++cur_;
      if (cur_ == end_) return syntax_here(Syntax::eof_string);
      const char e = *cur_++;
      if (e == 'u') {
        if (end_ - cur_ < 4) {
          cur_ = end_;
          return syntax_here(Syntax::eof_string);
        }
        const bool hex =
            hex_digit(cur_[0]) >= 0 && hex_digit(cur_[1]) >= 0 && hex_digit(cur_[2]) >= 0 && hex_digit(cur_[3]) >= 0;
        cur_ += 4;
        if (!hex) return syntax_here(Syntax::invalid_escape);
      } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
        return syntax_here(Syntax::invalid_escape);
      }
      continue;
    }
    if (c < 0x20) {
      ++cur_;
      return syntax_here(Syntax::control_character);
    }
    const std::size_t len = utf8_length(cur_, end_);
    // Malformed UTF-8 is remembered and reported at the closing quote, as in parse_string_slow.
    bad_text |= len == 0;
    cur_ += len == 0 ? 1 : len;
  }
}

// Skips one value with a loop instead of recursion, so deep nesting costs one byte per level in
// frames_ and no call stack. `enclosing` is the innermost open bracket, and frames_ holds those
// around it. In [1,{"a":2}] the brace moves '[' to frames_, and after the 2 both brackets are
// closed in the inner loop.
bool TextReader::skip_ignored() {
  if (content_) return skip_any();
  frames_.clear();
  char enclosing = 0;
  for (;;) {
    const int c = peek_ws();
    char frame = 0;
    switch (c) {
      case -1:
        return syntax_peek(Syntax::eof_value);
      case 'n':
        ++cur_;
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        ++cur_;
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        ++cur_;
        if (!parse_ident("alse")) return false;
        break;
      case '-':
        ++cur_;
        if (!skip_number_ignored()) return false;
        break;
      case '"':
        ++cur_;
        if (!skip_string_ignored()) return false;
        break;
      case '[':
      case '{':
        if (enclosing) frames_ += enclosing;
        enclosing = 0;
        ++cur_;
        frame = static_cast<char>(c);
        break;
      default:
        if (c >= '0' && c <= '9') {
          if (!skip_number_ignored()) return false;
          break;
        }
        return syntax_peek(Syntax::expected_value);
    }
    bool accept_comma = false;
    // Zero means that a scalar was just finished, so the bracket around it is taken up again and a
    // comma may follow. With no bracket open the whole value is done.
    if (frame == 0) {
      if (enclosing) {
        frame = enclosing;
        enclosing = 0;
      } else if (!frames_.empty()) {
        frame = frames_.back();
        frames_.pop_back();
      } else {
        return true;
      }
      accept_comma = true;
    }
    for (;;) {
      const int d = peek_ws();
      // Just after an opening bracket a comma is not accepted. After a comma no closing bracket is
      // looked for, so [1,] fails as a missing value and {"a":1,} as a missing key.
      if (d == ',' && accept_comma) {
        ++cur_;
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        ++cur_;
        // This was the outermost bracket. Otherwise the closed container counts as a finished item
        // of the one around it, and the loop goes on, as several may close in a row.
        if (frames_.empty()) return true;
        frame = frames_.back();
        frames_.pop_back();
        accept_comma = true;
        continue;
      }
      if (d < 0) return syntax_peek(frame == '[' ? Syntax::eof_list : Syntax::eof_object);
      if (accept_comma)
        return syntax_peek(frame == '[' ? Syntax::expected_list_comma_or_end : Syntax::expected_object_comma_or_end);
      break;
    }
    // In an object the key and colon are consumed here, so the outer loop finds a value next in
    // either kind of container.
    if (frame == '{') {
      const int d = peek_ws();
      if (d != '"') return syntax_peek(d < 0 ? Syntax::eof_object : Syntax::key_must_be_string);
      ++cur_;
      if (!skip_string_ignored() || !colon()) return false;
    }
    enclosing = frame;
  }
}

// Ends a sequence of which `consumed` elements have been read. `first` tells next_element whether
// it is still to read the first one.
bool TextReader::end_fixed_seq(std::size_t consumed, bool first) {
  if (!content_) return end_seq();
  // A document's sequence reports how many elements it held beyond those expected.
  std::size_t extra = 0;
  for (;;) {
    bool has = false;
    if (!next_element(first, has)) return false;
    if (!has) break;
    // The extra elements must still be well formed, or their own error is reported.
    if (!skip_any()) return false;
    ++extra;
  }
  ++cur_;
  if (extra == 0) return true;
  // With 2 elements consumed and 3 more found, this reads "invalid length 5, expected 2 elements
  // in sequence".
  return fail_data(messages::invalid_length(
      consumed + extra, fmt::format("{} element{} in sequence", consumed, consumed == 1 ? "" : "s")));
}

}  // namespace kestrova::platform::json::detail
