#pragma once
// What a sync checks of the shared folder before it merges with it: that it still holds this
// project. A folder that no longer holds one (an unmounted share's empty mount point) or now
// holds another must never be taken for an empty corpus.

#include <atomic>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/domain/error.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/project_store/reachability.hpp"
#include "kestrova/sync/errors.hpp"

namespace kestrova::sync {

// "sync.remote_mismatch" when the shared folder's project file names another project; a file
// that cannot be read is "sync.remote_read_failed", and none at all "sync.remote_missing".
std::expected<void, domain::ErrorEnvelope> same_project_on_share(const std::filesystem::path& remote_root,
                                                               const domain::ProjectId& project);

// Whether the caller of a share call stopped waiting for it. Work that answers late checks it
// before it writes anything more, and says what it does only through `unless_given_up`: its
// caller has already reported its end, so nothing may reach the interface after that.
class GiveUp {
 public:
  bool given_up() const {
    std::lock_guard lock(mutex_);
    return given_up_;
  }
  void give_up() {
    std::lock_guard lock(mutex_);
    given_up_ = true;
  }
  template <class F>
  void unless_given_up(F&& f) {
    std::lock_guard lock(mutex_);
    if (!given_up_) f();
  }

 private:
  mutable std::mutex mutex_;
  bool given_up_ = false;
};

// Runs `work` (returning std::expected<T, domain::ErrorEnvelope>) on a share thread under the per-call
// deadline, as work on the share root `root`; no answer in time, or no thread to run it on, is
// "sync.unreachable" with `unreachable_message`, and `gave_up` (when given) is marked before this returns.
template <class T, class Work>
std::expected<T, domain::ErrorEnvelope> on_share(const std::filesystem::path& root, std::chrono::nanoseconds deadline,
                                               std::string_view unreachable_message,
                                               const std::shared_ptr<GiveUp>& gave_up, Work work) {
  using Answer = std::expected<T, domain::ErrorEnvelope>;
  std::optional<Answer> answer;
  try {
    answer = project_store::reachability::run_on_share<Answer>(root, deadline, std::move(work));
  } catch (const std::exception&) {
    answer.reset();
  }
  if (!answer) {
    if (gave_up) gave_up->give_up();
    return std::unexpected(sync_error(kUnreachableCode, std::string(unreachable_message)));
  }
  return std::move(*answer);
}

}  // namespace kestrova::sync
