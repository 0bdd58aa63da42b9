// Opening a project on a shared folder that stops answering (kestrova-test-share): the open ends
// at the share deadline or at a cancel, never waits for the share, and holds up nothing else.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "commands/project/close.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/reachability.hpp"
#include "kestrova/testing/test_share.hpp"
#include "project_commands/fixture.hpp"
#include "run/shutdown.hpp"
#include "support/share_calls.hpp"

namespace kestrova::desktop::commands::project {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Dataset;
using testing::ProjectEnv;

constexpr std::string_view kUnreachable = "could not reach {}; check the connection and try again";

class OpenOnAStalledShare : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTROVA_REQUIRE_TEST_SHARE(share);
    // A project of one image in the share's folder, set up while the share answered.
    Dataset d;
    d.image("a.jpg", 16, 16, std::string("0 0.5 0.5 0.2 0.2\n"));
    fs::copy(d.root(), share.backing(), fs::copy_options::recursive);
    auto made = import_now({share.path().string(), "yolo_detection", "images", "labels", std::nullopt, std::nullopt},
                           *env.state, ProjectImportMode::Initialize);
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_TRUE(close_project(*env.state, true));
    dispatcher.manage(env.state);
  }
  void TearDown() override {
    share.set_rules("");
    desktop::test::drain_share_calls();
  }

  // A project of one image in a local folder, not open.
  void make_local_project(Dataset& other) {
    other.image("b.jpg", 16, 16, std::string("0 0.5 0.5 0.2 0.2\n"));
    env.initialize(other);
    EXPECT_TRUE(close_project(*env.state, true));
  }
  void share_deadline(int ms) {
    desktop::testing::write_text(env.app_data.path() / "app-settings.json",
                                 fmt::format(R"({{"networkProbeTimeoutMs": {}}})", ms));
  }
  std::shared_ptr<test::Answer> call(std::string name, Json args = Json::object()) {
    auto answer = std::make_shared<test::Answer>();
    dispatch_or_refuse(dispatcher, Call{std::move(name), std::move(args), answer});
    return answer;
  }
  std::optional<fs::path> open_root() {
    auto open = env.state->open_project.lock_recover();
    return *open ? std::optional<fs::path>((*open)->root) : std::nullopt;
  }

  test_support::TestShare share;
  ProjectEnv env;
  Dispatcher dispatcher{build_command_table(), env.app};
};

TEST_F(OpenOnAStalledShare, ADirectOpenEndsAtTheShareDeadlineWhileOtherCommandsAnswer) {
  share_deadline(500);
  Dataset other;
  make_local_project(other);
  // Where the share stops answering: the first look at the folder, its project file, its
  // records, and its review sets (read after the recent-projects entry).
  for (const char* pattern : {"*", "/.kestrova/project.json", "/.kestrova/workspace*", "/.kestrova/review-sets.json"}) {
    SCOPED_TRACE(pattern);
    share.set_rules(fmt::format("stall {}\n", pattern));
    auto open = call("project_open", {{"path", share.path().string()}});

    const auto health = call("app_get_health")->json_within(1s);
    ASSERT_TRUE(health) << "health waited for the open";
    EXPECT_TRUE(health->contains("ok")) << health->dump();
    const auto started = call("project_open_start", {{"path", other.root().string()}})->json_within(1s);
    ASSERT_TRUE(started && (*started)["ok"].is_string()) << "the open of another folder waited for the open";
    const std::string job = (*started)["ok"].get<std::string>();
    env.wait_for_job_end(job);
    EXPECT_EQ(env.event_types(job).back(), "openCompleted");

    // The share still holds its calls back meanwhile.
    const auto answer = open->json_within(20s);
    ASSERT_TRUE(answer) << "the open waited for the share";
    ASSERT_TRUE(answer->contains("error")) << answer->dump();
    EXPECT_EQ((*answer)["error"]["code"], "sync.unreachable");
    EXPECT_EQ((*answer)["error"]["message"], fmt::format(fmt::runtime(kUnreachable), share.path().string()));
    EXPECT_EQ(open_root(), other.root()) << "the open that ended changed the open project";

    share.set_rules("");
    desktop::test::drain_share_calls();
    ASSERT_TRUE(close_project(*env.state, true));
  }
  // Answering again, the share opens as before (under a deadline no load reaches).
  share_deadline(30000);
  const auto answer = call("project_open", {{"path", share.path().string()}})->json_within(20s);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"]["kind"], "alreadyOpen") << answer->dump();
  EXPECT_EQ(open_root(), share.path());
}

// The longest deadline the settings allow, so that only the cancel can end the wait.
TEST_F(OpenOnAStalledShare, AnOpenJobWaitingOnTheShareEndsAtOnceWhenCancelled) {
  share_deadline(30000);
  share.set_rules("stall *\n");
  const auto started = call("project_open_start", {{"path", share.path().string()}})->json_within(1s);
  ASSERT_TRUE(started && (*started)["ok"].is_string());
  const std::string job = (*started)["ok"].get<std::string>();
  std::this_thread::sleep_for(100ms);  // into the share's stall
  const auto cancelled = call("project_job_cancel", {{"jobId", job}})->json_within(1s);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->dump(), R"({"ok":null})");
  const auto cancelled_at = Clock::now();
  env.wait_for_job_end(job);
  EXPECT_LT(Clock::now() - cancelled_at, 10s) << "the job waited for the deadline, not its cancel";
  EXPECT_EQ(env.event_types(job), (std::vector<std::string>{"progress", "cancelled"}));
  EXPECT_FALSE(open_root());
}

// The direct open's only cancel is the end of the process, which also holds its bound while the
// share call it left behind never returns.
TEST_F(OpenOnAStalledShare, TheEndOfTheProcessEndsADirectOpenWithinItsBound) {
  share_deadline(30000);
  share.set_rules("stall *\n");
  platform::log::ScopedCapture capture(platform::log::Level::Warn);
  auto open = call("project_open", {{"path", share.path().string()}});
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  EXPECT_FALSE(run::shut_down(*env.state, 2s)) << "a share call still runs";
  EXPECT_LT(Clock::now() - start, 10s);
  const auto answer = open->json_within(0ms);
  ASSERT_TRUE(answer) << "the open outlived the end of the process";
  EXPECT_EQ((*answer)["error"]["code"], "project.cancelled") << answer->dump();
  const auto warned = capture.sink().find(run::kWorkOutlivedExit);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields.at(1).first, "shareCalls");
  EXPECT_GE(warned[0].fields.at(1).second.get<std::size_t>(), 1u);
}

// A share that stopped answering holds up only itself. However many direct opens and polls it
// left behind, a local folder opens, takes an edit, commits, leases and writes presence, and
// each refusal names the share.
TEST_F(OpenOnAStalledShare, CallsLeftOnAStalledShareNeverStopWorkOnOtherFolders) {
  share_deadline(250);
  Dataset other;
  make_local_project(other);
  const auto opened = call("project_open", {{"path", share.path().string()}})->json_within(20s);
  ASSERT_TRUE(opened && opened->contains("ok")) << (opened ? opened->dump() : "no answer");

  share.set_rules("stall *\n");
  for (int i = 0; i < 30; ++i) {
    for (const char* poll : {"project_get_stats", "presence_list"}) {
      SCOPED_TRACE(poll);
      ASSERT_TRUE(call(poll)->json_within(20s)) << "the poll waited for the share";
    }
  }
  for (int i = 0; i < 40; ++i) {
    const auto answer = call("project_open", {{"path", share.path().string()}})->json_within(20s);
    ASSERT_TRUE(answer) << "the open waited for the share";
    ASSERT_TRUE(answer->contains("error")) << answer->dump();
    EXPECT_EQ((*answer)["error"]["code"], "sync.unreachable");
    EXPECT_EQ((*answer)["error"]["message"], fmt::format(fmt::runtime(kUnreachable), share.path().string()));
  }

  // The local work under a deadline no load reaches: only the share's stuck calls could stop it.
  share_deadline(30000);
  const auto local = call("project_open", {{"path", other.root().string()}})->json_within(20s);
  ASSERT_TRUE(local);
  ASSERT_TRUE(local->contains("ok")) << local->dump();
  ASSERT_EQ((*local)["ok"]["kind"], "alreadyOpen") << local->dump();
  std::string image;
  {
    auto open = env.state->open_project.lock_recover();
    ASSERT_TRUE(*open);
    ASSERT_FALSE((*open)->image_records.empty());
    image = (*open)->image_records.front().id.to_string();
  }
  const auto ok = [&](const char* name, Json args = Json::object()) {
    SCOPED_TRACE(name);
    const auto answer = call(name, std::move(args))->json_within(20s);
    EXPECT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : "no answer");
    return answer && answer->contains("ok") ? (*answer)["ok"] : Json();
  };
  ok("annotations_apply_operation",
     {{"operation", {{"type", "create"}, {"imageId", image}, {"classId", 0},
                     {"geometry", {{"type", "box"}, {"x", 1}, {"y", 1}, {"width", 4}, {"height", 4}}}}}});
  ok("workspace_commit");
  const Json lease = ok("lease_acquire_image", {{"imageId", image}});
  EXPECT_EQ(lease["deviceId"], env.state->identity.lock_recover()->device_id.to_string());
  ok("presence_heartbeat", {{"activeImageId", image}});
  const Json present = ok("presence_list");
  ASSERT_EQ(present.size(), 1u) << present.dump();
  EXPECT_EQ(present[0]["activeImageId"], image);
  EXPECT_EQ(open_root(), other.root());
}

// An open job on a stalled share ends at the deadline, so the share never holds the job runner's
// workers: more of them than there are workers still end, and a local open after them runs.
TEST_F(OpenOnAStalledShare, OpenJobsOnAStalledShareEndAtTheDeadlineAndFreeTheirWorkers) {
  share_deadline(250);
  Dataset other;
  make_local_project(other);
  share.set_rules("stall *\n");
  std::vector<std::string> jobs;
  for (int i = 0; i < 8; ++i) {
    const auto started = call("project_open_start", {{"path", share.path().string()}})->json_within(5s);
    ASSERT_TRUE(started && (*started)["ok"].is_string());
    jobs.push_back((*started)["ok"].get<std::string>());
  }
  for (const std::string& job : jobs) {
    env.wait_for_job_end(job);
    EXPECT_EQ(env.event_types(job).back(), "failed");
  }
  share_deadline(30000);
  const auto started = call("project_open_start", {{"path", other.root().string()}})->json_within(5s);
  ASSERT_TRUE(started && (*started)["ok"].is_string());
  const std::string job = (*started)["ok"].get<std::string>();
  env.wait_for_job_end(job);
  EXPECT_EQ(env.event_types(job).back(), "openCompleted");
}

// Once the end of the process has begun, a direct open starts no share work: the state and the
// log writer may go at any moment after it.
TEST_F(OpenOnAStalledShare, ADirectOpenBegunAfterTheEndStartsNoShareWork) {
  share_deadline(30000);
  share.set_rules("stall *\n");
  ASSERT_TRUE(run::shut_down(*env.state, 5s));
  const auto answer = call("project_open", {{"path", share.path().string()}})->json_within(5s);
  ASSERT_TRUE(answer) << "the open waited for the share";
  EXPECT_EQ((*answer)["error"]["code"], "project.cancelled") << answer->dump();
  std::this_thread::sleep_for(200ms);  // room for a share thread wrongly started to show
  EXPECT_EQ(project_store::reachability::Flights::process().outstanding(), 0u);
}

}  // namespace
}  // namespace kestrova::desktop::commands::project
