/*
 * Covers hashing of files to SHA-256 hex digests, one at a time and across worker threads.
 * `hash_files` takes paths, cancel and progress controls, a hash function and a thread count, and
 * gives one slot per path in the same order, or nothing when cancelled. The tests pass their own
 * hash functions to count calls, set the cancel flag or throw partway. Most run the same checks on
 * one thread and on several, since the result must not depend on the number of workers.
 */
#include "kestrova/validator/scan/hashing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrova/platform/sha256.hpp"
#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::validator::scan {
namespace {
namespace fs = std::filesystem;
using ScratchDir = test_support::TempDir;

// The digest of zero bytes, written out so that the empty-file check doesn't rest on
// `Sha256::hex`, the helper used for the other expectations.
constexpr std::string_view kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Returns the path so that a call can be nested in another. The stream is closed by then, so the
// bytes can be read back at once.
fs::path write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A cancel read from `cancel`; each progress report's count of files finished goes to `progress`.
platform::work::Controls controls(const std::atomic<bool>& cancel, std::vector<std::uint64_t>* progress = nullptr) {
  // The callbacks keep a reference to `cancel` and the raw `progress` pointer, so both must
  // outlive the controls. The vector has no lock: reports must not arrive from two threads at
  // once.
  return {[&cancel] { return cancel.load(); }, [progress](const platform::work::Progress& p) {
            if (progress != nullptr) progress->push_back(p.done);
          }};
}

// Each file's content holds its index, so a digest in the wrong slot can't match.
std::vector<fs::path> numbered_files(const fs::path& dir, int n) {
  std::vector<fs::path> paths;
  for (int i = 0; i < n; ++i) paths.push_back(write(dir / ("f" + std::to_string(i)), "file " + std::to_string(i)));
  return paths;
}

TEST(HashFile, DigestOfTheWholeContentAcrossBufferEdges) {
  ScratchDir dir;
  // One byte past two full buffers, and an empty file.
  const std::string big(2 * kHashBufferBytes + 1, 'x');
  EXPECT_EQ(hash_file(write(dir.path() / "big", big)), platform::Sha256::hex(big));
  EXPECT_EQ(hash_file(write(dir.path() / "empty", "")), std::string(kEmptyDigest));
  EXPECT_EQ(hash_file(dir.path() / "gone"), std::nullopt);
  EXPECT_EQ(hash_file(dir.path()), std::nullopt);  // a folder opens but cannot be read
}

TEST(HashFiles, WorkerCountIsBoundByFilesThreadsAndFour) {
  struct Case {
    std::size_t files, available, workers;
  };
  // The smallest of the three limits wins: 60 files on 8 threads give 4 workers, 3 files on 2
  // threads give 2, and 1 file gives 1.
  for (const Case& c : {Case{60, 8, 4}, Case{3, 2, 2}, Case{1, 8, 1}, Case{60, 1, 1}, Case{4, 4, 4}, Case{5, 64, 4}})
    EXPECT_EQ(hash_worker_count(c.files, c.available), c.workers) << c.files << " files, " << c.available;
  EXPECT_GE(available_threads(), 1u);
}

TEST(HashFiles, SixtyFilesInPathOrderWithProgressEveryTwentyFive) {
  ScratchDir dir;
  const auto paths = numbered_files(dir.path(), 60);
  for (std::size_t threads : {1u, 8u}) {
    std::atomic<bool> cancel{false};
    std::vector<std::uint64_t> progress;
    auto results = hash_files(paths, controls(cancel, &progress), hash_file, threads);
    ASSERT_TRUE(results) << threads;
    // Reports come after 25 and 50 files and at the end. The exact sequence must also hold with
    // several workers, so counting and reporting can't interleave.
    EXPECT_EQ(progress, (std::vector<std::uint64_t>{25, 50, 60})) << threads;
    ASSERT_EQ(results->size(), 60u);
    for (int i = 0; i < 60; ++i) EXPECT_EQ((*results)[i], platform::Sha256::hex("file " + std::to_string(i)));
  }
}

TEST(HashFiles, UnreadableEntriesLeaveTheOthersFilled) {
  ScratchDir dir;
  fs::create_directory(dir.path() / "folder");
  const std::vector<fs::path> paths = {write(dir.path() / "a", "a"), dir.path() / "folder", dir.path() / "vanished",
                                       write(dir.path() / "b", "b")};
  for (std::size_t threads : {1u, 4u}) {
    std::atomic<bool> cancel{false};
    std::vector<std::uint64_t> progress;
    auto results = hash_files(paths, controls(cancel, &progress), hash_file, threads);
    ASSERT_TRUE(results);
    EXPECT_EQ(*results, (HashResults{platform::Sha256::hex("a"), std::nullopt, std::nullopt, platform::Sha256::hex("b")}));
    // Unreadable entries count as finished too. Four files never reach the step of 25, so the one
    // report is the final one.
    EXPECT_EQ(progress, (std::vector<std::uint64_t>{4}));
  }
}

TEST(HashFiles, CancelSetBeforeHashesNothing) {
  ScratchDir dir;
  const auto paths = numbered_files(dir.path(), 10);
  for (std::size_t threads : {1u, 4u}) {
    std::atomic<bool> cancel{true};
    std::atomic<int> hashed{0};
    auto count = [&](const fs::path& p) {
      ++hashed;
      return hash_file(p);
    };
    EXPECT_EQ(hash_files(paths, controls(cancel), count, threads), std::nullopt);
    // The flag has to be polled before a worker takes its first file, not just between files.
    EXPECT_EQ(hashed.load(), 0) << threads;
  }
}

TEST(HashFiles, CancelDuringHashingEndsEveryWorkerAfterItsFile) {
  ScratchDir dir;
  const auto paths = numbered_files(dir.path(), 100);
  for (std::size_t threads : {1u, 4u}) {
    std::atomic<bool> cancel{false};
    std::atomic<int> hashed{0};
    auto cancelling = [&](const fs::path& p) {
      // The increment is atomic, so exactly one call sees the value 3 and sets the flag.
      if (++hashed == 3) cancel.store(true);
      return hash_file(p);
    };
    EXPECT_EQ(hash_files(paths, controls(cancel), cancelling, threads), std::nullopt);
    // Each worker finishes the file it is on and takes no other.
    EXPECT_LE(hashed.load(), 3 + static_cast<int>(threads) - 1) << threads;
  }
}

TEST(HashFiles, AFaultInAWorkerIsRaisedAfterAllHaveEnded) {
  ScratchDir dir;
  const auto paths = numbered_files(dir.path(), 40);
  for (std::size_t threads : {1u, 4u}) {
    std::atomic<bool> cancel{false};
    std::atomic<int> running{0};
    auto faulty = [&](const fs::path& p) -> std::optional<std::string> {
      ++running;
      if (p.filename() == "f7") {
        // Taken back before the throw, so `running` counts just the calls still in progress.
        --running;
        throw std::runtime_error("disk on fire");
      }
      auto d = hash_file(p);
      --running;
      return d;
    };
    EXPECT_THROW(hash_files(paths, controls(cancel), faulty, threads), std::runtime_error);
    // The hash function refers to locals of this loop. A worker still running after the exception
    // arrived would use them after they are gone.
    EXPECT_EQ(running.load(), 0);
  }
}

}  // namespace
}  // namespace kestrova::validator::scan
