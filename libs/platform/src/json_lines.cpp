/*
 * Walks a text line by line and hands out the lines that hold more than blanks, each with its
 * number; split_json_lines collects them all.
 */
#include "kestrova/platform/json_lines.hpp"

namespace kestrova::platform::json {

std::optional<JsonLine> JsonLines::next() {
  while (!done_) {
    // Blank lines are counted before they are skipped, so the numbers match the text.
    ++number_;
    std::string_view line;
    const auto nl = rest_.find('\n');
    if (nl == std::string_view::npos) {
      line = rest_;
      rest_ = {};
      done_ = true;
    } else {
      line = rest_.substr(0, nl);
      rest_.remove_prefix(nl + 1);
      // A final newline ends the last line and does not start another empty one.
      if (rest_.empty()) done_ = true;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) return JsonLine{number_, line};
  }
  return std::nullopt;
}

std::vector<JsonLine> split_json_lines(std::string_view text) {
  std::vector<JsonLine> lines;
  JsonLines it(text);
  while (auto line = it.next()) lines.push_back(*line);
  return lines;
}

}  // namespace kestrova::platform::json
