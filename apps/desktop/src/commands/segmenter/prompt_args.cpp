/*
 * Parses the prompt arguments from JSON, checking the shape of each value and stopping at the
 * first fault. Both parsers read their coordinates through number, so a missing or mistyped field
 * is worded the same way for points and boxes. Unknown fields are ignored.
 */
#include "commands/segmenter/prompt_args.hpp"

#include <fmt/format.h>

namespace kestrova::desktop::commands {
namespace engine = kestrova::segmenter::engine;

namespace {

// Integers are accepted too and converted, so 5 gives 5.0; the string "5" is refused, and so is
// null.
std::expected<double, std::string> number(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_number()) return std::unexpected(fmt::format("field `{}`: {}", key, expected_found("a number", *it)));
  return it->get<double>();
}

}  // namespace

// One bad point rejects the whole list, and no partial result is returned. An empty array is valid
// and gives no points.
std::expected<std::vector<engine::PromptPoint>, std::string> ArgParser<std::vector<engine::PromptPoint>>::parse(
    const Json& v) {
  if (!v.is_array()) return std::unexpected(expected_found("an array", v));
  std::vector<engine::PromptPoint> out;
  for (const Json& item : v) {
    if (!item.is_object()) return std::unexpected(expected_found("an object", item));
    auto x = number(item, "x");
    if (!x) return std::unexpected(x.error());
    auto y = number(item, "y");
    if (!y) return std::unexpected(y.error());
    auto positive = item.find("positive");
    if (positive == item.end()) return std::unexpected(std::string("missing field `positive`"));
    if (!positive->is_boolean())
      return std::unexpected("field `positive`: " + expected_found("a boolean", *positive));
    out.push_back({*x, *y, positive->get<bool>()});
  }
  return out;
}

std::expected<engine::PromptBox, std::string> ArgParser<engine::PromptBox>::parse(const Json& v) {
  if (!v.is_object()) return std::unexpected(expected_found("an object", v));
  engine::PromptBox box;
  using Field = std::pair<std::string_view, double*>;
  // Each name is paired with the member it fills; the order decides which fault is reported first,
  // so an empty object complains about x.
  for (const Field& f : {Field{"x", &box.x}, Field{"y", &box.y}, Field{"width", &box.width}, Field{"height", &box.height}}) {
    auto n = number(v, f.first);
    if (!n) return std::unexpected(n.error());
    *f.second = *n;
  }
  return box;
}

}  // namespace kestrova::desktop::commands
