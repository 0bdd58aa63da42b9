#include "commands/lanes.hpp"

#include <memory>

namespace kestrova::desktop::commands {

SerialLane& review_sets_lane() {
  static auto* const lane = new std::shared_ptr<SerialLane>(std::make_shared<SerialLane>());
  return **lane;
}

SerialLane& conflicts_lane() {
  static auto* const lane = new std::shared_ptr<SerialLane>(std::make_shared<SerialLane>());
  return **lane;
}

SerialLane& validation_lane() {
  static auto* const lane = new std::shared_ptr<SerialLane>(std::make_shared<SerialLane>());
  return **lane;
}

SerialLane& collaboration_lane() {
  static auto* const lane = new std::shared_ptr<SerialLane>(std::make_shared<SerialLane>());
  return **lane;
}

SerialLane& export_history_lane() {
  static auto* const lane = new std::shared_ptr<SerialLane>(std::make_shared<SerialLane>());
  return **lane;
}

SerialLane& segmenter_lane() {
  static auto* const lane = new std::shared_ptr<SerialLane>(std::make_shared<SerialLane>());
  return **lane;
}

}  // namespace kestrova::desktop::commands
