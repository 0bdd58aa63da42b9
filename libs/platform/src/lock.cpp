/*
 * Sends one fixed target and message to the log at error level.
 */
#include "kestrova/platform/lock.hpp"

#include "kestrova/platform/log.hpp"

namespace kestrova::platform::lock {

void report_poison_recovered() {
  log::error(kPoisonTarget, kPoisonMessage);
}

}  // namespace kestrova::platform::lock
