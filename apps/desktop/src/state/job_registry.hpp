#pragma once
// The registries of running jobs (job id -> cancel flag) and the set of sync slots.

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "kestrova/platform/lock.hpp"

namespace kestrova::desktop::state {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class JobRegistry {
 public:
  using Jobs = std::map<std::string, CancelFlag, std::less<>>;
  struct Registration {
    std::string job_id;  // a ULID text, no prefix
    CancelFlag cancel;   // false at registration
  };

  // A new job id with a fresh cancel flag.
  Registration register_job();
  // An entry under an id the caller chose (replacing one of the same id).
  Registration enter_job(std::string job_id);
  // Sets the job's flag; false when no such job is registered.
  bool cancel(std::string_view job_id);
  // Sets the flag of every registered job.
  void cancel_all();
  void remove(std::string_view job_id);
  bool contains(std::string_view job_id);
  std::size_t size();
  // Keeps the registry locked while the guard lives: no job registers or ends meanwhile.
  platform::lock::Guard<Jobs> hold() { return jobs_.lock_recover(); }

 private:
  platform::lock::PoisonMutex<Jobs> jobs_;
};

// Claim keys: a claim fails while its key is held.
class SlotSet {
 public:
  bool claim(std::string key);
  void release(std::string_view key);
  bool held(std::string_view key);
  bool empty();
  // Runs `read` on the keys with the set locked; it must take no lock but the assistant's engine.
  template <class F>
  decltype(auto) while_locked(F&& read) {
    auto keys = keys_.lock_recover();
    return std::forward<F>(read)(std::as_const(*keys));
  }

 private:
  platform::lock::PoisonMutex<std::set<std::string, std::less<>>> keys_;
};

}  // namespace kestrova::desktop::state
