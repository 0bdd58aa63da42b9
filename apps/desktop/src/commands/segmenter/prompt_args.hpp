#pragma once
// The predict command's prompt arguments: points {x, y, positive} and a box {x, y, width, height}.

#include <vector>

#include "commands/args.hpp"
#include "kestrova/segmenter/prompt.hpp"

namespace kestrova::desktop::commands {

template <>
struct ArgParser<std::vector<kestrova::segmenter::engine::PromptPoint>> {
  static std::expected<std::vector<kestrova::segmenter::engine::PromptPoint>, std::string> parse(const Json& v);
};

template <>
struct ArgParser<kestrova::segmenter::engine::PromptBox> {
  static std::expected<kestrova::segmenter::engine::PromptBox, std::string> parse(const Json& v);
};

}  // namespace kestrova::desktop::commands
