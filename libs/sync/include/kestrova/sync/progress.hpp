#pragma once
// The phases a sync reports its progress in, by the texts its progress carries, and the target
// of its log lines.

#include <string_view>

namespace kestrova::sync {

// The target the sync's log lines have always been written under.
inline constexpr std::string_view kLogTarget = "kestrova_desktop::commands::sync";

enum class SyncPhase { Planning, Copying, Merging, Publishing, CopyingMasks };

std::string_view to_text(SyncPhase phase);

// The phase a text names; Planning for any other text.
SyncPhase phase_of(std::string_view text);

}  // namespace kestrova::sync
