#pragma once
// An environment made of a few variables, for code that takes its environment lookup.

#include <map>
#include <optional>
#include <string>

#include "kestrova/platform/user_dirs.hpp"

namespace kestrova::test_support {

inline platform::user_dirs::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace kestrova::test_support
