#pragma once
// Making a local copy of a shared project: the record "inProgress" first, then the plan, the
// parallel copy with its progress, the read-back, the baseline, and the record "complete" last.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kestrova/domain/error.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/platform/work.hpp"

namespace kestrova::sync {

struct PullRequest {
  domain::ProjectId project;
  std::string remote_root;
  std::filesystem::path local_root;
  bool deep = false;
  std::uint32_t attempts = 3;
};

struct DownloadPlan {
  std::uint64_t files_total = 0;
  std::uint64_t image_count = 0;
};

struct Downloaded {
  std::string local_root;  // as text, for the user
  std::uint64_t files_copied = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t bytes_copied = 0;
};

// `planned` hears the plan before anything is copied; the copy's progress ("copying", files done
// of the plan's, bytes) goes to `controls`, whose cancel is asked between files. None when it
// stopped for a cancel. `deadline` bounds the look at the shared folder the record starts from.
std::expected<std::optional<Downloaded>, domain::ErrorEnvelope> download(
    const PullRequest& request, const std::filesystem::path& app_data_dir, std::chrono::nanoseconds deadline,
    const platform::work::Controls& controls, const std::function<void(const DownloadPlan&)>& planned);

}  // namespace kestrova::sync
