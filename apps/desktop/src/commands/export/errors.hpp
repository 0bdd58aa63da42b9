#pragma once
// The export commands' own refusals: the codes they share, as error envelopes.

#include <string>
#include <string_view>

#include "kestrova/domain/error.hpp"

namespace kestrova::desktop::commands::export_errors {

inline constexpr std::string_view kNoProjectCode = "export.no_project_open";
inline constexpr std::string_view kNoProjectMessage = "no project is open";

inline domain::ErrorEnvelope refused(std::string_view code, std::string_view message) {
  return domain::ErrorEnvelope::make(std::string(code), std::string(message));
}

}  // namespace kestrova::desktop::commands::export_errors
