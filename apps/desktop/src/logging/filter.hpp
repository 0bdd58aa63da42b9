#pragma once
// The level filter: comma-separated directives, each a level ("info") or a target, "=" and a
// level ("project_store=debug"). A target directive covers the target and every target below it
// ("desktop" covers "desktop::scheduler"); the longest matching target wins, then the bare level.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/platform/log.hpp"

namespace kestrova::desktop::logging {

// The environment variable that holds the filter.
inline constexpr const char* kLevelVariable = "KESTROVA_LOG";
inline constexpr std::string_view kDefaultFilter = "info";

class LevelFilter {
 public:
  // Nothing when the text is empty or any directive is malformed.
  static std::optional<LevelFilter> parse(std::string_view text);
  // The variable's value when it is valid UTF-8 and parses, else the default "info".
  static LevelFilter from_variable(const std::optional<std::string>& value);

  bool enabled(std::string_view target, platform::log::Level level) const;
  // The most verbose level any directive lets through (the facade's cheap first check).
  platform::log::Level most_verbose() const;

 private:
  struct Directive {
    std::string target;
    platform::log::Level level;
  };
  platform::log::Level fallback_ = platform::log::Level::Off;
  std::vector<Directive> targets_;
};

std::optional<platform::log::Level> parse_level(std::string_view text);

}  // namespace kestrova::desktop::logging
