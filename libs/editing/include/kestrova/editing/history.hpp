#pragma once
// Walking the undo history: the newest undo step taken back, or the newest undone step
// repeated, on the in-memory corpus and mask cache. The commands around it add the lock, the
// change event and the index refresh.

#include <expected>
#include <string_view>

#include "kestrova/domain/error.hpp"
#include "kestrova/editing/apply.hpp"

namespace kestrova::editing {

struct OpenProject;

inline constexpr std::string_view kNothingToUndoCode = "workspace.nothing_to_undo";
inline constexpr std::string_view kNothingToUndoMessage = "nothing to undo";
inline constexpr std::string_view kNothingToRedoCode = "workspace.nothing_to_redo";
inline constexpr std::string_view kNothingToRedoMessage = "nothing to redo";
inline constexpr std::string_view kHistoryOutdatedCode = "workspace.history_outdated";
inline constexpr std::string_view kHistoryOutdatedMessage =
    "that change no longer applies, because the annotation has changed since";
// A paint or move step always holds mask geometry; meeting another is a fault of the engine.
inline constexpr std::string_view kHistoryFaultCode = "workspace.internal_error";
inline constexpr std::string_view kPaintWithoutMaskBefore = "PaintMask entries always have mask-before geometry";
inline constexpr std::string_view kPaintWithoutMaskAfter = "PaintMask entries always have mask-after geometry";
inline constexpr std::string_view kMoveWithoutMask = "TranslateMask entries always have mask geometry";

enum class Direction : bool { Undo, Redo };

// Moves the newest entry of one list onto the other after performing it; an entry that no
// longer applies is dropped with "workspace.history_outdated".
std::expected<ApplyResult, domain::ErrorEnvelope> step_history(OpenProject& project, Direction direction);

}  // namespace kestrova::editing
