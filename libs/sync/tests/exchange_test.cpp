// The exchange as the engine answers it, without a job: a shared project of three committed
// images and a local copy as a download leaves one (dataset folder, link, baseline).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "kestrova/project_store/mirror.hpp"
#include "kestrova/project_store/mirror_baseline.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "kestrova/sync/errors.hpp"
#include "kestrova/sync/exchange.hpp"
#include "support/files.hpp"

namespace kestrova::sync {
namespace {
namespace fs = std::filesystem;
namespace mirror = project_store::mirror;
namespace ws = project_store::workspace;
using namespace std::chrono_literals;

// Starts every test in the state where local copy, share and recorded baseline agree. A test then
// moves one or both sides with `change` and runs an exchange, so each difference the engine finds
// was made by the test.
class RunExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    file = testing::project_file();
    ASSERT_TRUE(project_store::project::write_project_file(remote(), file));
    std::vector<domain::ImageRecord> images;
    for (int i = 0; i < 3; ++i) {
      images.push_back(testing::image(fmt::format("img{}.jpg", i), 1));
      testing::write_text(remote() / "images" / images.back().relative_path, fmt::format("pixels {}", i));
    }
    ASSERT_TRUE(ws::write_materialized(remote(), images, {testing::box_on(images[0].id)}));
    // Has to come after the corpus is committed to the share: the copy then carries the same
    // generation, with the same images and revisions, and neither side is ahead.
    fs::copy(remote(), local(), fs::copy_options::recursive);
    mirror::MirrorLink link;
    link.project_id = file.project_id;
    link.remote_root = remote().string();
    link.local_root = local().string();
    link.created_at = platform::time::now();
    link.last_pull_at = link.created_at;
    // The link names the share's generation as the last one agreed on. Together with the revisions
    // written below it is the reference from which later changes on either side are recognised.
    link.baseline_generation_id = generation(remote());
    link.pull_state = mirror::PullState::Complete;
    link.baseline_verified = true;
    ASSERT_TRUE(mirror::write_link(app(), link));
    mirror::Baseline baseline;
    // Each image is recorded at its committed revision of 1, so one call to `change` takes an
    // image past the baseline on that side only.
    for (const auto& r : images) baseline[r.id] = r.revision;
    ASSERT_TRUE(mirror::write_baseline_revisions(app(), file.project_id, baseline));
  }
  fs::path app() const { return dir.path() / "app"; }
  fs::path local() const { return dir.path() / "local"; }
  fs::path remote() const { return dir.path() / "share"; }
  // Dereferences both the read result and the optional in it without a check, so it may only be
  // called for a root that has a committed generation.
  static std::string generation(const fs::path& root) { return (*ws::read_generation_manifest(root))->generation_id; }
  // Commits a new generation in which one image differs. `which` is an index into the committed
  // images, 0 to 2 here, and is not checked.
  void change(const fs::path& root, std::size_t which, std::uint32_t width) {
    auto corpus = **ws::read_materialized(root);
    corpus.images[which].width = width;
    // The width alone would not mark the image as newer; the revision is what is held against the
    // baseline, here 2 against 1.
    corpus.images[which].revision += 1;
    ASSERT_TRUE(ws::write_materialized(root, corpus.images, corpus.annotations));
  }
  // The answer has two layers: the outer one fails with an error, and the inner one is empty when
  // the exchange was cancelled. `cancelled` is fixed for the whole run, so a cancelled run hears
  // yes from its first question on.
  Attempt<ExchangeOutcome> exchange(Exchange kind, bool cancelled = false, std::uint32_t attempts = 1) {
    phases.clear();
    waits.clear();
    const platform::work::Controls controls{[cancelled] { return cancelled; },
                                            [this](const platform::work::Progress& p) {
                                              // Lets progress arrive from several threads without
                                              // damaging the list. The tests read `phases` only
                                              // after run_exchange has returned.
                                              std::lock_guard lock(mutex);
                                              // Only a change of phase is stored, so the expected
                                              // lists do not depend on how many reports a phase
                                              // sends.
                                              if (phases.empty() || phases.back() != p.phase)
                                                phases.emplace_back(p.phase);
                                            }};
    // The callback for waiting notes the duration and returns at once, so retries cost no time and
    // can be counted.
    return run_exchange(kind, SyncRequest{file.project_id, local(), remote(), 2s, attempts}, app(), controls,
                        [this](std::chrono::milliseconds w) { waits.push_back(w); });
  }

  testing::ScratchDir dir;
  project_store::project::ProjectFile file;
  std::mutex mutex;
  std::vector<std::string> phases;  // each run of one phase once
  std::vector<std::chrono::milliseconds> waits;
};

// An unchanged share ends the work after planning: there is no merging or publishing phase, and
// the local copy keeps its generation instead of getting a new one with equal content.
TEST_F(RunExchange, ARefreshOfAnUnchangedShareIsAlreadyCurrent) {
  const std::string before = generation(local());
  auto done = exchange(Exchange::Refresh);
  // The error may be read only when the outer layer failed, so a cancelled answer prints no
  // message.
  ASSERT_TRUE(done && *done) << (done ? "" : done.error().message);
  const auto& outcome = std::get<RefreshOutcome>(**done);
  EXPECT_TRUE(outcome.already_current);
  EXPECT_FALSE(changes_local_corpus(**done));
  EXPECT_EQ(phases, (std::vector<std::string>{"planning"}));
  EXPECT_EQ(generation(local()), before);
}

TEST_F(RunExchange, ARefreshTakesTheSharedChangeAndRecordsTheGeneration) {
  change(remote(), 1, 111);
  auto done = exchange(Exchange::Refresh);
  ASSERT_TRUE(done && *done) << (done ? "" : done.error().message);
  const auto& outcome = std::get<RefreshOutcome>(**done);
  EXPECT_FALSE(outcome.already_current);
  EXPECT_TRUE(outcome.conflicted_image_ids.empty());
  EXPECT_TRUE(changes_local_corpus(**done));
  EXPECT_EQ((**ws::read_materialized(local())).images[1].width, 111u);
  const auto link = *mirror::mirror_for_project(app(), file.project_id);
  // The baseline has to move along with the refresh; with the old one the next exchange would take
  // the same shared change for a new one.
  EXPECT_EQ(link.baseline_generation_id, generation(remote()));
  EXPECT_TRUE(link.baseline_verified);
  // Only the first three phases are fixed, and later ones may follow. The size is asserted first
  // because the range below would otherwise run past the end.
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(phases.begin(), phases.begin() + 3),
            (std::vector<std::string>{"planning", "merging", "publishing"}));
}

// Only the local copy moved, so the share can take its state without a merge. A push leaves the
// local corpus alone, which is why changes_local_corpus answers no.
TEST_F(RunExchange, ASendOfTheCopysCommitFastForwardsTheShare) {
  change(local(), 2, 222);
  auto done = exchange(Exchange::Push);
  ASSERT_TRUE(done && *done) << (done ? "" : done.error().message);
  const auto& outcome = std::get<PushOutcome>(**done);
  EXPECT_TRUE(outcome.was_fast_forward);
  EXPECT_FALSE(changes_local_corpus(**done));
  ASSERT_TRUE(outcome.generation_id);
  EXPECT_EQ(*outcome.generation_id, generation(remote()));
  EXPECT_EQ((**ws::read_materialized(remote())).images[2].width, 222u);
  // The link is read again from disk after the push, so this checks the stored baseline and not a
  // value held in memory.
  EXPECT_EQ(mirror::mirror_for_project(app(), file.project_id)->baseline_generation_id, outcome.generation_id);
}

// Both sides are changed first, so push and refresh each have work that the cancel must prevent.
// Being cancelled is no error: the answer succeeds and is empty.
TEST_F(RunExchange, ACancelBeforeAnyWriteAnswersNoneAndLeavesBothSides) {
  change(remote(), 1, 111);
  change(local(), 2, 222);
  for (const Exchange kind : {Exchange::Push, Exchange::Refresh}) {
    SCOPED_TRACE(kind == Exchange::Push ? "send" : "refresh");
    const std::string here = generation(local());
    const std::string there = generation(remote());
    auto done = exchange(kind, true);
    ASSERT_TRUE(done);
    EXPECT_FALSE(*done);
    EXPECT_EQ(generation(local()), here);
    EXPECT_EQ(generation(remote()), there);
  }
}

TEST_F(RunExchange, AMissingShareFailsAtOnceInBothDirections) {
  fs::remove_all(remote());
  for (const Exchange kind : {Exchange::Push, Exchange::Refresh}) {
    // Three attempts are allowed, yet no wait is recorded: a missing share is reported straight
    // away and not retried.
    auto done = exchange(kind, false, 3);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, kRemoteMissingCode);
    EXPECT_TRUE(waits.empty());
  }
}

}  // namespace
}  // namespace kestrova::sync
