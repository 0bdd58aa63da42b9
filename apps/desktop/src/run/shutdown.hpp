#pragma once
// The end of the process, the setup step's counterpart, shared by the window and the headless
// runner: what runs is told to stop and waited for before anything it uses goes away.

#include <chrono>
#include <string_view>

#include "state/app_state.hpp"

namespace kestrova::desktop::run {

// Long enough for a job to notice its cancel and clean up after itself (an export removes its
// staging folder, a sync lets go of its slot), short enough that closing never seems to hang.
inline constexpr std::chrono::milliseconds kShutdownBound{10000};
// How long a process that ends without teardown waits for its log lines (that warning last) to
// reach the file.
inline constexpr std::chrono::milliseconds kLogWriteBound{1000};
inline constexpr std::string_view kWorkOutlivedExit =
    "work still running at exit; the process ends without tearing down what it uses";

// Refuses new jobs and new share work, releases the waiting jobs unrun, sets the cancel flag of
// every registered job and the token of every running one and marks the state as ending, then,
// all within `bound`: waits for the jobs and the asynchronous commands to end, writes the edits'
// queued side work, lets go of the leases and presence records the process holds, and waits for
// the share work begun before and the share calls still running (one left behind by its
// deadline included). True when nothing runs
// any more: the state, the log writer and the process's static objects may then go. False when
// something still runs after `bound` (it is logged): the caller must then end the process
// without tearing anything down.
bool shut_down(state::AppState& state, std::chrono::milliseconds bound = kShutdownBound);

}  // namespace kestrova::desktop::run
