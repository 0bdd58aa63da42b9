/*
 * Checks the copying layer of a pull: retrying, copying one file, staging a batch and sweeping up
 * leftovers. A copy is first written under a partial name beside its destination and then renamed,
 * so the tests look at both names after success, failure and cancellation. StagedBatch splits this
 * in two: CopyStager writes the partial files, and commit syncs them before renaming them all. The
 * fault counter used there is global, so it has to be armed just around the commit and disarmed
 * afterwards.
 */
#include "kestrova/project_store/mirror_copy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <set>
#include <vector>

#include "kestrova/platform/fault_injection.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::mirror {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

TEST(Retry, RepeatsOnlyTransientErrorsWithDoublingWaits) {
  struct Case {
    std::uint32_t attempts;
    // Attempts beyond the end of this list succeed.
    std::vector<int> failures;  // errno of each attempt until success
    std::size_t calls;
    std::vector<std::chrono::milliseconds> waits;
    bool ok;
  };
  // In the first case two resets cost waits of 200 and 400 ms and the third call succeeds. In the
  // second all three attempts fail, and there is no wait after the last one. EACCES and ENOENT end
  // the loop at once, and 0 attempts still makes one call.
  const std::vector<Case> cases = {
      {3, {ECONNRESET, ECONNRESET}, 3, {200ms, 400ms}, true},
      {3, {ETIMEDOUT, EHOSTUNREACH, EPIPE}, 3, {200ms, 400ms}, false},
      {3, {EACCES}, 1, {}, false},
      {3, {ENOENT}, 1, {}, false},
      {0, {ECONNRESET}, 1, {}, false},
      {1, {}, 1, {}, true},
      {5, {EAGAIN, EINTR, ENETDOWN, ECONNABORTED}, 5, {200ms, 400ms, 800ms, 1600ms}, true},
  };
  for (const Case& c : cases) {
    std::size_t calls = 0;
    std::vector<std::chrono::milliseconds> waits;
    // The waits go to a callback that only records them, so the test does not sleep.
    auto result = retry(
        c.attempts,
        [&]() -> std::expected<int, IoError> {
          if (calls < c.failures.size()) return std::unexpected(IoError::from_errno(c.failures[calls++]));
          ++calls;
          return 7;
        },
        [&](std::chrono::milliseconds w) { waits.push_back(w); });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(result.has_value(), c.ok);
  }
}

// Writes four bytes and lets resize_file extend the file with zeros, which makes a large file
// without writing all of its content.
void make_sized(const fs::path& file, std::uint64_t size) {
  write_bytes(file, "head");
  fs::resize_file(file, size);
}

TEST(CopyFile, LargeFilesAreStreamedAndCancelLeavesNoPartial) {
  TempDir dir;
  struct Case {
    std::uint64_t size;
    bool streamed;
  };
  // The two sizes straddle the limit: a file of exactly kLargeFileThreshold bytes is still copied
  // plainly, and one byte more is streamed.
  for (const Case c : {Case{kLargeFileThreshold, false}, Case{kLargeFileThreshold + 1, true}}) {
    const fs::path source = dir / "source.bin";
    make_sized(source, c.size);
    std::size_t asked = 0;
    const PullItem item{source, dir / "out/copy.bin", false, true};
    // The comma expression counts the question and answers false, so this copy runs to its end.
    auto copied = copy_file(item, 3, std::nullopt, [&] { return ++asked, false; });
    ASSERT_TRUE(copied) << copied.error().to_string();
    EXPECT_EQ(*copied, c.size);
    EXPECT_EQ(fs::file_size(item.destination), c.size);
    EXPECT_EQ(asked > 0, c.streamed);
    if (c.streamed) {
      EXPECT_EQ(asked, 66u);  // before each of the 65 chunks and before the end
    }

    // Without this the checks below that nothing exists would find the first copy.
    fs::remove(item.destination);
    asked = 0;
    // Turns true at the fourth question, after three chunks were written, so there is a partial
    // file to clean up.
    auto cancelled = copy_file(item, 3, std::nullopt, [&] { return ++asked > 3; });
    if (c.streamed) {
      ASSERT_FALSE(cancelled);
      EXPECT_TRUE(cancelled.error().is<PullError::Cancelled>());
      EXPECT_FALSE(fs::exists(item.destination));
      EXPECT_FALSE(fs::exists(partial_path(item.destination)));
    } else {
      EXPECT_TRUE(cancelled);  // a plain copy is not cancelled midway
    }
  }
}

TEST(CopyFile, KeepsTheNanosecondTimeAndPermissionsSoTheNextDownloadSkips) {
  TempDir dir;
  const fs::path source = dir / "photo.jpg";
  write_bytes(source, "jpeg bytes");
  // UTIME_OMIT leaves the access time alone. The odd nanosecond part exposes a copy that keeps
  // whole seconds only.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
  fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const PullItem item{source, dir / "copy/photo.jpg", false, true};
  // Nothing is at the destination yet, so the item has to be copied.
  EXPECT_FALSE(already_copied(item, 1, false).copied);
  ASSERT_TRUE(copy_file(item, 1, std::nullopt, {}));
  struct stat st{};
  ASSERT_EQ(::stat(item.destination.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(already_copied(item, 1, false).copied);
  EXPECT_TRUE(already_copied(item, 1, true).copied);

  // Same size and time, other bytes: only the deep test sees it.
  write_bytes(item.destination, "JPEG BYTES");
  // Writing the bytes moved the modification time; it is put back so that size and time match
  // again and only the content differs.
  ASSERT_EQ(::utimensat(AT_FDCWD, item.destination.c_str(), times, 0), 0);
  EXPECT_TRUE(already_copied(item, 1, false).copied);
  EXPECT_FALSE(already_copied(item, 1, true).copied);
  // The source's metadata is filled in even though the answer is that the file must be copied.
  EXPECT_TRUE(already_copied(item, 1, true).source_meta);
}

TEST(CopyFile, AFailedRenameNamesTheDestinationAndLeavesNoPartial) {
  TempDir dir;
  write_bytes(dir / "a.txt", "a");
  // A folder with a file in it stands at the destination, so the copy itself works and only the
  // final rename fails.
  write_bytes(dir / "out/a.txt/inside", "a folder where the file goes");
  auto copied = copy_atomically(dir / "a.txt", dir / "out/a.txt");
  ASSERT_FALSE(copied);
  const auto* e = copied.error().get_if<PullError::Copy>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->path, dir / "out/a.txt");
  EXPECT_FALSE(fs::exists(dir / "out/a.txt.kestrova-part"));

  // Here the source is what fails, so the error names the source and not the destination.
  auto missing = copy_atomically(dir / "gone.txt", dir / "out/b.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "failed to copy \"" + (dir / "gone.txt").string() + "\": No such file or directory (os error 2)");
}

TEST(CopyFile, PlantedLinksWriteNothingOutside) {
  TempDir dir, outside;
  write_bytes(dir / "tile.bin", "tile bytes");
  write_bytes(outside / "victim", "precious");

  // A link at the partial file's name is replaced, not written through.
  fs::create_directories(dir / "masks");
  fs::create_symlink(outside / "victim", dir / "masks/0_0.bin.kestrova-part");
  ASSERT_TRUE(copy_atomically(dir / "tile.bin", dir / "masks/0_0.bin"));
  EXPECT_EQ(read_bytes(dir / "masks/0_0.bin"), "tile bytes");
  EXPECT_EQ(read_bytes(outside / "victim"), "precious");

  // A link at the destination's folder fails the item, naming that folder.
  fs::create_directory_symlink(outside.path(), dir / "linked");
  auto through = copy_atomically(dir / "tile.bin", dir / "linked/0_0.bin");
  ASSERT_FALSE(through);
  const auto* e = through.error().get_if<PullError::Copy>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->path, dir / "linked");
  // Both names are checked, because a partial file written through the link would also land
  // outside.
  EXPECT_FALSE(fs::exists(outside / "0_0.bin"));
  EXPECT_FALSE(fs::exists(outside / "0_0.bin.kestrova-part"));
}

TEST(StagedBatch, RenamesOnlyAfterTheSyncAndSyncsEachFileWhenThatFails) {
  namespace fault = platform::fault::testing;
  struct Case {
    std::size_t files;
    bool sync_fails;
    std::uint64_t steps;  // of the commit: the file system's sync, each file's own, each rename
  };
  // With N files, N being kFileSystemSyncFiles, one sync covers them all and N renames follow: 1 +
  // N steps. If that sync fails, each file is synced by itself first: 1 + N + N. One file fewer
  // and the shared sync is not tried, which leaves a sync and a rename per file: 2 * (N - 1).
  for (const Case c : {Case{kFileSystemSyncFiles, false, 1 + kFileSystemSyncFiles},
                       Case{kFileSystemSyncFiles, true, 1 + 2 * kFileSystemSyncFiles},
                       Case{kFileSystemSyncFiles - 1, false, 2 * (kFileSystemSyncFiles - 1)}}) {
    TempDir dir;
    StagedBatch batch(dir.path());
    CopyStager stager;
    std::vector<PullItem> items;
    for (std::size_t i = 0; i < c.files; ++i) {
      // Alternates between two folders, so folders() must report each of them once.
      items.push_back({dir / fmt::format("src/{}.bin", i), dir / fmt::format("out/sub{}/{}.bin", i % 2, i), false, true});
      write_bytes(items.back().source, fmt::format("bytes of file {}", i));
      auto staged = stager.stage(items.back(), 3, std::nullopt, {});
      ASSERT_TRUE(staged) << staged.error().to_string();
      batch.add(std::move(*staged));
    }
    // Until the commit every file is whole under its partial name only.
    for (const PullItem& item : items) {
      EXPECT_FALSE(fs::exists(item.destination));
      EXPECT_EQ(read_bytes(partial_path(item.destination)), read_bytes(item.source));
    }
    // Armed after staging, so only the commit's steps are counted. Step 1 is the one that fails,
    // and in the large batch that is the file system's sync; Count lets every step pass.
    fault::arm(c.sync_fails ? fault::Action::FailWithIoError : fault::Action::Count, 1);
    const auto results = batch.commit();
    const std::uint64_t steps = fault::steps_seen();
    // Disarmed before the ASSERT lines, which return early on failure and would leave the fault
    // armed for later tests.
    fault::disarm();
    EXPECT_EQ(steps, c.steps) << c.files << " files";
    ASSERT_EQ(results.size(), c.files);
    for (std::size_t i = 0; i < c.files; ++i) {
      // Results come in the order the files were added, and a failed shared sync does not show in
      // them.
      ASSERT_TRUE(results[i]) << results[i].error().to_string();
      EXPECT_EQ(*results[i], read_bytes(items[i].source).size());
      EXPECT_EQ(read_bytes(items[i].destination), read_bytes(items[i].source));
      EXPECT_FALSE(fs::exists(partial_path(items[i].destination)));
    }
    EXPECT_EQ(batch.folders(), (std::set<fs::path>{dir / "out/sub0", dir / "out/sub1"}));
  }
}

TEST(Sweep, RemovesPartialsAtAnyDepthButLeavesLinks) {
  TempDir dir, outside;
  write_bytes(dir / "a/b/photo.jpg", "keep");
  write_bytes(dir / "a/b/photo.jpg.kestrova-part", "half");
  // A file whose whole name is the suffix counts as a partial too, which makes the second of the
  // two removals.
  write_bytes(dir / ".kestrova-part", "half");
  write_bytes(outside / "target.kestrova-part", "outside");
  fs::create_symlink(outside / "target.kestrova-part", dir / "a/link.kestrova-part");
  // The sweep must not walk through this link, or it would delete the target outside.
  fs::create_directory_symlink(outside.path(), dir / "a/folder-link");
  std::uint64_t removed = 0;
  clean_partials::sweep(dir.path(), removed);
  EXPECT_EQ(removed, 2u);
  EXPECT_TRUE(fs::exists(dir / "a/b/photo.jpg"));
  EXPECT_FALSE(fs::exists(dir / "a/b/photo.jpg.kestrova-part"));
  EXPECT_TRUE(fs::is_symlink(dir / "a/link.kestrova-part"));
  EXPECT_TRUE(fs::exists(outside / "target.kestrova-part"));
  // A folder that does not exist is no error, and the caller's running count stays as it was.
  clean_partials::sweep(dir / "nowhere", removed);
  EXPECT_EQ(removed, 2u);
}

}  // namespace
}  // namespace kestrova::project_store::mirror
