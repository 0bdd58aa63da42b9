#pragma once
// Carrying out a pull plan on up to eight joined worker threads: the first error stops the rest,
// a cancel request ends the download, and the shared folder's manifest is published into the
// copy only once every file is in place and its generation files verify.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>

#include "kestrova/project_store/mirror_copy.hpp"
#include "kestrova/project_store/mirror_pull.hpp"

namespace kestrova::project_store::mirror {

inline constexpr std::size_t kMaxCopyWorkers = 8;

struct ItemOutcome {
  bool skipped = false;     // already a copy, or an optional source that is gone
  std::uint64_t bytes = 0;  // written; 0 when skipped
};

struct PullSummary {
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  std::uint64_t bytes = 0;
  std::uint64_t skipped = 0;
};

// Told each outcome in the order received, until the first error: (completed, total, bytes,
// this outcome).
using PullProgress = std::function<void(std::uint64_t, std::uint64_t, std::uint64_t, const ItemOutcome&)>;

// min(max(items, 1), 8).
std::size_t worker_count(std::size_t items) noexcept;

std::expected<PullSummary, PullError> execute_pull(const PullPlan& plan, const std::filesystem::path& local_root,
                                                   std::uint32_t attempts, bool deep, const CancelTest& cancel,
                                                   const PullProgress& progress);

}  // namespace kestrova::project_store::mirror
