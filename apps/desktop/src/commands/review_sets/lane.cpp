#include "commands/review_sets/lane.hpp"

#include <memory>

#include "commands/dispatcher.hpp"

namespace kestrova::desktop::commands::review_sets::lane {

void post(std::move_only_function<void()> task) {
  // Never destroyed: a runner may still hold it while the process ends.
  static auto* lane = new std::shared_ptr<SerialLane>(std::make_shared<SerialLane>());
  (*lane)->push(std::move(task));
}

}  // namespace kestrova::desktop::commands::review_sets::lane
