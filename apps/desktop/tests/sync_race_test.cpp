// Two devices sending to one shared folder at once. The other device's whole send runs between
// two file steps of this device's send, at each step in turn, so every interleaving is tried
// without timing.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kestrova/platform/fault_injection.hpp"
#include "support/sync_exchange.hpp"

namespace kestrova::desktop::commands::sync {
namespace {
namespace fs = std::filesystem;
namespace fault = platform::fault::testing;
namespace ws = project_store::workspace;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::mask_on;
using testing::read_text;
using testing::write_text;

// Long enough that the other device's send, run inside one of this device's file steps, is
// never taken for a share that stopped answering.
constexpr auto kPatient = 120s;

class Race : public fixtures::ExchangeFixture {
 protected:
  void SetUp() override {
    make_share();
    download("other");
    device("other");
  }
  void TearDown() override {
    fault::disarm();
    fault::observe({});
  }
  // This device paints a mask on image 1 and changes its width; the other changes image 2.
  void commit_both() {
    auto painted = corpus(local());
    painted.annotations.push_back(mask_on(images[1].id, "m1"));
    painted.images[1].width = 50;
    painted.images[1].revision += 1;
    write_text(local() / ".kestrova/workspace/masks/m1/0_0.bin", "tile a");
    write_text(local() / ".kestrova/workspace/masks/m1/0_1.bin", "tile b");
    ASSERT_TRUE(ws::write_materialized(local(), painted.images, painted.annotations));
    change(local("other"), 2, 70);
  }
  const std::vector<std::string> folders = {"share", "app", "other"};
  Json send(const std::string& name) { return push(request(1, kPatient, name), no_wait, name); }
  // Runs `at_step(n)` before the n-th file step, counting from 1; the steps taken while it runs
  // are not counted.
  void before_each_step(std::function<void(std::uint64_t)> at_step) {
    auto inside = std::make_shared<std::atomic<bool>>(false);
    auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
    fault::observe([inside, count, at_step = std::move(at_step)] {
      if (inside->exchange(true)) return;
      at_step(++*count);
      inside->store(false);
    });
    fault::arm(fault::Action::Count);
  }
  void expect_both_on_share(std::uint64_t step) {
    const auto shared = corpus(remote());
    EXPECT_EQ(shared.images[1].width, 50u) << "step " << step;
    EXPECT_EQ(shared.images[2].width, 70u) << "step " << step;
    EXPECT_EQ(read_text(remote() / ".kestrova/workspace/masks/m1/0_1.bin"), "tile b") << "step " << step;
  }
};

TEST_F(Race, EveryInterleavingOfTwoSendsKeepsBothChanges) {
  commit_both();
  snapshot(folders);
  // A plain run finds how many steps the send takes and the step that switches the shared
  // manifest.
  std::vector<std::string> seen;
  before_each_step([&](std::uint64_t) {
    auto manifest = ws::read_generation_manifest(remote());
    seen.push_back(manifest && *manifest ? (*manifest)->generation_id : "");
  });
  ASSERT_EQ(send("app")["type"], "pushed");
  fault::disarm();
  const std::uint64_t steps = seen.size();
  ASSERT_GT(steps, 10u);
  std::uint64_t switch_step = 0;
  for (std::uint64_t i = 1; i < steps && switch_step == 0; ++i)
    if (seen[i] != seen[0]) switch_step = i;  // seen[i] is before step i + 1
  ASSERT_GT(switch_step, 0u);

  for (std::uint64_t step = 1; step <= steps; ++step) {
    restore(folders);
    std::optional<Json> other;
    before_each_step([&](std::uint64_t n) {
      if (n == step) other = send("other");
    });
    const Json mine = send("app");
    fault::disarm();
    ASSERT_TRUE(other) << "step " << step;
    ASSERT_EQ(mine["type"], "pushed") << "step " << step << ": " << mine.dump();
    if ((*other)["type"] != "pushed") {
      // Only while this send holds its claim on the manifest's generation, just before the switch;
      // the other device was told, and its work goes out with its next send.
      ASSERT_EQ((*other)["error"]["message"], std::string(kLostRaceMessage)) << "step " << step << ": " << other->dump();
      EXPECT_LE(step, switch_step) << "step " << step;
      EXPECT_EQ(corpus(remote()).images[1].width, 50u) << "step " << step;
      const Json again = send("other");
      ASSERT_EQ(again["type"], "pushed") << "step " << step << ": " << again.dump();
    }
    expect_both_on_share(step);
    // Whichever came second merged the first one's change, and neither is a conflict.
    EXPECT_EQ(mine["outcome"]["conflictedImageIds"], Json::array()) << "step " << step;
    const Json fetched = refresh("other");
    ASSERT_EQ(fetched["type"], "refreshed") << "step " << step << ": " << fetched.dump();
    EXPECT_EQ(fetched["outcome"]["conflictedImageIds"], Json::array()) << "step " << step;
    EXPECT_EQ(corpus(local("other")).images[1].width, 50u) << "step " << step;
    const Json mine_fetched = refresh("app");
    ASSERT_EQ(mine_fetched["type"], "refreshed") << "step " << step << ": " << mine_fetched.dump();
    EXPECT_EQ(mine_fetched["outcome"]["conflictedImageIds"], Json::array()) << "step " << step;
    EXPECT_EQ(corpus(local()).images[2].width, 70u) << "step " << step;
  }
}

TEST_F(Race, ASendThatKeepsLosingGivesUpAndPublishesNothing) {
  commit_both();
  const auto before = corpus(remote());
  const auto before_link = link();
  // Another device publishes before every step of this send.
  before_each_step([&](std::uint64_t) { ASSERT_TRUE(ws::write_materialized(remote(), before.images, before.annotations)); });
  const Json end = send("app");
  fault::disarm();
  ASSERT_EQ(end["type"], "failed") << end.dump();
  EXPECT_EQ(end["error"]["code"], std::string(kRemoteWriteFailedCode));
  EXPECT_EQ(end["error"]["message"], std::string(kLostRaceMessage));
  EXPECT_EQ(corpus(remote()).images[1].width, before.images[1].width);
  EXPECT_EQ(link(), before_link);

  // Once the share is quiet again the send goes through.
  const Json again = send("app");
  ASSERT_EQ(again["type"], "pushed") << again.dump();
  EXPECT_EQ(corpus(remote()).images[1].width, 50u);
}

// Both devices' sends on their own threads, started together: every send that says "pushed"
// has its change on the share, and one that lost says so and goes through when sent again.
TEST_F(Race, SendsAtTheSameMomentLoseNoAcknowledgedChange) {
  constexpr int kRounds = 100;
  commit_both();
  snapshot(folders);
  device("app");
  device("other");
  const auto send_on_thread = [&](const std::string& name) {
    const SyncRequest r = request(1, kPatient, name);
    auto fake = run_job([&](jobs::Report& job) { push_to_remote(job, r, no_wait); }, devices.at(name));
    const auto emitted = fake ? fake->emitted() : decltype(fake->emitted()){};
    return emitted.empty() ? Json() : emitted.back().second;
  };
  int both_pushed = 0;
  for (int round = 0; round < kRounds; ++round) {
    restore(folders);
    std::atomic<int> ready{0};
    Json answers[2];
    const std::string names[2] = {"app", "other"};
    std::thread sends[2];
    for (int i = 0; i < 2; ++i)
      sends[i] = std::thread([&, i] {
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        answers[i] = send_on_thread(names[i]);
      });
    for (auto& t : sends) t.join();
    const auto shared = corpus(remote());
    const std::uint32_t widths[2] = {shared.images[1].width, shared.images[2].width};
    const std::uint32_t wanted[2] = {50u, 70u};
    int pushed = 0;
    for (int i = 0; i < 2; ++i) {
      if (answers[i]["type"] == "pushed") {
        ++pushed;
        EXPECT_EQ(widths[i], wanted[i]) << "round " << round << ": " << names[i] << " was told it sent "
                                        << answers[i].dump() << " but the share lacks its change";
      } else {
        ASSERT_EQ(answers[i]["type"], "failed") << "round " << round << ": " << answers[i].dump();
        EXPECT_EQ(answers[i]["error"]["message"], std::string(kLostRaceMessage)) << "round " << round;
      }
    }
    ASSERT_GE(pushed, 1) << "round " << round;
    if (pushed == 2) {
      EXPECT_NE(answers[0]["outcome"]["generationId"], answers[1]["outcome"]["generationId"]) << "round " << round;
    }
    if (pushed == 2) ++both_pushed;
    // Neither send can be a fast-forward from the same base as the other's.
    EXPECT_FALSE(pushed == 2 && answers[0]["outcome"]["wasFastForward"] == true &&
                 answers[1]["outcome"]["wasFastForward"] == true)
        << "round " << round;
    for (int i = 0; i < 2; ++i)
      if (answers[i]["type"] != "pushed") {
        ASSERT_EQ(send(names[i])["type"], "pushed") << "round " << round;
      }
    expect_both_on_share(static_cast<std::uint64_t>(round));
  }
  RecordProperty("roundsBothPushed", both_pushed);
}

}  // namespace
}  // namespace kestrova::desktop::commands::sync
