#pragma once
// The review-set commands run here, off the UI thread, one after another in the order the page
// sent them, on a serial lane of the dispatcher's kind: a change of a million images takes
// seconds, and a later answer (a list, a rename) must never overtake an earlier change, or the
// page would see sets older than it asked for.

#include <functional>

namespace kestrova::desktop::commands::review_sets::lane {

// Queues `task` behind everything posted before it; it runs as a task of the asynchronous
// runtime. A task that throws is reported and the lane carries on.
void post(std::move_only_function<void()> task);

}  // namespace kestrova::desktop::commands::review_sets::lane
