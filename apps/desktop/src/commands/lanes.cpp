#include "commands/lanes.hpp"

#include <memory>

namespace kestrova::desktop::commands {

namespace {

// Never destroyed: a runner may still hold its lane while the process ends. The caller keeps
// the owner in a static so that it stays reachable.
std::shared_ptr<SerialLane>* new_lane() {
  return new std::shared_ptr<SerialLane>(std::make_shared<SerialLane>());
}

}  // namespace

SerialLane& review_sets_lane() {
  static auto* const lane = new_lane();
  return **lane;
}

SerialLane& conflicts_lane() {
  static auto* const lane = new_lane();
  return **lane;
}

SerialLane& validation_lane() {
  static auto* const lane = new_lane();
  return **lane;
}

SerialLane& collaboration_lane() {
  static auto* const lane = new_lane();
  return **lane;
}

SerialLane& export_history_lane() {
  static auto* const lane = new_lane();
  return **lane;
}

SerialLane& segmenter_lane() {
  static auto* const lane = new_lane();
  return **lane;
}

SerialLane& mirrors_lane() {
  static auto* const lane = new_lane();
  return **lane;
}

SerialLane& sync_demote_lane() {
  static auto* const lane = new_lane();
  return **lane;
}

SerialLane& project_open_lane() {
  static auto* const lane = new_lane();
  return **lane;
}

}  // namespace kestrova::desktop::commands
