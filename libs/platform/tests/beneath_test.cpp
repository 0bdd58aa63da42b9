/*
 * Checks that opening and resolving a path never leads out of a given root folder, whether through
 * "..", an absolute path or a link. A fixture builds a fresh tree with links that stay inside,
 * links that escape and broken ones. One table of paths and outcomes drives both open() and
 * resolve(), so the two are held to the same answers. Further tests cover open flags, renames
 * going on in another thread, and the helpers for path and error texts.
 */
#include "kestrova/platform/beneath.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>

#include "kestrova/platform/fd_io.hpp"
#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::platform::beneath {
namespace {
namespace fs = std::filesystem;
using fd_io::UniqueFd;

// root/ holds the dataset, outside/ a file of this computer that no path below root may reach.
class Beneath : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::write_bytes(root() / "in.txt", "inside");
    test_support::write_bytes(root() / "sub" / "deep" / "x.txt", "deep");
    test_support::write_bytes(outside() / "secret.txt", "secret");
    // Canonical needs an existing folder, so the files are written first. The absolute links carry
    // this form because the temporary folder's own path may pass through a link.
    const fs::path real_root = fs::canonical(root());
    fs::create_symlink("in.txt", root() / "same");
    // A relative link is read from the folder that holds it, so this one climbs from sub/ to root/
    // and stays inside.
    fs::create_symlink("../in.txt", root() / "sub" / "up");
    fs::create_symlink(real_root / "in.txt", root() / "absolute_in");
    fs::create_symlink(real_root / "sub", root() / "absolute_folder_in");
    fs::create_symlink("sub", root() / "folder_in");
    fs::create_symlink(fs::canonical(outside()) / "secret.txt", root() / "absolute_out");
    fs::create_symlink("../outside/secret.txt", root() / "relative_out");
    // Two steps up from sub/deep is root; the third leaves it.
    fs::create_symlink("../../../outside/secret.txt", root() / "sub" / "deep" / "climbs_out");
    fs::create_symlink(fs::canonical(outside()), root() / "folder_out");
    // Leads to the folder above root, so parent/outside/secret.txt escapes without any ".." in the
    // path asked for.
    fs::create_symlink("..", root() / "parent");
    // Points at itself, so following it never ends and gives ELOOP.
    fs::create_symlink("loop", root() / "loop");
    fs::create_symlink("missing.txt", root() / "dangling");
  }

  fs::path root() const { return dir_ / "root"; }
  fs::path outside() const { return dir_ / "outside"; }

  test_support::TempDir dir_;
};

// `contents` alone decides which branch a test takes. A refused path has no `resolved` either, and
// an accepted one has error 0.
struct Case {
  const char* path;
  const char* contents;  // nullptr: refused
  int error;             // the errno when refused
  const char* resolved;  // the resolved path below root
};

// "./sub//deep/../../in.txt" goes down two folders and back up two, so it is accepted;
// "sub/../../outside/secret.txt" goes up once too often. The files aimed at in outside/ do exist,
// so their refusal comes from the boundary and not from a missing file. "in.txt/x" uses a file as
// a folder, hence ENOTDIR.
constexpr std::array kCases = {
    Case{"in.txt", "inside", 0, "in.txt"},
    Case{"./sub//deep/../../in.txt", "inside", 0, "in.txt"},
    Case{"same", "inside", 0, "in.txt"},
    Case{"sub/up", "inside", 0, "in.txt"},
    Case{"absolute_in", "inside", 0, "in.txt"},
    Case{"absolute_folder_in/deep/x.txt", "deep", 0, "sub/deep/x.txt"},
    Case{"folder_in/deep/x.txt", "deep", 0, "sub/deep/x.txt"},
    Case{"folder_in/../in.txt", "inside", 0, "in.txt"},
    Case{"absolute_out", nullptr, kLeadsOut, nullptr},
    Case{"relative_out", nullptr, kLeadsOut, nullptr},
    Case{"sub/deep/climbs_out", nullptr, kLeadsOut, nullptr},
    Case{"folder_out/secret.txt", nullptr, kLeadsOut, nullptr},
    Case{"parent/outside/secret.txt", nullptr, kLeadsOut, nullptr},
    Case{"../outside/secret.txt", nullptr, kLeadsOut, nullptr},
    Case{"sub/../../outside/secret.txt", nullptr, kLeadsOut, nullptr},
    Case{"/etc/passwd", nullptr, kLeadsOut, nullptr},
    Case{"loop", nullptr, ELOOP, nullptr},
    Case{"dangling", nullptr, ENOENT, nullptr},
    Case{"none.txt", nullptr, ENOENT, nullptr},
    Case{"in.txt/x", nullptr, ENOTDIR, nullptr},
};

// 64 bytes are more than the fixture's files hold. A failed read gives an empty string, which then
// fails the comparison with the expected contents.
std::string read_all(int fd) {
  std::string text(64, '\0');
  auto got = fd_io::read_full(fd, std::as_writable_bytes(std::span(text)));
  text.resize(got ? *got : 0);
  return text;
}

TEST_F(Beneath, OpensWhatStaysInsideAndRefusesEveryWayOut) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    // Cleared so that a value left by an earlier case cannot pass for this one's.
    errno = 0;
    const UniqueFd fd(open(root(), c.path, O_RDONLY | O_NONBLOCK));
    if (c.contents == nullptr) {
      EXPECT_FALSE(fd.valid());
      EXPECT_EQ(errno, c.error);
    } else {
      ASSERT_TRUE(fd.valid()) << errno;
      EXPECT_EQ(read_all(fd.get()), c.contents);
    }
  }
}

TEST_F(Beneath, ResolvesToTheLinkFreePathInsideTheRoot) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto resolved = resolve(root(), c.path);
    if (c.contents == nullptr) {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error(), c.error);
    } else {
      ASSERT_TRUE(resolved.has_value()) << resolved.error();
      // The expected path is built on root() as the caller spelled it, so the answer must keep
      // that spelling even where an absolute link carried the canonical one.
      EXPECT_EQ(*resolved, root() / c.resolved);
      EXPECT_FALSE(fs::is_symlink(*resolved));
    }
  }
}

TEST_F(Beneath, FolderAndPathFlagsOpenTheFolderOrTheFileItself) {
  const UniqueFd folder(open(root(), "folder_in/deep", O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(folder.valid());
  const UniqueFd file(open_at(folder.get(), "x.txt", O_RDONLY));
  ASSERT_TRUE(file.valid());
  EXPECT_EQ(read_all(file.get()), "deep");
  // Beneath an inner folder, its parent is already out.
  errno = 0;
  EXPECT_FALSE(UniqueFd(open_at(folder.get(), "../../in.txt", O_RDONLY)).valid());
  EXPECT_EQ(errno, kLeadsOut);
  // An empty path stands for the root itself.
  EXPECT_TRUE(UniqueFd(open(root(), "", O_PATH | O_DIRECTORY)).valid());
  // O_PATH gives no access to contents, yet a link out is refused all the same.
  EXPECT_FALSE(UniqueFd(open(root(), "folder_out", O_PATH)).valid());
  // A folder reached through a link that stays inside, the kernel refusing the absolute one.
  for (const char* path : {"folder_in", "absolute_folder_in", "sub/../absolute_folder_in"}) {
    const UniqueFd linked(open(root(), path, O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(linked.valid()) << path;
    // Reading below the descriptor shows that it is the linked folder `sub`, not just some valid
    // descriptor.
    EXPECT_TRUE(UniqueFd(open_at(linked.get(), "deep/x.txt", O_RDONLY)).valid()) << path;
  }
  errno = 0;
  EXPECT_FALSE(UniqueFd(open(root(), "in.txt", O_RDONLY | O_DIRECTORY)).valid());
  EXPECT_EQ(errno, ENOTDIR);
  errno = 0;
  // The link is followed first and its target is a plain file, so the answer matches the one for
  // in.txt itself.
  EXPECT_FALSE(UniqueFd(open(root(), "absolute_in", O_RDONLY | O_DIRECTORY)).valid());
  EXPECT_EQ(errno, ENOTDIR);
  // The caller's own O_NOFOLLOW still refuses a link as the last step, inside or not.
  for (const char* path : {"same", "absolute_in", "absolute_folder_in/../same"}) {
    errno = 0;
    EXPECT_FALSE(UniqueFd(open(root(), path, O_RDONLY | O_NOFOLLOW)).valid()) << path;
    EXPECT_EQ(errno, ELOOP) << path;
  }
  // The link is a middle step here; O_NOFOLLOW concerns the last one, x.txt, which is a plain
  // file.
  EXPECT_TRUE(UniqueFd(open(root(), "absolute_folder_in/deep/x.txt", O_RDONLY | O_NOFOLLOW)).valid());
}

// The kernel gives up on ".." when anything on the machine is renamed meanwhile; the open does not.
TEST_F(Beneath, RenamesElsewhereNeverFailAnOpenThroughTheParent) {
  std::atomic<bool> done = false;
  std::thread renamer([&] {
    const fs::path a = dir_ / "a", b = dir_ / "b";
    test_support::write_bytes(a, "x");
    // The renames sit in the loop's step, there and back each turn. The error_code overloads keep
    // a failed rename from throwing, which would end the process from this thread.
    for (std::error_code ec; !done.load(); fs::rename(a, b, ec), fs::rename(b, a, ec)) {}
  });
  int failures = 0;
  // The clash depends on timing, so the open is tried many times, through a link whose target
  // holds "..". Failures are counted because a fatal assertion here would return before the join,
  // and destroying a joinable thread ends the process.
  for (int i = 0; i < 20000; ++i) {
    const UniqueFd fd(open(root(), "sub/up", O_RDONLY));
    if (!fd.valid()) ++failures;
  }
  done = true;
  renamer.join();
  EXPECT_EQ(failures, 0);
}

// A match must end at a separator: "/shared/a" begins with the text "/share" but lies in another
// folder, so it comes back whole. The root itself gives an empty path.
TEST(BeneathInside, GivesWhatFollowsTheRootAndLeavesAnyOtherPathAsItIs) {
  struct Case {
    const char* root;
    const char* path;
    const char* inside;
  };
  for (const Case& c : {Case{"/share", "/share/images/a.jpg", "images/a.jpg"}, Case{"/share/", "/share/a", "a"},
                        Case{"/share", "/share//a", "a"}, Case{"/share", "/share", ""}, Case{"/", "/etc/x", "etc/x"},
                        Case{"/share", "/shared/a", "/shared/a"}, Case{"/share", "/other/a", "/other/a"},
                        Case{"", "a/b", "a/b"}})
    EXPECT_EQ(inside(c.root, c.path), fs::path(c.inside)) << c.root << " " << c.path;
}

TEST(BeneathText, NamesALinkOutAndLeavesOtherErrorsToTheSystem) {
  EXPECT_EQ(error_text(kLeadsOut), kLeadsOutMessage);
  EXPECT_EQ(error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrova::platform::beneath
