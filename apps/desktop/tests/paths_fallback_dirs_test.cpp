/*
 * Checks how a private folder is obtained under a temporary one: created when missing, reused when
 * it is the user's own, and replaced by a differently named sibling when the name is taken by
 * something else. Each test sets up a scratch folder, makes the call and then inspects the disk
 * without following links. The last test covers the wrapper that hands back a path even when no
 * folder can be made.
 */
#include "paths/fallback_dirs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "kestrova/platform/log.hpp"
#include "project/temp_dir.hpp"

namespace kestrova::desktop::paths {
namespace {
namespace fs = std::filesystem;
using testing::ScratchDir;

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the set-id and
// sticky bits along with the permissions.
mode_t mode_of(const fs::path& p) {
  struct stat info {};
  EXPECT_EQ(::lstat(p.c_str(), &info), 0) << p;
  return info.st_mode & 07777;
}

// A link to a private folder does not count, and the mode must be exactly 0700: 0500 fails as well
// as 0755.
bool is_real_private_dir(const fs::path& p) {
  struct stat info {};
  if (::lstat(p.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 07777) == 0700;
}

TEST(FallbackDirs, MissingFolderIsCreatedOwnerOnly) {
  ScratchDir tmp;
  auto dir = private_fallback_dir(tmp.path(), "kestrova-logs");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, tmp.path() / "kestrova-logs");
  EXPECT_TRUE(is_real_private_dir(*dir));
}

TEST(FallbackDirs, OwnFolderIsReusedAndTightened) {
  ScratchDir tmp;
  // The mode is set by a separate chmod, because the umask would narrow the one given at creation.
  fs::create_directory(tmp.path() / "kestrova-appdata");
  ::chmod((tmp.path() / "kestrova-appdata").c_str(), 0777);
  testing::write_text(tmp.path() / "kestrova-appdata" / "identity.json", "{}");
  auto dir = private_fallback_dir(tmp.path(), "kestrova-appdata");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, tmp.path() / "kestrova-appdata");
  EXPECT_TRUE(is_real_private_dir(*dir));
  EXPECT_TRUE(fs::exists(*dir / "identity.json"));
}

TEST(FallbackDirs, MissingTemporaryFolderIsMade) {
  ScratchDir tmp;
  auto dir = private_fallback_dir(tmp.path() / "no" / "such", "kestrova-logs");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_TRUE(is_real_private_dir(*dir));
}

// A name planted by someone else: never entered, never changed; a new private folder instead.
struct Planted {
  const char* what;
  // `at` is the name the code will ask for; `elsewhere` is where a planted link leads.
  void (*plant)(const fs::path& at, const fs::path& elsewhere);
};

const Planted kPlanted[] = {
    {"link to a folder", [](const fs::path& at, const fs::path& elsewhere) {
       fs::create_directory(elsewhere);
       ::chmod(elsewhere.c_str(), 0755);
       fs::create_directory_symlink(elsewhere, at);
     }},
    {"dangling link", [](const fs::path& at, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, at); }},
    {"regular file", [](const fs::path& at, const fs::path&) { testing::write_text(at, "x"); }},
};

TEST(FallbackDirs, PlantedNamesAreNotUsed) {
  for (const Planted& c : kPlanted) {
    SCOPED_TRACE(c.what);
    ScratchDir tmp;
    const fs::path at = tmp.path() / "kestrova-logs";
    const fs::path elsewhere = tmp.path() / "victim";
    c.plant(at, elsewhere);
    platform::log::ScopedCapture capture;
    auto dir = private_fallback_dir(tmp.path(), "kestrova-logs");
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_NE(*dir, at);
    EXPECT_EQ(dir->parent_path(), tmp.path());
    EXPECT_TRUE(dir->filename().string().starts_with("kestrova-logs-"));
    EXPECT_TRUE(is_real_private_dir(*dir));
    EXPECT_EQ(capture.sink().find(kRefusedFolder).size(), 1u);
    // The first case makes this folder itself. After the dangling link it exists only if the link
    // was followed, and a target made owner-only would then fail the mode check.
    if (fs::is_directory(elsewhere)) {
      EXPECT_EQ(mode_of(elsewhere), 0755u) << "the link's target was changed";
    }
  }
}

TEST(FallbackDirs, FolderOfAnotherUserIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  ScratchDir tmp;
  const fs::path theirs = tmp.path() / "kestrova-appdata";
  // Open to everyone, so the owner is what rules it out, not a lack of access.
  fs::create_directory(theirs);
  ::chmod(theirs.c_str(), 0777);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto dir = private_fallback_dir(tmp.path(), "kestrova-appdata");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_NE(*dir, theirs);
  EXPECT_TRUE(is_real_private_dir(*dir));
  EXPECT_EQ(mode_of(theirs), 0777u);
}

TEST(FallbackDirs, EmptyTemporaryFolderGivesARelativeName) {
  ScratchDir tmp;
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  auto dir = private_fallback_dir(fs::path(), "kestrova-logs");
  // Restored before the assertion, which may return early and leave later tests in a folder that
  // is gone.
  fs::current_path(cwd);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, fs::path("kestrova-logs"));
  EXPECT_TRUE(is_real_private_dir(tmp.path() / "kestrova-logs"));
}

TEST(FallbackDirs, SetupFormKeepsThePathWhenNothingCanBeMade) {
  ScratchDir tmp;
  testing::write_text(tmp.path() / "file", "x");
  platform::log::ScopedCapture capture;
  // The parent is a regular file, so neither this name nor a substitute beside it can be made.
  const fs::path wanted = tmp.path() / "file" / "kestrova-logs";
  EXPECT_EQ(secure_fallback_dir(wanted), wanted);
  EXPECT_EQ(capture.sink().find(kNoPrivateFolder).size(), 1u);
  EXPECT_EQ(secure_fallback_dir(tmp.path() / "kestrova-logs"), tmp.path() / "kestrova-logs");
  EXPECT_TRUE(is_real_private_dir(tmp.path() / "kestrova-logs"));
}

}  // namespace
}  // namespace kestrova::desktop::paths
