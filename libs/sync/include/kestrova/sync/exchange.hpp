#pragma once
// One exchange of committed work between a local copy and its shared folder, in either
// direction. A send merges against the baseline (or fast-forwards), sends masks, publishes the
// merge as the shared folder's new generation and takes it into the copy; a refresh carries the
// side files, merges the shared folder's newer work and takes it into the copy. Both end alike
// (finish_exchange): the merge adopted here, the agreed baseline, the link's record.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrova/domain/error.hpp"
#include "kestrova/platform/work.hpp"
#include "kestrova/sync/retry.hpp"

namespace kestrova::sync {

enum class Exchange { Push, Refresh };

inline constexpr std::string_view kAuditSendWarning = "could not send this device's change log";
inline constexpr std::string_view kAuditBringInWarning = "could not bring in the other devices' change logs";
// A send that finds the shared folder moved under it starts over this many more times.
inline constexpr int kRaceRestarts = 3;

struct PushOutcome {
  std::vector<std::string> conflicted_image_ids;
  bool was_fast_forward = false;
  std::uint64_t mask_files_copied = 0;
  std::optional<std::string> generation_id;  // none when none was published
};

struct RefreshOutcome {
  bool already_current = false;
  std::vector<std::string> conflicted_image_ids;
  std::uint64_t images_fetched = 0;
  std::uint64_t mask_files_fetched = 0;
  bool needs_reload = false;
  bool review_sets_updated = false;
};

using ExchangeOutcome = std::variant<PushOutcome, RefreshOutcome>;

// Whether the open project must be read again from the copy: it holds a new generation.
bool changes_local_corpus(const ExchangeOutcome& outcome);

// Reports "planning", then runs the exchange under the bounded retry. Progress goes to
// `controls` with the texts of SyncPhase, from the share's thread and only while the exchange
// still waits for it; "publishing" marks the first write, after which nothing is retried. A send
// heeds a cancel only before it publishes; a refresh before it writes and between the files it
// fetches. None when it stopped for a cancel.
Attempt<ExchangeOutcome> run_exchange(Exchange kind, const SyncRequest& request,
                                      const std::filesystem::path& app_data_dir,
                                      const platform::work::Controls& controls,
                                      const RetrySleep& sleep = sleep_between_attempts);

}  // namespace kestrova::sync
