// Two writers replacing the manifest from the same generation: only one may succeed, however
// their steps fall.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrova/project_store/workspace.hpp"
#include "support/corpus.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::workspace {
namespace {

namespace fs = std::filesystem;
using testing::list_names;
using testing::sample_corpus;
using testing::TempDir;
using testing::write_bytes;

fs::path claims(const fs::path& root) { return workspace_folder(root) / "claims"; }

std::string current(const fs::path& root) {
  auto manifest = read_generation_manifest(root);
  return manifest && *manifest ? (**manifest).generation_id : std::string();
}

// Puts a file's modification time `age` into the past.
void age_file(const fs::path& file, std::chrono::seconds age) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec - age.count(), st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

class Claims : public ::testing::Test {
 protected:
  void SetUp() override {
    auto written = write_materialized(dir.path(), sample.images, sample.annotations);
    ASSERT_TRUE(written);
    base = *written;
  }
  std::expected<std::optional<std::string>, ProjectStoreError> write_over(const std::optional<std::string>& on) {
    return write_prepared_over(dir.path(), prepare_generation(sample.images, sample.annotations), on);
  }
  TempDir dir;
  const testing::SampleCorpus sample = sample_corpus(4, 2);
  std::string base;
};

TEST_F(Claims, WritersOnOneBaseAtOnceNeverBothReplaceTheManifest) {
  constexpr int kRounds = 60;
  constexpr int kWriters = 4;
  for (int round = 0; round < kRounds; ++round) {
    const std::string on = current(dir.path());
    std::vector<PreparedGeneration> texts;
    for (int w = 0; w < kWriters; ++w) texts.push_back(prepare_generation(sample.images, sample.annotations));
    std::vector<std::optional<std::string>> won(kWriters);
    std::atomic<int> ready{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&, w] {
        ++ready;
        while (ready.load() < kWriters) std::this_thread::yield();
        auto written = write_prepared_over(dir.path(), texts[w], on);
        ASSERT_TRUE(written) << written.error().to_string();
        won[w] = *written;
      });
    for (auto& t : writers) t.join();
    std::vector<std::string> winners;
    for (const auto& w : won)
      if (w) winners.push_back(*w);
    ASSERT_EQ(winners.size(), 1u) << "round " << round;
    EXPECT_EQ(current(dir.path()), winners.front()) << "round " << round;
    prune_generations(dir.path());
  }
}

TEST_F(Claims, AClaimHeldByAWriterAtWorkRefusesAndOneLeftBehindIsPassedOver) {
  // Another writer has claimed the base and not yet renamed.
  write_bytes(claims(dir.path()) / (base + ".1.claim"), "01J0000000000000000000000B\n");
  auto refused = write_over(base);
  ASSERT_TRUE(refused) << refused.error().to_string();
  EXPECT_FALSE(*refused);
  EXPECT_EQ(current(dir.path()), base);

  // Still there long after: that writer stopped, and the next one takes the following slot.
  age_file(claims(dir.path()) / (base + ".1.claim"), std::chrono::minutes(3));
  auto written = write_over(base);
  ASSERT_TRUE(written) << written.error().to_string();
  ASSERT_TRUE(*written);
  EXPECT_EQ(current(dir.path()), **written);
  EXPECT_TRUE(fs::exists(claims(dir.path()) / (base + ".2.claim")));
}

TEST_F(Claims, TheFirstGenerationIsClaimedToo) {
  TempDir fresh;
  write_bytes(claims(fresh.path()) / "first.1.claim", "01J0000000000000000000000B\n");
  auto refused = write_prepared_over(fresh.path(), prepare_generation(sample.images, {}), std::nullopt);
  ASSERT_TRUE(refused) << refused.error().to_string();
  EXPECT_FALSE(*refused);
  EXPECT_EQ(current(fresh.path()), "");
}

TEST_F(Claims, APruneKeepsOnlyTheClaimsOnTheCurrentGeneration) {
  auto next = write_over(base);
  ASSERT_TRUE(next && *next);
  write_bytes(claims(dir.path()) / (**next + ".1.claim"), "in flight\n");
  write_bytes(claims(dir.path()) / "notes.txt", "kept");
  prune_generations(dir.path());
  EXPECT_EQ(list_names(claims(dir.path())), (std::vector<std::string>{**next + ".1.claim", "notes.txt"}));
  // A writer still holding the old base after the prune cannot publish on it.
  auto late = write_over(base);
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  EXPECT_EQ(current(dir.path()), **next);
}

TEST_F(Claims, ClaimsAreNeverMadeThroughALinkOutOfTheDataset) {
  TempDir outside;
  fs::create_symlink(outside.path(), claims(dir.path()));
  auto written = write_over(base);
  EXPECT_FALSE(written);
  EXPECT_EQ(current(dir.path()), base);
  EXPECT_TRUE(list_names(outside.path()).empty());
  prune_generations(dir.path());
  EXPECT_TRUE(fs::exists(outside.path()));
}

}  // namespace
}  // namespace kestrova::project_store::workspace
