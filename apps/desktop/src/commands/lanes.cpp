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

SerialLane& collaboration_lane() {
  static auto* const lane = new std::shared_ptr<SerialLane>(std::make_shared<SerialLane>());
  return **lane;
}

SerialLane& mirrors_lane() {
  static auto* const lane = new std::shared_ptr<SerialLane>(std::make_shared<SerialLane>());
  return **lane;
}

}  // namespace kestrova::desktop::commands
