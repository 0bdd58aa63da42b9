#pragma once
// The outline of a mask annotation, traced from its tiles as they are in memory.

#include <expected>
#include <optional>
#include <string_view>

#include "kestrova/domain/error.hpp"
#include "kestrova/domain/geometry.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::masks {

inline constexpr std::string_view kGetOutline = "masks_get_outline";
inline constexpr std::string_view kTarget = "desktop::commands::masks";
inline constexpr std::string_view kNoProjectCode = "masks.no_project_open";
inline constexpr std::string_view kNoProjectMessage = "no project is open";
inline constexpr std::string_view kNoOutline = "no outline for a mask";

// The outer ring of the largest part; none for another geometry, an empty mask or a mask whose
// tiles cannot be read (that last one logged).
std::expected<std::optional<domain::geometry::Ring>, domain::ErrorEnvelope> get_outline(
    state::AppState& state, const domain::AnnotationId& annotation_id);

}  // namespace kestrova::desktop::commands::masks
