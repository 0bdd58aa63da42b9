/*
 * Records by dataset root which lease keys and presence flag are held, with each change made under
 * one lock. A root's entry lasts only while it has a key or the flag, so `take` never hands back a
 * root with nothing to let go of.
 */
#include "state/holdings.hpp"

namespace kestrova::desktop::state {

void Holdings::lease_taken(const std::filesystem::path& root, std::string_view key) {
  auto held = held_.lock_recover();
  (*held)[root].keys.emplace(key);
}

void Holdings::lease_released(const std::filesystem::path& root, std::string_view key) {
  auto held = held_.lock_recover();
  auto it = held->find(root);
  if (it == held->end()) return;
  if (auto k = it->second.keys.find(key); k != it->second.keys.end()) it->second.keys.erase(k);
  if (it->second.keys.empty() && !it->second.presence) held->erase(it);
}

void Holdings::presence_written(const std::filesystem::path& root) {
  auto held = held_.lock_recover();
  (*held)[root].presence = true;
}

void Holdings::presence_cleared(const std::filesystem::path& root) {
  auto held = held_.lock_recover();
  auto it = held->find(root);
  if (it == held->end()) return;
  it->second.presence = false;
  if (it->second.keys.empty()) held->erase(it);
}

std::vector<Holdings::Held> Holdings::take() {
  std::map<std::filesystem::path, Entry> all;
  {
    auto held = held_.lock_recover();
    // The swap leaves the shared map empty, so the copying below runs without the lock and a
    // second call returns only what was noted since.
    all.swap(*held);
  }
  std::vector<Held> out;
  out.reserve(all.size());
  for (auto& [root, entry] : all)
    out.push_back(Held{root, std::vector<std::string>(entry.keys.begin(), entry.keys.end()), entry.presence});
  return out;
}

}  // namespace kestrova::desktop::state
