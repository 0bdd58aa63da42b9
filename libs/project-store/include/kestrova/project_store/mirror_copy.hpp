#pragma once
// One file of a sync at a time: copied to "{name}.kestrova-part" beside its destination, synced,
// given the source's modification time and renamed over the destination, so a destination is
// only ever its old content or the whole new one. Reads of the shared side are retried on
// transient network errors with doubling waits.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/mirror_pull.hpp"

namespace kestrova::project_store::mirror {

inline constexpr std::string_view kPartialSuffix = ".kestrova-part";
inline constexpr std::uint64_t kLargeFileThreshold = 64ull * 1024 * 1024;
inline constexpr std::size_t kCopyChunkSize = 1024 * 1024;
inline constexpr std::chrono::milliseconds kFirstRetryWait{200};
inline constexpr std::uint32_t kCopyAtomicallyAttempts = 3;
inline constexpr std::string_view kCopyLogTarget = "project_store::mirror";
inline constexpr std::string_view kRetryingDebug = "transient failure against a remote root; retrying";

using CancelTest = std::function<bool()>;
using Sleep = std::function<void(std::chrono::milliseconds)>;

// The network hiccups worth another attempt; every other error (not found, permission denied
// included) is final.
bool is_transient(int code) noexcept;

inline void sleep_for(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

// Runs `operation` (returning std::expected<T, IoError>) up to max(attempts, 1) times while it
// fails transiently, sleeping 200 ms, 400 ms, … between attempts.
template <class Operation>
auto retry(std::uint32_t attempts, Operation&& operation, const Sleep& sleep = sleep_for) -> decltype(operation()) {
  const std::uint32_t n = attempts == 0 ? 1 : attempts;
  auto wait = kFirstRetryWait;
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto result = operation();
    if (result || attempt >= n || !is_transient(result.error().code())) return result;
    platform::log::debug(kCopyLogTarget, kRetryingDebug,
                         {{"error", result.error().text()}, {"attempt", attempt}, {"attempts", n}});
    sleep(wait);
    wait *= 2;
  }
}

// The partial file of a destination: its name (lossy) followed by ".kestrova-part".
std::filesystem::path partial_path(const std::filesystem::path& destination);

// Copies the item's source over its destination through the partial file. The destination's
// folder is opened without following a link, and the partial file is made fresh in it (never
// written through a link), so nothing outside the folder is written. `source_meta` spares a
// second look at the source. Files above 64 MiB are streamed in 1 MiB chunks, asking `cancel`
// before each.
std::expected<std::uint64_t, PullError> copy_file(const PullItem& item, std::uint32_t attempts,
                                                  const std::optional<struct stat>& source_meta,
                                                  const CancelTest& cancel);

struct CopiedTest {
  bool copied = false;
  std::optional<struct stat> source_meta;  // when it was read
};

// Whether the destination already holds the source: same size and, unless `deep`, the same
// modification time to the nanosecond; with `deep`, the same SHA-256 (both read in chunks).
CopiedTest already_copied(const PullItem& item, std::uint32_t attempts, bool deep);

// copy_file for one required file, three attempts, never cancelled. The source must be a regular
// file: a link there is not followed and a pipe is not waited on.
std::expected<std::uint64_t, PullError> copy_atomically(const std::filesystem::path& source,
                                                        const std::filesystem::path& destination);

namespace clean_partials {

// Removes the partial files under `folder` (links are neither followed nor removed), adding one
// to `removed` for each.
void sweep(const std::filesystem::path& folder, std::uint64_t& removed);

}  // namespace clean_partials
}  // namespace kestrova::project_store::mirror
