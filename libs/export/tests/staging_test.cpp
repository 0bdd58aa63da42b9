// The sweep of staging folders that exports left: it removes only folders it can tell are ours
// and that nobody holds, in this process or another.

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "kestrova/export/staging.hpp"
#include "kestrova/platform/ulid.hpp"
#include "kestrova/testing/temp_dir.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// Holds the marker's lock from a child process until told to let go.
class ForeignHold {
 public:
  explicit ForeignHold(const fs::path& marker) {
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      const int fd = ::open(marker.c_str(), O_RDONLY);
      char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(done[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    release_ = done[1];
    char c = 'n';
    held_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
  }
  ~ForeignHold() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ForeignHold(const ForeignHold&) = delete;
  ForeignHold& operator=(const ForeignHold&) = delete;
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

TEST(StagingSweep, RemovesEveryUnheldFolderOfOursWhateverItsAge) {
  test_support::TempDir dir;
  const std::string id = platform::Ulid::generate().to_string();
  const std::string marker = ".kestrova-staging";
  struct Case {
    std::string name;
    std::string marker;  // none when empty
    bool removed;
  };
  const std::vector<Case> cases = {
      {".old.staging-" + id, marker, true},
      {".new.staging-" + id, marker, true},           // changed just now: its export has still ended
      {".unnamed.staging-" + id, marker + ".new", true},  // ended before its marker got its name
      {".creating.staging-" + id, marker + ".new", false},  // its marker is made, not yet locked
      {".b.staging-" + id, "", false},                // a look-alike without our marker
      {".e.staging-" + id, ".other", false},
      {".c.staging-not-a-ulid-at-all-xx", marker, false},
      {"d.staging-" + id, marker, false},             // no leading dot
      {".staging-" + id, marker, false},              // nothing between the dot and "staging-"
      {".held.staging-" + id, marker, false},         // an export of this process is writing it
      {".foreign.staging-" + id, marker, false},      // an export of another process is writing it
      {".link.staging-" + id, "", false},             // its marker is a link
  };
  for (const Case& c : cases) {
    fs::create_directories(dir / c.name / "images");
    std::ofstream(dir / c.name / "images/a.jpg") << "x";
    if (!c.marker.empty()) std::ofstream(dir / c.name / c.marker);
  }
  fs::last_write_time(dir / (".old.staging-" + id), fs::file_time_type::clock::now() - std::chrono::hours(30));
  fs::last_write_time(dir / (".unnamed.staging-" + id) / (marker + ".new"),
                      fs::file_time_type::clock::now() - std::chrono::minutes(2));
  fs::create_directories(dir / "target");
  std::ofstream(dir / "target/keep.txt") << "mine";
  fs::create_symlink(dir / "target", dir / (".link.staging-" + id) / ".kestrova-staging");
  const int held = ::open((dir / (".held.staging-" + id) / ".kestrova-staging").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  {
    ForeignHold foreign(dir / (".foreign.staging-" + id) / ".kestrova-staging");
    ASSERT_TRUE(foreign.held());
    export_::sweep_stale_staging(dir.path());
  }
  ::close(held);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(dir / "target/keep.txt"));
}

TEST(StagingSweep, AFolderBeingCreatedIsNeverSweptFromUnderIt) {
  test_support::TempDir dir;
  const fs::path staging = dir / (".e.staging-" + platform::Ulid::generate().to_string());
  auto hold = export_::create_staging(staging);
  ASSERT_TRUE(hold.has_value());
  export_::sweep_stale_staging(dir.path());
  EXPECT_TRUE(fs::exists(staging / ".kestrova-staging"));
  EXPECT_EQ(std::distance(fs::directory_iterator(staging), fs::directory_iterator()), 1);
  hold->release();
  export_::sweep_stale_staging(dir.path());
  EXPECT_FALSE(fs::exists(staging));
}

}  // namespace
}  // namespace kestrova
