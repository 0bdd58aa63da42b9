#pragma once
// The bounded retry of a refresh or a send: a whole attempt is run again, after waits of 250 ms,
// 500 ms, …, only when it failed with "sync.unreachable" or "sync.remote_read_failed" before it
// began writing and the job was not cancelled.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "kestrova/domain/error.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/sync/progress.hpp"
#include "kestrova/sync/remote_checks.hpp"

namespace kestrova::sync {

inline constexpr std::string_view kRetryingDebug = "transient transfer failure before any write; retrying";
inline constexpr std::chrono::milliseconds kFirstAttemptWait{250};

// What a refresh or a send works on: the open local copy and the settings read at its start.
struct SyncRequest {
  domain::ProjectId project;
  std::filesystem::path local_root;
  std::filesystem::path remote_root;
  std::chrono::nanoseconds deadline{0};
  std::uint32_t attempts = 3;
};

// An attempt's answer: a value, none when it stopped for a cancel, or its failure.
template <class T>
using Attempt = std::expected<std::optional<T>, domain::ErrorEnvelope>;

using RetrySleep = std::function<void(std::chrono::milliseconds)>;

inline void sleep_between_attempts(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

inline bool is_transient_failure(const domain::ErrorEnvelope& e) {
  return e.code == kUnreachableCode || e.code == kRemoteReadFailedCode;
}

// `write_started` is cleared before the first attempt; an attempt that sets it is the last.
template <class T, class Operation>
Attempt<T> with_operation_retry(std::uint32_t attempts, Operation&& operation, std::atomic<bool>& write_started,
                                const std::function<bool()>& cancelled,
                                const RetrySleep& sleep = sleep_between_attempts) {
  const std::uint32_t limit = attempts == 0 ? 1 : attempts;
  auto wait = kFirstAttemptWait;
  write_started.store(false);
  for (std::uint32_t attempt = 1;; ++attempt) {
    Attempt<T> result = operation();
    if (result) return result;
    if (attempt >= limit || write_started.load() || cancelled() || !is_transient_failure(result.error()))
      return result;
    platform::log::debug(kLogTarget, kRetryingDebug,
                         {{"code", result.error().code}, {"attempt", attempt}, {"attempts", limit}});
    sleep(wait);
    wait *= 2;
  }
}

}  // namespace kestrova::sync
