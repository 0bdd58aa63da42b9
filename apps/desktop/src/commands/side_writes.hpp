#pragma once
// The file work that follows an edit, an undo or a redo (lease renewal, change-log append,
// local-index refresh) runs here, in the order the edits were made, on one thread of its own:
// the command answers as soon as the memory change is made, and the window never waits on a
// slow disk or share. Every task logs its own failures.

#include <chrono>
#include <functional>

namespace kestrova::desktop::commands::side_writes {

// Queues `task` behind everything posted before it.
void post(std::move_only_function<void()> task);

// Returns once everything posted before the call has run. Also run when the process ends.
void drain();
// The same, waiting at most until `deadline` (a write may be held by a share that stopped
// answering); true when everything posted before the call has run.
bool drain_until(std::chrono::steady_clock::time_point deadline);

}  // namespace kestrova::desktop::commands::side_writes
