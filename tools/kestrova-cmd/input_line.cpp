/*
 * Decides what one input line is before it is dispatched: something to skip, a command with or
 * without a wait, or an error to report. Only the "wait" part is checked here; the rest of the
 * object is left alone.
 */
#include "input_line.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

namespace kestrova::cmd {

namespace {

using Json = nlohmann::ordered_json;

// One day in milliseconds: 24 * 60 * 60 * 1000. Exactly this value is still accepted.
constexpr std::uint64_t kMaxWaitMs = 86'400'000;

// The value of a line's "wait".
std::expected<Wait, std::string> read_wait(const Json* it) {
  if (!it->is_object()) return std::unexpected(std::string("`wait` is not an object"));
  Wait w;
  auto event = it->find("event");
  if (event == it->end() || !event->is_string()) return std::unexpected(std::string("`wait` has no text `event`"));
  w.event = event->get<std::string>();
  if (auto types = it->find("types"); types != it->end()) {
    if (!types->is_array()) return std::unexpected(std::string("`wait.types` is not an array"));
    for (const auto& t : *types) {
      if (!t.is_string()) return std::unexpected(std::string("`wait.types` holds a value that is not a text"));
      w.types.push_back(t.get<std::string>());
    }
  }
  if (auto ms = it->find("timeoutMs"); ms != it->end()) {
    if (!ms->is_number_unsigned()) return std::unexpected(std::string("`wait.timeoutMs` is not a whole number"));
    // A longer wait would overflow the clock's arithmetic (or wrap to a negative wait).
    if (ms->get<std::uint64_t>() > kMaxWaitMs) return std::unexpected(std::string("`wait.timeoutMs` is more than a day"));
    w.timeout = std::chrono::milliseconds(ms->get<std::uint64_t>());
  }
  return w;
}

}  // namespace

bool is_skipped(std::string_view line) { return line.empty() || line.front() == '#'; }

// Has three outcomes: an error, an empty optional when "wait" is missing or null, or the parsed
// wait.
std::expected<std::optional<Wait>, std::string> read_line_wait(std::string_view line) {
  Json parsed = Json::parse(line, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::unexpected(std::string("not a JSON object"));
  auto w = parsed.find("wait");
  if (w == parsed.end() || w->is_null()) return std::optional<Wait>{};
  auto read = read_wait(&*w);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<Wait>(std::move(*read));
}

}  // namespace kestrova::cmd
