/*
 * Saves the value of each name given at construction and clears it, so a test starts with those
 * variables unset whatever the shell exported; the destructor restores them. set() is static and
 * records nothing, so only names passed to the constructor are put back.
 */
#pragma once
// Sets environment variables for one test and puts every named one back afterwards.

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::project_store::testing {

class EnvGuard {
 public:
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      // Copied before the unsetenv below, which may invalidate getenv's pointer; nullopt keeps an
      // unset variable apart from one set to empty.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // nullptr unsets.
  static void set(const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kestrova::project_store::testing
