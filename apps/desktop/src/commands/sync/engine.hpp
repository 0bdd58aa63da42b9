#pragma once
// The sync engine (libs/sync), whose names the sync commands and their tests use unqualified.

#include "kestrova/sync/errors.hpp"
#include "kestrova/sync/exchange.hpp"
#include "kestrova/sync/progress.hpp"
#include "kestrova/sync/remote_checks.hpp"
#include "kestrova/sync/retry.hpp"

namespace kestrova::desktop::commands::sync {

using namespace ::kestrova::sync;

}  // namespace kestrova::desktop::commands::sync
