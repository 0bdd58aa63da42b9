#pragma once
// Test support: a shared folder that stalls, slows down or fails on demand, mounted for one test
// by the FUSE pass-through kestrova-test-share onto a scratch folder. Every stall is released
// and the mount removed on destruction, also when the test failed.

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kestrova/testing/build_paths.hpp"
#include "kestrova/testing/temp_dir.hpp"

extern char** environ;

namespace kestrova::test_support {

class TestShare {
 public:
  // Off: every lookup reaches the share, so a rename shows at once. On: entries and attributes
  // are kept for a second, as a network share's client keeps them.
  enum class Caching { Off, On };

  explicit TestShare(Caching caching = Caching::Off) { start(caching); }
  // A second mount of `backing` (another share's backing folder): the same files as another
  // machine, or a sandbox with a mount of its own, reaches them, its calls held by none of the
  // other mount's rules. Its own rules hold only its own calls.
  explicit TestShare(std::filesystem::path backing) : backing_(std::move(backing)) { start(Caching::Off); }
  ~TestShare() {
    set_rules("");  // calls the daemon holds are answered before it goes
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 300 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (pid_ > 0) ::umount2(path().c_str(), MNT_DETACH);  // a daemon that was killed leaves its mount
  }
  TestShare(const TestShare&) = delete;
  TestShare& operator=(const TestShare&) = delete;

  // Empty when the share is mounted; else why not (the test then skips).
  const std::string& unavailable() const { return reason_; }
  // The share as the code under test sees it.
  std::filesystem::path path() const { return dir_ / "share"; }
  // The same files, reached without the share (to set up and check them).
  std::filesystem::path backing() const { return backing_.empty() ? dir_ / "backing" : backing_; }
  // One rule a line, as kestrova-test-share reads them; "" releases every stall.
  void set_rules(const std::string& rules) const {
    const std::filesystem::path temp = dir_ / "control.tmp";
    std::ofstream(temp, std::ios::binary | std::ios::trunc) << rules;
    std::filesystem::rename(temp, control());
  }

 private:
  void start(Caching caching) {
    const std::string daemon = test_share_program();
    if (daemon.empty()) {
      reason_ = "the test share was not built (libfuse3-dev is missing)";
      return;
    }
    if (::access("/dev/fuse", F_OK) != 0) {
      reason_ = "/dev/fuse is absent, so no test share can be mounted";
      return;
    }
    std::filesystem::create_directories(backing());
    std::filesystem::create_directories(path());
    set_rules("");
    const std::string backing_text = backing().string(), mount_text = path().string(), control_text = control().string();
    char cache_flag[] = "--cache";
    char* argv[] = {const_cast<char*>(daemon.c_str()), const_cast<char*>(backing_text.c_str()),
                    const_cast<char*>(mount_text.c_str()), const_cast<char*>(control_text.c_str()),
                    caching == Caching::On ? cache_flag : nullptr, nullptr};
    if (::posix_spawn(&pid_, daemon.c_str(), nullptr, nullptr, argv, environ) != 0) {
      pid_ = -1;
      reason_ = "kestrova-test-share could not be started";
      return;
    }
    for (int i = 0; i < 500 && !mounted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!mounted()) reason_ = "kestrova-test-share did not mount within 5 s";
  }
  std::filesystem::path control() const { return dir_ / "control"; }
  bool mounted() const {
    struct statfs st {};
    constexpr long kFuseMagic = 0x65735546;
    return ::statfs(path().c_str(), &st) == 0 && st.f_type == kFuseMagic;
  }

  TempDir dir_{"kestrova-share"};
  std::filesystem::path backing_;
  pid_t pid_ = -1;
  std::string reason_;
};

}  // namespace kestrova::test_support

// Skips the test when no test share could be mounted.
#define KESTROVA_REQUIRE_TEST_SHARE(share)                  \
  do {                                                       \
    if (!(share).unavailable().empty()) GTEST_SKIP() << (share).unavailable(); \
  } while (false)
