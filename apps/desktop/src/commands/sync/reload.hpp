#pragma once
// After a sync wrote a new generation into the open local copy: the open project is read again
// from disk, unless it changed meanwhile.

#include <functional>
#include <string_view>

#include "state/app_state.hpp"

namespace kestrova::desktop::commands::sync {

inline constexpr std::string_view kKeptSessionInfo = "kept the session after a sync: it holds unsaved edits";
inline constexpr std::string_view kReloadFailedWarning = "could not reload the session after a sync";
inline constexpr std::string_view kReloadNotOpenCode = "project.not_open";
inline constexpr std::string_view kReloadNotOpenMessage = "no project is open to reload";
inline constexpr std::string_view kReloadUnreadableMessage =
    "the project at {} became unreadable while it was being reloaded";

// Replaces the open project with one read back from its folder. The open project is kept, and
// the reason logged, when it holds unsaved edits, or when between the first look and the swap
// it was edited, its conflicts changed, or another project took its place. `before_swap` runs
// after the reads, before the swap (tests use it). Never fails.
void adopt_synced_corpus(state::AppState& state, std::string_view job_id,
                         const std::function<void()>& before_swap = {});

}  // namespace kestrova::desktop::commands::sync
