#include "kestrova/formats/coco/parse_failure.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace kestrova::formats::coco {

std::string parse_failure_text(std::string_view text, const platform::json::Error& error) {
  std::string out = error.text();
  if (!error.has_position()) return out;
  // The line the reader stopped on; the column counts the bytes it took of it.
  std::size_t start = 0;
  for (std::size_t line = 1; line < error.line(); ++line) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) return out;
    start = lf + 1;
  }
  constexpr std::array<std::string_view, 4> kTokens = {"-Infinity", "Infinity", "-NaN", "NaN"};
  // The reader stops on the token's first byte or just after it ("-" is taken as a number's);
  // the earliest start is tried first, so that "-Infinity" is not taken for "Infinity".
  const std::size_t column = error.column();
  for (std::size_t back = std::min<std::size_t>(2, column) + 1; back-- > 0;) {
    const std::size_t at = start + column - back;
    if (at >= text.size()) continue;
    for (const std::string_view token : kTokens) {
      if (text.substr(at).starts_with(token)) return fmt::format(fmt::runtime(kNonFiniteNumber), out, token);
    }
  }
  return out;
}

}  // namespace kestrova::formats::coco
