/*
 * Fixes the command name, log target, error codes and messages for changing a class colour, and
 * declares the two functions involved. Codes share the "classes." prefix and are kept apart from
 * their message texts. The two failure codes for reading and writing have no fixed message here.
 */
#pragma once
// Class colours: saved to project.json at once, outside the edit history.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/domain/error.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/project.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::classes {

inline constexpr std::string_view kTarget = "desktop::commands::classes";
inline constexpr std::string_view kColorSet = "project_class_color_set";

inline constexpr std::string_view kNoProjectOpenCode = "classes.no_project_open";
inline constexpr std::string_view kNoProjectOpenMessage = "no project is open";
// Both changed-project messages go with this one code, so a caller that matches on the code alone
// cannot tell the open project from the saved one.
inline constexpr std::string_view kProjectChangedCode = "classes.project_changed";
inline constexpr std::string_view kOpenProjectChangedMessage = "the open project has changed";
inline constexpr std::string_view kSavedProjectChangedMessage = "the saved project has changed";
inline constexpr std::string_view kInvalidColorCode = "classes.invalid_color";
// Under the rule of normalized_color, " #1a2b3c " becomes "#1A2B3C", while "#FFF" has too few
// digits and gives none.
inline constexpr std::string_view kInvalidColorMessage = "use a color in #RRGGBB format";
inline constexpr std::string_view kReadFailedCode = "classes.read_failed";
inline constexpr std::string_view kProjectMissingCode = "classes.project_missing";
inline constexpr std::string_view kProjectMissingMessage = "project metadata is missing";
inline constexpr std::string_view kUnknownClassCode = "classes.unknown_class";
inline constexpr std::string_view kUnknownClassMessage = "class does not exist in this project";
inline constexpr std::string_view kWriteFailedCode = "classes.write_failed";
inline constexpr std::string_view kIndexDisabledWarning = "class color saved; disabling unavailable local projection";

// "#RRGGBB" in upper case from a text with optional white space around it; none when it breaks
// the rule.
std::optional<std::string> normalized_color(std::string_view text);

// Failure comes back as an envelope in place of the ClassDef, so test the result before reading
// it.
std::expected<domain::ClassDef, domain::ErrorEnvelope> set_class_color(state::AppState& state,
                                                                    const domain::ProjectId& project_id,
                                                                    domain::ClassId class_id, std::string_view color);

}  // namespace kestrova::desktop::commands::classes
