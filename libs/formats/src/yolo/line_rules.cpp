/*
 * Holds the low-level rules for reading a label line: what counts as white space, how a line
 * splits into fields, and which texts are valid class ids and numbers. Parsers return an empty
 * optional on bad input, and the class reader turns that into a message with the field quoted for
 * display. White space is recognised on raw UTF-8 bytes, while quoting decodes whole characters to
 * decide what to escape.
 */
#include "kestrova/formats/yolo/line_rules.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "kestrova/domain/number_text.hpp"
#include "kestrova/platform/quote.hpp"

namespace kestrova::formats::yolo::line_rules {
namespace {

bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The second argument must already be lower case. Only A to Z are folded, so the result does not
// depend on the locale.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Decodes one UTF-8 sequence; an invalid one gives U+FFFD over one byte.
char32_t decode(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is consumed, so decoding resumes at the byte that broke the sequence: C3
    // followed by 'A' gives U+FFFD and then 'A'.
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Two-byte overlong forms need no test here, since the lead bytes C0 and C1 already got length
  // 0.
  const bool overlong = (len == 3 && c < 0x800) || (len == 4 && c < 0x10000);
  if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return c;
}

}  // namespace

// Returns the byte length of the white space character at the front, or 0 if there is none or it
// is cut short. The bytes E2 80 83 (U+2003) give 3, while E2 80 8B (U+200B, zero width space)
// gives 0 because Unicode does not class it as white space.
std::size_t white_space_at(std::string_view t) noexcept {
  if (t.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(t[0]);
  if (b0 < 0x80) return ascii_space(b0) ? 1 : 0;
  if (t.size() < 2) return 0;
  const auto b1 = static_cast<unsigned char>(t[1]);
  if (b0 == 0xC2) return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  if (t.size() < 3) return 0;
  const auto b2 = static_cast<unsigned char>(t[2]);
  if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;
  if (b0 == 0xE2) {
    if (b1 == 0x80) return (b2 <= 0x8A && b2 >= 0x80) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
    if (b1 == 0x81) return b2 == 0x9F ? 3 : 0;
    return 0;
  }
  if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
  return 0;
}

// Empty text counts as blank.
bool is_blank(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t ws = white_space_at(text.substr(i));
    if (ws == 0) return false;
    i += ws;
  }
  return true;
}

namespace {

// White space at `i`: ASCII inline, the multi-byte members through the table above.
std::size_t space_at(std::string_view line, std::size_t i) {
  const auto c = static_cast<unsigned char>(line[i]);
  if (c < 0x80) return ascii_space(c) ? 1 : 0;
  return white_space_at(line.substr(i));
}

}  // namespace

// The fields are views into the line, so its storage must outlive this object. Runs of white space
// separate fields and leading or trailing ones add none, so no field is empty.
Fields::Fields(std::string_view line) {
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    if (const std::size_t ws = space_at(line, i)) {
      i += ws;
      continue;
    }
    const std::size_t start = i;
    while (i < n && space_at(line, i) == 0) ++i;
    const std::string_view field = line.substr(start, i - start);
    if (count_ < kInline) {
      inline_[count_] = field;
    } else {
      // On the first field beyond the inline array, the inline ones are copied over, so the vector
      // holds the full list in order from then on.
      if (count_ == kInline) {
        spill_.reserve(kInline * 4);
        spill_.assign(inline_.begin(), inline_.end());
      }
      spill_.push_back(field);
    }
    ++count_;
  }
}

// Accepts one optional plus sign and then digits only: "+7" and "007" give 7, while "-1", "1.0"
// and "++1" are refused. A value too large for the id type is refused as well, not clamped.
std::optional<domain::ClassId> parse_class_id(std::string_view f) noexcept {
  if (!f.empty() && f.front() == '+') f.remove_prefix(1);
  if (f.empty()) return std::nullopt;
  for (char c : f)
    if (!digit(c)) return std::nullopt;
  domain::ClassId id = 0;
  auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), id);
  if (ec != std::errc() || ptr != f.data() + f.size()) return std::nullopt;
  return id;
}

// The sign is taken off first because std::from_chars does not accept a leading plus. The rest is
// checked by hand before conversion, which also gathers what is needed to settle results outside
// the range of double.
std::optional<double> parse_number(std::string_view f) noexcept {
  bool negative = false;
  std::string_view body = f;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  // Infinity and NaN parse successfully here, so a caller that needs finite values must check for
  // itself.
  if (!digit(body.front()) && body.front() != '.') {
    double v;
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
      v = std::numeric_limits<double>::infinity();
    else if (equals_ignoring_case(body, "nan"))
      v = std::numeric_limits<double>::quiet_NaN();
    else
      return std::nullopt;
    return negative ? -v : v;
  }
  // The grammar, with the decimal exponent of the leading digit kept for
  // out-of-range results.
  std::size_t i = 0;
  const std::size_t n = body.size();
  std::size_t int_digits = 0, frac_digits = 0;
  long magnitude = 0;  // position of the first non-zero digit relative to the point
  bool seen_nonzero = false;
  for (; i < n && digit(body[i]); ++i) ++int_digits;
  for (std::size_t k = 0; k < i; ++k)
    if (body[k] != '0') {
      seen_nonzero = true;
      // For "123" this is 3, as the value lies in [100, 1000).
      magnitude = static_cast<long>(i - k);  // the value lies in [10^(m-1), 10^m)
      break;
    }
  if (i < n && body[i] == '.') {
    ++i;
    for (; i < n && digit(body[i]); ++i, ++frac_digits)
      if (!seen_nonzero && body[i] != '0') {
        seen_nonzero = true;
        // For "0.001" this is -2, as two zeros follow the point before the first other digit.
        magnitude = -static_cast<long>(frac_digits);
      }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  long exponent = 0;
  if (i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
    const std::size_t exp_start = i;
    // Further digits are checked but no longer added once the exponent reaches 100000, so it stays
    // below a million and cannot overflow.
    for (; i < n && digit(body[i]); ++i)
      if (exponent < 100000) exponent = exponent * 10 + (body[i] - '0');
    if (i == exp_start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != n) return std::nullopt;
  double v = 0.0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + n, v);
  if (ec == std::errc::result_out_of_range) {
    // from_chars does not say whether the value was too large or too small. "1e400" has magnitude
    // 1 + 400 > 0 and becomes infinity; "1e-400" has 1 - 400 < 0 and becomes zero.
    v = seen_nonzero && magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != body.data() + n) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// Cutting comes before escaping, so an escape is never split, though the result can be longer than
// the cut text.
std::string quote_field(std::string_view field) {
  const std::string shown = platform::quote::cut(field);
  const std::string_view f = shown;
  std::string out;
  out.reserve(f.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < f.size()) {
    const std::size_t start = i;
    const char32_t c = decode(f, i);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    if (c == 0) {
      out += "\\0";
      continue;
    }
    const auto cp = static_cast<UChar32>(c);
    const auto type = u_charType(cp);
    const bool hidden = type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_UNASSIGNED ||
                        u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND);
    if (hidden)
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else if (c == 0xFFFD && i - start == 1)
      out += "\xEF\xBF\xBD";  // an invalid byte shows as the replacement character
    else
      out.append(f.substr(start, i - start));
  }
  out += '"';
  return out;
}

std::string message_number(double value) { return domain::number_text::message_number(value); }

// An empty error text means success. For an undefined class the parsed id is still returned with
// the error; for an unreadable one the id is 0.
ClassOutcome read_class(std::string_view field, const ClassSet& classes) {
  auto id = parse_class_id(field);
  if (!id) return {0, fmt::format(fmt::runtime(kClassIdInvalid), quote_field(field))};
  if (!classes.contains(*id)) return {*id, fmt::format(fmt::runtime(kClassIdUndefined), *id)};
  return {*id, {}};
}

}  // namespace kestrova::formats::yolo::line_rules
