#pragma once
// Internal: the streaming reader over JSON text, with the grammar, error texts and error
// positions that every file and command of the system reports; json_codec.hpp drives it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "kestrova/platform/json_error.hpp"

namespace kestrova::platform::json::detail {

enum class Syntax : std::uint8_t {
  eof_list,
  eof_object,
  eof_string,
  eof_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_ident,
  expected_value,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode,
  control_character,
  key_must_be_string,
  lone_leading_surrogate,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit,
};
std::string_view syntax_text(Syntax code);

// What a reader expected, formatted only when an error needs it.
struct Expected {
  enum class Kind : std::uint8_t {
    plain,
    structure,
    tagged_enum,
    array_of_length,
    tuple_of_size,
    struct_elements,
    struct_variant_elements,  // text: the enumeration, variant: the alternative
  };
  Kind kind = Kind::plain;
  std::string_view text{};
  std::size_t n = 0;
  std::string_view variant{};
  std::string str() const;
};
constexpr Expected expect(std::string_view text) { return Expected{Expected::Kind::plain, text, 0}; }

struct Number {
  enum class Kind : std::uint8_t { u64, i64, f64 };
  Kind kind = Kind::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  Unexpected unexpected() const;
};

inline constexpr int kDepthLimit = 128;

class TextReader {
 public:
  explicit TextReader(std::string_view text)
      : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

  // ---- errors: every function returns false after setting error_ --------------------------
  bool syntax_at(Syntax code, const char* where);
  bool syntax_here(Syntax code) { return syntax_at(code, cur_); }
  bool syntax_peek(Syntax code) { return syntax_at(code, cur_ < end_ ? cur_ + 1 : end_); }
  // A data error without position: the enclosing container places it.
  bool fail_data(std::string message);
  // A data error placed at once (after the value just read), as scalar readers do.
  bool fail_data_here(std::string message) {
    fail_data(std::move(message));
    fix_position();
    return false;
  }
  void fix_position();
  // Describes the value ahead (consuming a scalar) as an invalid type.
  bool invalid_type(const Expected& expected);

  // ---- lexing ----------------------------------------------------------------------------
  [[gnu::always_inline]] int peek_ws() {
    while (cur_ < end_) {
      const char c = *cur_;
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
        ++cur_;
      else
        return static_cast<unsigned char>(c);
    }
    return -1;
  }
  bool parse_ident(const char* rest);
  // cur_ after the opening quote; the view points into the text or into scratch_.
  bool parse_string(std::string_view& out);
  // cur_ at the first digit (after '-' for negatives).
  bool parse_number(bool positive, Number& out);

  // ---- containers --------------------------------------------------------------------------
  bool enter() {
    if (--depth_ == 0) return syntax_peek(Syntax::recursion_limit);
    return true;
  }
  void leave() { ++depth_; }
  bool next_key(bool& first, std::string_view& key, bool& has);
  bool next_element(bool& first, bool& has);
  [[gnu::always_inline]] bool colon() {
    const int c = peek_ws();
    if (c == ':') {
      ++cur_;
      return true;
    }
    return syntax_peek(c < 0 ? Syntax::eof_object : Syntax::expected_colon);
  }
  bool end_map();
  bool end_seq();
  // After a failed body: consume what the end check would, keeping the first error.
  void end_map_quietly();
  void end_seq_quietly();

  // ---- values --------------------------------------------------------------------------
  bool read_number(Number& out, const Expected& expected) {
    const int c = peek_ws();
    if (c == '-') {
      ++cur_;
      return parse_number(false, out);
    }
    if (c >= '0' && c <= '9') return parse_number(true, out);
    if (c < 0) return syntax_peek(Syntax::eof_value);
    return invalid_type(expected);
  }
  bool read_bool(bool& out, const Expected& expected);
  bool read_str_view(std::string_view& out, const Expected& expected) {
    const int c = peek_ws();
    if (c == '"') {
      ++cur_;
      return parse_string(out);
    }
    if (c < 0) return syntax_peek(Syntax::eof_value);
    return invalid_type(expected);
  }
  bool read_unit();
  // null is consumed and reported; anything else is left for the caller.
  bool take_null(bool& was_null) {
    was_null = peek_ws() == 'n';
    if (!was_null) return true;
    ++cur_;
    return parse_ident("ull");
  }
  bool read_value(Value& out);
  // An unknown field's value (lenient grammar, no depth limit), or in content mode a full check.
  bool skip_ignored();
  // A value checked as a free-form read would check it, without building it.
  bool skip_any();
  // After the values of a fixed-length sequence: more elements are an error. `first`: no
  // element has been taken from the sequence yet.
  bool end_fixed_seq(std::size_t consumed, bool first);

  bool at_end() { return peek_ws() < 0; }

  const char* begin_;
  const char* cur_;
  const char* end_;
  int depth_ = kDepthLimit;
  // Reading the body of a tagged variant: data errors carry no position, and enumerations
  // and fixed-length sequences follow the document rules.
  bool content_ = false;
  Error error_;
  std::string scratch_;

 private:
  bool parse_escape();
  bool parse_string_slow(const char* start, std::string_view& out);
  bool finish_float(const char* start, bool positive, Number& out);
  bool skip_number_ignored();
  bool skip_string_ignored();
  std::string frames_;
};

struct TextMapCursor {
  TextReader& r;
  bool first = true;

  bool next_key(std::string_view& key, bool& has) { return r.next_key(first, key, has); }
  bool begin_value() { return r.colon(); }
  bool skip_value() { return r.colon() && r.skip_ignored(); }
};

struct TextSeqCursor {
  TextReader& r;
  bool first = true;
  std::size_t count = 0;

  bool next(bool& has) {
    if (!r.next_element(first, has)) return false;
    count += has ? 1 : 0;
    return true;
  }
};

// ---- hot paths, inline -------------------------------------------------------------------

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Eight bytes at a time: stop at a quote, a backslash, a control character or non-ASCII.
inline bool plain_word(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t quote = x ^ (kOnes * '"');
  const std::uint64_t slash = x ^ (kOnes * '\\');
  const std::uint64_t special = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | (x - kOnes * 0x20) | x;
  return (special & kHigh) == 0;
}

inline bool TextReader::parse_string(std::string_view& out) {
  const char* start = cur_;
  const char* p = cur_;
  while (end_ - p >= 8 && plain_word(p)) p += 8;
  while (p < end_) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out = std::string_view(start, static_cast<std::size_t>(p - start));
      cur_ = p + 1;
      return true;
    }
    if (c == '\\' || c < 0x20 || c >= 0x80) break;
    ++p;
  }
  cur_ = p;
  return parse_string_slow(start, out);
}

inline bool TextReader::parse_number(bool positive, Number& out) {
  const char* start = positive ? cur_ : cur_ - 1;
  if (cur_ == end_) return syntax_here(Syntax::eof_value);
  const char c = *cur_++;
  std::uint64_t sig = 0;
  if (c == '0') {
    if (cur_ < end_ && is_digit(*cur_)) return syntax_peek(Syntax::invalid_number);
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (cur_ < end_ && is_digit(*cur_)) {
      const auto d = static_cast<std::uint64_t>(*cur_ - '0');
      constexpr std::uint64_t kLimit = UINT64_MAX / 10;
      if (sig >= kLimit && (sig > kLimit || d > UINT64_MAX % 10)) return finish_float(start, positive, out);
      sig = sig * 10 + d;
      ++cur_;
    }
  } else {
    return syntax_here(Syntax::invalid_number);
  }
  if (cur_ < end_ && *cur_ == '.') {
    // Short decimals (at most 19 digits, no exponent) are exact in one division.
    const char* p = cur_ + 1;
    const char* int_start = positive ? start : start + 1;
    int digits = static_cast<int>(cur_ - int_start) - (sig == 0 ? 1 : 0);
    std::uint64_t mant = sig;
    int frac = 0;
    while (p < end_ && is_digit(*p) && digits < 19) {
      mant = mant * 10 + static_cast<std::uint64_t>(*p - '0');
      if (mant != 0) ++digits;
      ++frac;
      ++p;
    }
    if (frac > 0 && frac <= 22 && mant <= (std::uint64_t{1} << 53) &&
        (p == end_ || (!is_digit(*p) && *p != 'e' && *p != 'E'))) {
      static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
      const double v = static_cast<double>(mant) / kPow10[frac];
      cur_ = p;
      out.kind = Number::Kind::f64;
      out.f = positive ? v : -v;
      return true;
    }
    return finish_float(start, positive, out);
  }
  if (cur_ < end_ && (*cur_ == 'e' || *cur_ == 'E')) return finish_float(start, positive, out);
  if (positive) {
    out.kind = Number::Kind::u64;
    out.u = sig;
    return true;
  }
  const auto neg = static_cast<std::int64_t>(0 - sig);
  if (neg >= 0) {  // -0 and magnitudes beyond the signed range are floats
    out.kind = Number::Kind::f64;
    out.f = -static_cast<double>(sig);
  } else {
    out.kind = Number::Kind::i64;
    out.i = neg;
  }
  return true;
}

inline bool TextReader::next_key(bool& first, std::string_view& key, bool& has) {
  int c = peek_ws();
  if (c == '}') {
    has = false;
    return true;
  }
  if (first) {
    first = false;
    if (c != '"') return syntax_peek(c < 0 ? Syntax::eof_object : Syntax::key_must_be_string);
  } else if (c == ',') {
    ++cur_;
    c = peek_ws();
    if (c != '"') {
      return syntax_peek(c == '}' ? Syntax::trailing_comma : c < 0 ? Syntax::eof_value : Syntax::key_must_be_string);
    }
  } else {
    return syntax_peek(c < 0 ? Syntax::eof_object : Syntax::expected_object_comma_or_end);
  }
  ++cur_;
  has = true;
  return parse_string(key);
}

inline bool TextReader::next_element(bool& first, bool& has) {
  int c = peek_ws();
  if (c == ']') {
    has = false;
    return true;
  }
  if (c < 0) return syntax_peek(Syntax::eof_list);
  if (first) {
    first = false;
    has = true;
    return true;
  }
  if (c != ',') return syntax_peek(Syntax::expected_list_comma_or_end);
  ++cur_;
  c = peek_ws();
  if (c == ']') return syntax_peek(Syntax::trailing_comma);
  if (c < 0) return syntax_peek(Syntax::eof_value);
  has = true;
  return true;
}

inline bool TextReader::end_map() {
  const int c = peek_ws();
  if (c == '}') {
    ++cur_;
    return true;
  }
  return syntax_peek(c == ',' ? Syntax::trailing_comma : c < 0 ? Syntax::eof_object : Syntax::trailing_characters);
}

inline bool TextReader::end_seq() {
  const int c = peek_ws();
  if (c == ']') {
    ++cur_;
    return true;
  }
  if (c == ',') {
    ++cur_;
    return syntax_peek(peek_ws() == ']' ? Syntax::trailing_comma : Syntax::trailing_characters);
  }
  return syntax_peek(c < 0 ? Syntax::eof_list : Syntax::trailing_characters);
}

inline void TextReader::end_map_quietly() {
  if (peek_ws() == '}') ++cur_;
}

inline void TextReader::end_seq_quietly() {
  const int c = peek_ws();
  if (c == ']') {
    ++cur_;
  } else if (c == ',') {
    ++cur_;
    peek_ws();
  }
}

}  // namespace kestrova::platform::json::detail
