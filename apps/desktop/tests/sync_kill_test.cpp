// A refresh and a send killed (SIGKILL) before each of their file steps in turn, in a child
// process: what they leave is always whole, and the next one finishes without conflicts.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kestrova/sync/masks.hpp"
#include "kestrova/platform/fault_injection.hpp"
#include "support/sync_exchange.hpp"

namespace kestrova::desktop::commands::sync {
namespace {
namespace fs = std::filesystem;
namespace fault = platform::fault::testing;
namespace ws = project_store::workspace;
using Json = nlohmann::ordered_json;
using testing::mask_on;
using testing::read_text;
using testing::write_text;

class Killed : public fixtures::ExchangeFixture {
 protected:
  // A mask painted on image 0 on `root`, committed with a change of its width.
  void paint(const fs::path& root, std::uint32_t width) {
    auto painted = corpus(root);
    painted.annotations.push_back(mask_on(images[0].id, "m1"));
    painted.images[0].width = width;
    painted.images[0].revision += 1;
    write_text(root / ".kestrova/workspace/masks/m1/0_0.bin", "tile a");
    write_text(root / ".kestrova/workspace/masks/m1/0_1.bin", "tile b");
    ASSERT_TRUE(ws::write_materialized(root, painted.images, painted.annotations));
  }
  const std::vector<std::string> folders = {"share", "app"};
  // Runs `job` in a child armed with `action` at `step`; answers the child's wait status. A
  // child that is not killed writes the number of steps it saw.
  template <class Job>
  int in_child(fault::Action action, std::uint64_t step, Job job) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      fault::arm(action, step);
      job();
      const std::uint64_t seen = fault::steps_seen();
      fault::disarm();
      write_text(dir.path() / "steps", std::to_string(seen));
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
  template <class Job>
  std::uint64_t count_steps(Job job) {
    EXPECT_EQ(in_child(fault::Action::Count, 0, job), 0);
    return std::stoull(read_text(dir.path() / "steps"));
  }
  // Every mask the corpus names has its tiles whole in the folder's workspace.
  void expect_masks_whole(const fs::path& root, std::uint64_t step) {
    for (const auto& id : mask_ids_of(corpus(root).annotations)) {
      const fs::path folder = root / ".kestrova/workspace/masks" / id;
      EXPECT_EQ(read_text(folder / "0_0.bin"), "tile a") << "step " << step;
      EXPECT_EQ(read_text(folder / "0_1.bin"), "tile b") << "step " << step;
    }
  }
};

TEST_F(Killed, ARefreshKilledAtAnyStepLeavesAWholeCopyAndTheNextEndsWithoutConflicts) {
  paint(remote(), 111);
  change(local(), 2, 222);
  snapshot(folders);
  const auto job = [&] { refresh(); };
  const std::uint64_t steps = count_steps(job);
  ASSERT_GT(steps, 10u);
  for (std::uint64_t step = 1; step <= steps; ++step) {
    restore(folders);
    ASSERT_TRUE(WIFSIGNALED(in_child(fault::Action::Kill, step, job))) << "step " << step;
    // The copy's manifest names a whole generation, and its own committed edit is there.
    auto here = ws::read_materialized(local());
    ASSERT_TRUE(here && *here) << "step " << step;
    EXPECT_EQ((**here).images[2].width, 222u) << "step " << step;

    const Json end = refresh();
    ASSERT_EQ(end["type"], "refreshed") << "step " << step << ": " << end.dump();
    EXPECT_EQ(end["outcome"]["conflictedImageIds"], Json::array()) << "step " << step;
    const auto after = corpus(local());
    EXPECT_EQ(after.images[0].width, 111u) << "step " << step;
    EXPECT_EQ(after.images[2].width, 222u) << "step " << step;
    // The copy's generation is written before the tiles are fetched; the next refresh fetches
    // whatever a kill left out.
    expect_masks_whole(local(), step);
  }
}

// After a kill that came once the share's manifest had moved, the copy may be edited again
// before the next exchange: that exchange takes the cut-off send's work as agreed, so editing
// the same image again is no conflict with itself.
TEST_F(Killed, ASendKilledAtAnyStepLeavesAWholeShareAndTheNextSendsEverything) {
  paint(local(), 50);
  change(remote(), 2, 70);  // the send merges, so the copy is written to as well
  snapshot(folders);
  const std::string unpublished = (*ws::read_generation_manifest(remote()))->generation_id;
  const auto job = [&] { push(); };
  const std::uint64_t steps = count_steps(job);
  ASSERT_GT(steps, 10u);
  struct Then {
    const char* name;
    bool edit_again;     // image 0 once more, committed in the copy
    bool refresh_first;  // a refresh before the send
  };
  const Then thens[] = {{"send", false, false}, {"edit, send", true, false}, {"edit, refresh, send", true, true}};
  std::uint64_t published_steps = 0;
  for (std::uint64_t step = 1; step <= steps; ++step) {
    for (const Then& then : thens) {
      const std::string at = fmt::format("step {} then {}", step, then.name);
      restore(folders);
      ASSERT_TRUE(WIFSIGNALED(in_child(fault::Action::Kill, step, job))) << at;
      // The share's manifest names generation files that verify, and their masks are whole.
      auto shared = ws::read_materialized(remote());
      ASSERT_TRUE(shared && *shared) << at;
      EXPECT_EQ((**shared).images[2].width, 70u) << at;
      expect_masks_whole(remote(), step);
      auto here = ws::read_materialized(local());
      ASSERT_TRUE(here && *here) << at;
      EXPECT_EQ((**here).images[0].width, 50u) << at;
      const bool published = (*ws::read_generation_manifest(remote()))->generation_id != unpublished;
      if (then.edit_again && !published) break;
      if (then.edit_again && then.refresh_first) ++published_steps;

      const std::uint32_t mine = then.edit_again ? 51 : 50;
      if (then.edit_again) change(local(), 0, mine);
      if (then.refresh_first) {
        const Json brought = refresh();
        ASSERT_EQ(brought["type"], "refreshed") << at << ": " << brought.dump();
        EXPECT_EQ(brought["outcome"]["conflictedImageIds"], Json::array()) << at;
        EXPECT_EQ(corpus(local()).images[0].width, mine) << at;
        EXPECT_EQ(corpus(local()).images[2].width, 70u) << at;
      }
      const Json end = push();
      ASSERT_EQ(end["type"], "pushed") << at << ": " << end.dump();
      EXPECT_EQ(end["outcome"]["conflictedImageIds"], Json::array()) << at;
      const auto after = corpus(remote());
      EXPECT_EQ(after.images[0].width, mine) << at;
      EXPECT_EQ(after.images[2].width, 70u) << at;
      expect_masks_whole(remote(), step);
      EXPECT_EQ(corpus(local()).images[2].width, 70u) << at;
    }
  }
  EXPECT_GT(published_steps, 0u) << "some kill comes after the share's manifest moved";
}

}  // namespace
}  // namespace kestrova::desktop::commands::sync
