#pragma once
// Splitting JSON Lines text: one record per line, lines ended by "\n" (a "\r" before it is
// dropped), the last line may lack its line feed, and blank lines (empty or only spaces, tabs,
// carriage returns) are skipped.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrova::platform::json {

struct JsonLine {
  std::size_t number = 0;  // 1-based line number in the whole text, blank lines counted
  std::string_view text;   // without the line feed and the carriage return before it
};

class JsonLines {
 public:
  explicit JsonLines(std::string_view text) : rest_(text) {}
  // The next non-blank line, or nothing at the end.
  std::optional<JsonLine> next();

 private:
  std::string_view rest_;
  std::size_t number_ = 0;
  bool done_ = false;
};

std::vector<JsonLine> split_json_lines(std::string_view text);

}  // namespace kestrova::platform::json
