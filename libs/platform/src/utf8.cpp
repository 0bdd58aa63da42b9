/*
 * Checks, decodes, encodes, trims and quotes UTF-8 text. sequence_length is the strict checker:
 * validation, lossy repair, debug quoting and cutting all step through bytes with it, and so cope
 * with malformed input. decode_at does no checking, and the trimming functions rest on it, so they
 * need text that is already valid. Positions are byte offsets throughout.
 */
#include "kestrova/platform/utf8.hpp"

#include "kestrova/platform/quote.hpp"

namespace kestrova::platform::utf8 {
namespace {

// Length of the valid sequence starting at `pos`, or 0 when it is invalid. On 0, `bad` is
// the length of the maximal invalid subpart (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& bad) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(pos);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // Bounds for the second byte, narrowed below for four lead bytes: E0 and F0 would otherwise
  // allow overlong forms, ED the surrogates, and F4 values above U+10FFFF. Later bytes take the
  // full 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (pos + i >= s.size()) { bad = i; return 0; }
    const unsigned char x = b(pos + i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    // The offending byte is not part of the bad stretch, since it may start a sequence itself. In
    // E2 82 41 the check fails at i = 2, so bad is 2 and the 41 is read afresh as "A".
    if (x < l || x > h) { bad = i; return 0; }
  }
  return need;
}

}  // namespace

bool is_valid(std::string_view text) {
  std::size_t pos = 0, bad = 0;
  while (pos < text.size()) {
    // Fast path for ASCII runs.
    if (static_cast<unsigned char>(text[pos]) < 0x80) { ++pos; continue; }
    std::size_t n = sequence_length(text, pos, bad);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

// Counts the bytes that are not continuation bytes, without validating. On valid text that is the
// number of code points.
std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Needs valid UTF-8 and pos at the start of a sequence: the lead byte alone decides how many bytes
// are read, with no check against the end. E2 82 AC gives 2 << 12 | 2 << 6 | 2C, which is U+20AC.
// pos is left just past the sequence.
char32_t decode_at(std::string_view text, std::size_t& pos) {
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
  char32_t c = b(pos);
  if (c < 0x80) { pos += 1; return c; }
  if (c < 0xE0) { char32_t r = ((c & 0x1F) << 6) | (b(pos + 1) & 0x3F); pos += 2; return r; }
  if (c < 0xF0) {
    char32_t r = ((c & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
    pos += 3;
    return r;
  }
  char32_t r = ((c & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) | (b(pos + 3) & 0x3F);
  pos += 4;
  return r;
}

// Picks the shortest encoding for the value. Surrogates and values above U+10FFFF are not refused,
// so the caller has to keep them out.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    // Decodes into a copy of the position, so that the first character that is not white space
    // stays in the result.
    if (!is_white_space(decode_at(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Steps back over continuation bytes to the lead byte, since decode_at can only read forwards.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    if (!is_white_space(decode_at(text, p))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

// Only `text` is folded, so `lower` must already be in lower case; a capital letter in it matches
// nothing.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0, bad = 0;
  while (pos < bytes.size()) {
    std::size_t n = sequence_length(bytes, pos, bad);
    if (n == 0) {
      // One U+FFFD stands for a whole bad stretch, not for each of its bytes. It takes three
      // bytes, so the output can outgrow the reserved size.
      out.append("\xEF\xBF\xBD");
      pos += bad;
    } else {
      out.append(bytes.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

std::string debug_quoted(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t pos = 0, bad = 0;
  while (pos < bytes.size()) {
    const std::size_t n = sequence_length(bytes, pos, bad);
    if (n == 0) {
      // Malformed bytes are shown singly, so FF becomes \xff, while valid multi-byte sequences are
      // copied as they are.
      for (std::size_t i = 0; i < bad; ++i) {
        const auto b = static_cast<unsigned char>(bytes[pos + i]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
      pos += bad;
      continue;
    }
    if (n > 1) {
      out.append(bytes.substr(pos, n));
      pos += n;
      continue;
    }
    const auto c = static_cast<unsigned char>(bytes[pos++]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace kestrova::platform::utf8

namespace kestrova::platform::quote {

std::string cut(std::string_view text, std::size_t most) {
  std::size_t pos = 0, bad = 0;
  for (std::size_t shown = 0; pos < text.size(); ++shown) {
    // The test comes before the next piece is read and only while text remains, so text of exactly
    // `most` code points is returned whole, without the mark. A malformed stretch counts as one
    // piece and is never split.
    if (shown == most) return std::string(text.substr(0, pos)) + std::string(kCutMark);
    const std::size_t n = utf8::sequence_length(text, pos, bad);
    pos += n == 0 ? bad : n;
  }
  return std::string(text);
}

}  // namespace kestrova::platform::quote
