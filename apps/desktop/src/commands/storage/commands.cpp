// storage_summary and storage_cleanup: both run their file work as one task of the blocking pool.

#include <exception>

#include "commands/storage/register.hpp"
#include "commands/dispatcher.hpp"
#include "commands/storage/cleanup.hpp"
#include "commands/storage/summary.hpp"

namespace kestrova::desktop::commands::storage {
namespace {

// The command takes no arguments; a state lookup that fails returns its error before anything is
// measured. A standard exception becomes an error envelope with the exception's text.
Outcome handle_summary(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  try {
    return to_json(measure_storage(in.app(), **state));
  } catch (const std::exception& e) {
    return domain::ErrorEnvelope::make(std::string(kScanFailedCode), e.what());
  }
}

// Both arguments are checked before the state is fetched, so a request without a usable itemIds or
// jobId removes nothing. The list is checked first, so its error is the one returned when both are
// bad.
Outcome handle_cleanup(Invocation& in) {
  auto item_ids = in.args().required<std::vector<std::string>>("itemIds");
  if (!item_ids) return item_ids.error();
  auto job_id = in.args().required<std::string>("jobId");
  if (!job_id) return job_id.error();
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  try {
    return to_json(run_cleanup(in.app(), **state, *item_ids, *job_id));
  } catch (const std::exception& e) {
    // A standard exception that gets this far replaces the whole answer, so results of items
    // already cleaned are not returned, although their files stay removed.
    return domain::ErrorEnvelope::make(std::string(kCleanupFailedCode), e.what());
  }
}

}  // namespace
}  // namespace kestrova::desktop::commands::storage

namespace kestrova::desktop::commands {

namespace storage {

void register_storage_commands(CommandTable& table) {
  using namespace storage;
  table.add(CommandEntry{kSummaryCommand, Kind::Async, SpanFields::plain(), &handle_summary});
  table.add(CommandEntry{kCleanupCommand, Kind::AsyncLong,
                         SpanFields::with({{"itemIds", "item_ids"}, {"jobId", "job_id"}}), &handle_cleanup});
}

}  // namespace storage

}  // namespace kestrova::desktop::commands
