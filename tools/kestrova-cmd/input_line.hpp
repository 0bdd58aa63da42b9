#pragma once
// One line of kestrova-cmd's input, before it becomes a call of the dispatcher.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::cmd {

// A line's "wait": the job event whose final types end the wait.
struct Wait {
  std::string event;
  std::vector<std::string> types;
  std::chrono::milliseconds timeout{60000};
};

// Empty lines and "#" comments are not commands.
bool is_skipped(std::string_view line);

// The line's "wait", if it has one; the error says why the line is not a command line.
std::expected<std::optional<Wait>, std::string> read_line_wait(std::string_view line);

}  // namespace kestrova::cmd
