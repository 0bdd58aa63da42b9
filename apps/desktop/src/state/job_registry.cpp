/*
 * Keeps cancel flags by job id and claimed slot keys, each set behind its own lock. The registry
 * and the Registration share one flag, so a job can poll its copy without taking the lock, and the
 * flag outlives `remove` for as long as the job holds it.
 */
#include "state/job_registry.hpp"

#include "kestrova/platform/ulid.hpp"

namespace kestrova::desktop::state {

JobRegistry::Registration JobRegistry::register_job() {
  Registration r{platform::Ulid::generate().to_string(), std::make_shared<std::atomic<bool>>(false)};
  auto jobs = jobs_.lock_recover();
  jobs->emplace(r.job_id, r.cancel);
  return r;
}

JobRegistry::Registration JobRegistry::enter_job(std::string job_id) {
  Registration r{std::move(job_id), std::make_shared<std::atomic<bool>>(false)};
  auto jobs = jobs_.lock_recover();
  // The replaced flag stays with its earlier holder, but `cancel` no longer reaches it.
  jobs->insert_or_assign(r.job_id, r.cancel);
  return r;
}

bool JobRegistry::cancel(std::string_view job_id) {
  CancelFlag flag;
  {
    auto jobs = jobs_.lock_recover();
    auto it = jobs->find(job_id);
    if (it == jobs->end()) return false;
    // The copied pointer keeps the flag alive if `remove` erases the entry before the store.
    flag = it->second;
  }
  flag->store(true);
  return true;
}

void JobRegistry::cancel_all() {
  auto jobs = jobs_.lock_recover();
  for (const auto& [id, flag] : *jobs) flag->store(true);
}

void JobRegistry::remove(std::string_view job_id) {
  auto jobs = jobs_.lock_recover();
  if (auto it = jobs->find(job_id); it != jobs->end()) jobs->erase(it);
}

bool JobRegistry::contains(std::string_view job_id) {
  auto jobs = jobs_.lock_recover();
  return jobs->find(job_id) != jobs->end();
}

std::size_t JobRegistry::size() { return jobs_.lock_recover()->size(); }

// `insert` tests and claims under one lock, so of two callers with the same key just one gets
// true.
bool SlotSet::claim(std::string key) { return keys_.lock_recover()->insert(std::move(key)).second; }

void SlotSet::release(std::string_view key) {
  auto keys = keys_.lock_recover();
  if (auto it = keys->find(key); it != keys->end()) keys->erase(it);
}

bool SlotSet::held(std::string_view key) {
  auto keys = keys_.lock_recover();
  return keys->find(key) != keys->end();
}

bool SlotSet::empty() { return keys_.lock_recover()->empty(); }

}  // namespace kestrova::desktop::state
