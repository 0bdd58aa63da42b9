#include "commands/lanes.hpp"

#include <memory>

namespace kestrova::desktop::commands {

namespace {

// Never destroyed: a runner may still hold its lane while the process ends.
SerialLane& new_lane() { return **new std::shared_ptr<SerialLane>(std::make_shared<SerialLane>()); }

}  // namespace

SerialLane& review_sets_lane() {
  static SerialLane& lane = new_lane();
  return lane;
}

SerialLane& conflicts_lane() {
  static SerialLane& lane = new_lane();
  return lane;
}

SerialLane& validation_lane() {
  static SerialLane& lane = new_lane();
  return lane;
}

SerialLane& collaboration_lane() {
  static SerialLane& lane = new_lane();
  return lane;
}

SerialLane& export_history_lane() {
  static SerialLane& lane = new_lane();
  return lane;
}

SerialLane& segmenter_lane() {
  static SerialLane& lane = new_lane();
  return lane;
}

SerialLane& mirrors_lane() {
  static SerialLane& lane = new_lane();
  return lane;
}

}  // namespace kestrova::desktop::commands
