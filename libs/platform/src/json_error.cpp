/*
 * Builds the wording of JSON errors. An Unexpected records what was met, either made directly or
 * taken from a Value, and describe turns it into a phrase; the functions in messages join that
 * phrase with what was expected. Strings from the input pass through quote::cut before they are
 * quoted, and Error::text adds the position when there is one.
 */
#include "kestrova/platform/json_error.hpp"

#include <fmt/format.h>

#include "kestrova/platform/json_writer.hpp"
#include "kestrova/platform/quote.hpp"

namespace kestrova::platform::json {

std::string Error::text() const {
  if (line_ == 0) return message_;
  return fmt::format("{} at line {} column {}", message_, line_, column_);
}

namespace {

// Decodes one UTF-8 sequence; returns its length, or 0 when malformed.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  // Keeps the payload bits of the first byte: the mask is 0x1F for two bytes, 0x0F for three and
  // 0x07 for four. E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
  cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

// Characters shown as \u{…} in a quoted string: controls, invisible format characters, and
// combining marks (which would join the opening quote).
bool shown_escaped(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E || c == 0xFEFF) return true;
  if (c >= 0x600 && c <= 0x605) return true;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)) return true;
  if ((c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF) return true;
  // Private-use characters have no agreed glyph, so their number tells the reader more.
  if (c >= 0xE000 && c <= 0xF8FF) return true;
  // Combining marks.
  if ((c >= 0x300 && c <= 0x36F) || (c >= 0x483 && c <= 0x489) || (c >= 0x591 && c <= 0x5BD) ||
      (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
      (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0xE0100 && c <= 0xE01EF))
    return true;
  return false;
}

void append_debug_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = decode_utf8(s, i, cp);
    if (len == 0) {  // not text: show the byte's replacement character
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so a valid character right after a broken byte is still shown;
      // a broken sequence may therefore yield several replacement characters.
      ++i;
      continue;
    }
    switch (cp) {
      case 0:
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (shown_escaped(cp))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
          out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

}  // namespace

Unexpected Unexpected::of(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean:
      return of_bool(v.get<bool>());
    case Value::value_t::number_unsigned:
      return of_unsigned(v.get<std::uint64_t>());
    case Value::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      // A non-negative integer is reported as unsigned whichever way the Value stores it, so
      // signed_integer only carries negative numbers from here.
      return i >= 0 ? of_unsigned(static_cast<std::uint64_t>(i)) : of_signed(i);
    }
    case Value::value_t::number_float:
      return of_float(v.get<double>());
    case Value::value_t::string:
      return of_string(v.get_ref<const std::string&>());
    case Value::value_t::array:
    // Binary data has no JSON form of its own and is described as a sequence.
    case Value::value_t::binary:
      return sequence();
    case Value::value_t::object:
      return map();
    default:
      return null();
  }
}

std::string Unexpected::describe() const {
  switch (kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer:
      return fmt::format("integer `{}`", unsigned_integer);
    case Kind::signed_integer:
      return fmt::format("integer `{}`", signed_integer);
    case Kind::floating:
      // Uses the same number layout as the writer, so 1.0 is shown as `1.0` and not as `1`.
      return fmt::format("floating point `{}`", format_f64(floating));
    case Kind::string: {
      std::string out = "string ";
      append_debug_quoted(out, quote::cut(string));
      return out;
    }
    case Kind::sequence:
      return "sequence";
    case Kind::map:
      return "map";
  }
  return "null";
}

namespace messages {

std::string missing_field(std::string_view field) { return fmt::format("missing field `{}`", field); }

std::string duplicate_field(std::string_view field) { return fmt::format("duplicate field `{}`", field); }

// The wording follows the number of choices: with a and b it ends in "expected `a` or `b`", with a
// third choice c in "expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string out = fmt::format("unknown variant `{}`, ", quote::cut(variant));
  switch (expected.size()) {
    case 0:
      out += "there are no variants";
      break;
    case 1:
      out += fmt::format("expected `{}`", expected[0]);
      break;
    case 2:
      out += fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
      break;
    default:
      out += "expected one of ";
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", expected[i]);
      }
  }
  return out;
}

std::string invalid_type(const Unexpected& unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected.describe(), expected);
}

// For a value of the right type whose content is not acceptable; invalid_type is for the wrong
// type.
std::string invalid_value(const Unexpected& unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected.describe(), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

}  // namespace messages
}  // namespace kestrova::platform::json
