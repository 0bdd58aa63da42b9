#pragma once
// What this process holds in the datasets it worked in that other devices see: its leases and
// its presence record, by dataset root. Let go of when the process ends, so that another device
// sees an image as free at once rather than when the lease expires.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/platform/lock.hpp"

namespace kestrova::desktop::state {

class Holdings {
 public:
  struct Held {
    std::filesystem::path root;
    std::vector<std::string> lease_keys;  // in key order
    bool presence = false;
  };

  // Noted when the write is asked for: one the share never answered is let go of as well.
  void lease_taken(const std::filesystem::path& root, std::string_view key);
  void lease_released(const std::filesystem::path& root, std::string_view key);
  void presence_written(const std::filesystem::path& root);
  void presence_cleared(const std::filesystem::path& root);

  // Everything still held, by root in path order; forgotten here.
  std::vector<Held> take();

 private:
  struct Entry {
    std::set<std::string, std::less<>> keys;
    bool presence = false;
  };
  platform::lock::PoisonMutex<std::map<std::filesystem::path, Entry>> held_;
};

}  // namespace kestrova::desktop::state
