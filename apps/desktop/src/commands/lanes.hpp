#pragma once
// Synchronous commands whose work can take long leave the UI thread at once: a change of a
// million images' review sets, a conflict's other version read back from a shared folder, a
// findings file of hundreds of MB read or reported. Each area queues its calls on a serial lane
// of its own, where they run and are answered in the order the page sent them, refusals
// included, so that a later answer (a list) never overtakes an earlier change.

#include <optional>
#include <string>
#include <utility>

#include "commands/dispatcher.hpp"
#include "logging/span.hpp"

namespace kestrova::desktop::commands {

// Never destroyed: a runner may still hold one while the process ends.
SerialLane& review_sets_lane();
SerialLane& conflicts_lane();
SerialLane& validation_lane();
// Leases and presence: their files lie in the dataset, perhaps on a share that stopped answering.
SerialLane& collaboration_lane();
SerialLane& export_history_lane();
SerialLane& segmenter_lane();
// Deleting and measuring local copies: whole trees on disk.
SerialLane& mirrors_lane();
// Switching a local copy back to direct work: it probes, reads and writes the shared folder.
SerialLane& sync_demote_lane();
// The synchronous open: a whole dataset read, perhaps from a share that stopped answering.
SerialLane& project_open_lane();

// The work enters the command's span once its arguments and the state have passed.
class LaneSpan {
 public:
  LaneSpan(std::pair<std::string, platform::log::Fields> parts, bool traced)
      : parts_(std::move(parts)), traced_(traced) {}
  void enter() {
    if (traced_ && !span_) span_.emplace(std::move(parts_.first), std::move(parts_.second));
  }

 private:
  std::pair<std::string, platform::log::Fields> parts_;
  bool traced_;
  std::optional<logging::Span> span_;
};

// Defers the call and queues `work` (LaneSpan& -> Outcome) on `lane`, behind everything queued
// before it; the call is answered with what `work` gives, or with `if_dropped` when the task
// ended without an answer.
template <class Work>
Outcome answer_on(SerialLane& lane, Invocation& in, Outcome if_dropped, bool traced, Work work) {
  lane.push([late = in.defer(std::move(if_dropped)), span_parts = in.span_parts(), traced,
             work = std::move(work)]() mutable {
    LaneSpan span(std::move(span_parts), traced);
    late.settle(work(span));
  });
  return Deferred{};
}

}  // namespace kestrova::desktop::commands
