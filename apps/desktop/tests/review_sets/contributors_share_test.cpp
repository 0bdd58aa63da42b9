// The dashboard's statistics read the dataset folder's presence records, change log and stored
// findings, and the folder may be a share that stopped answering: the statistics must still come
// back, each read given up after one deadline, and the open project is not held meanwhile.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "commands/stats/stats.hpp"
#include "kestrova/validator/scan/findings.hpp"
#include "kestrova/project_store/events.hpp"
#include "kestrova/project_store/presence.hpp"
#include "kestrova/project_store/reachability.hpp"
#include "kestrova/testing/test_share.hpp"
#include "project/app_state.hpp"
#include "project/fixture.hpp"
#include "project/temp_dir.hpp"
#include "support/share_calls.hpp"

namespace kestrova::desktop::commands::stats {
namespace {

namespace events = project_store::events;
using namespace std::chrono_literals;
// For reads the share answers at once: no load on the machine makes one call this slow.
constexpr auto kPatient = 60s;
using Clock = std::chrono::steady_clock;
using project_store::identity::UserIdentity;

// Appends one change event under the given user, which is enough for that user to be counted as a
// contributor. The ASSERT inside ends only this helper, not the calling test.
void write_event_by(const std::filesystem::path& root, const UserIdentity& who) {
  const auto event = events::ChangeEvent::make(who.user_id, who.device_id, who.display_name, domain::ImageId::generate(),
                                               std::nullopt, events::kinds::kQcTagsUpdated, std::nullopt, std::nullopt,
                                               1, 2);
  ASSERT_TRUE(events::append_change_event_with_retention(root, event, 0));
}

// Stores one error and two warnings. The counts differ so that a summary mixing up the severities
// would be caught.
void write_findings(const std::filesystem::path& root) {
  auto error = validator::Finding::of("some.rule", "wrong");
  error.severity = validator::Severity::Error;
  auto warning = validator::Finding::of("some.rule", "odd");
  warning.severity = validator::Severity::Warning;
  validator::scan::persist_findings(root, {error, warning, warning});
  ASSERT_TRUE(std::filesystem::exists(validator::scan::findings_path(root)));
}

// Each source is tried alone: another user is known only through that source, is found while the
// share answers, and must drop out once it stalls. The local user is listed either way, without
// having written anything.
TEST(ContributorsOnAShare, WhatDoesNotAnswerIsLeftOutWithinTheDeadline) {
  struct Case {
    const char* name;
    // A plain function pointer, so a lambda used here must capture nothing.
    void (*write)(const std::filesystem::path& root, const UserIdentity& who);
    const char* stall;
  };
  const Case cases[] = {
      {"presence",
       [](const std::filesystem::path& root, const UserIdentity& who) {
         ASSERT_TRUE(project_store::presence::heartbeat(root, who.user_id, who.device_id, "Bob", std::nullopt));
       },
       "stall /.kestrova/presence*\n"},
      {"change log", write_event_by, "stall /.kestrova/changes*\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TestShare share;
    KESTROVA_REQUIRE_TEST_SHARE(share);
    const UserIdentity me = UserIdentity::make_new();
    const UserIdentity other = UserIdentity::make_new();
    // Seeds through the backing folder, while the code under test reads through the share's own
    // path.
    c.write(share.backing(), other);

    // This first read proves the record can be found, so its absence later can only come from the
    // stall.
    const auto answered = collect_contributors(share.path(), me, kPatient);
    ASSERT_EQ(answered.size(), 2U);
    // Accepts either position, because the order of contributors is not part of what is tested.
    EXPECT_TRUE(answered[0].user_id == other.user_id || answered[1].user_id == other.user_id);

    share.set_rules(c.stall);
    const auto start = Clock::now();
    const auto stalled = collect_contributors(share.path(), me, 300ms);
    // Far above the 300 ms deadline, to allow for a loaded machine while still catching a read
    // that waits for the share.
    EXPECT_LT(Clock::now() - start, 10s) << "each read waits about one deadline, not for the share";
    ASSERT_EQ(stalled.size(), 1U);
    EXPECT_EQ(stalled[0].user_id, me.user_id);
    EXPECT_EQ(stalled[0].display_name, me.display_name);
    share.set_rules("");
    // Reads given up at the deadline may still be under way, so they are drained before the share
    // is destroyed at the end of the pass.
    desktop::test::drain_share_calls();
  }
}

TEST(ValidationSummaryOnAShare, FindingsThatDoNotAnswerCountAsNoneWithinTheDeadline) {
  test_support::TestShare share;
  KESTROVA_REQUIRE_TEST_SHARE(share);
  write_findings(share.backing());

  const auto answered = validation_summary(share.path(), kPatient);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->error_count, 1U);
  EXPECT_EQ(answered->warning_count, 2U);

  share.set_rules("stall /.kestrova/reports*\n");
  const auto start = Clock::now();
  const auto stalled = validation_summary(share.path(), 300ms);
  EXPECT_LT(Clock::now() - start, 5s);
  // No answer gives no summary at all, not one with zero counts, which would look like a dataset
  // that passed validation.
  EXPECT_FALSE(stalled.has_value());
  share.set_rules("");
  desktop::test::drain_share_calls();
}

// Calls the whole command twice, with the share answering and then stalled. The second call runs
// on another thread so that this one can try the project lock while the reads are waiting.
TEST(ProjectStatsOnAShare, AShareThatStopsAnsweringGetsTheCountsBackAndLeavesTheProjectFree) {
  test_support::TestShare share;
  KESTROVA_REQUIRE_TEST_SHARE(share);
  testing::ScratchDir app;
  // The command takes no deadline argument, unlike the functions tested above, so the timeout
  // comes from the settings file, which is written before the state is made.
  testing::write_text(app.path() / "app-settings.json", R"({"networkProbeTimeoutMs": 1000})");
  const UserIdentity other = UserIdentity::make_new();
  auto state = desktop::testing::make_state(app.path());
  write_event_by(share.backing(), other);
  write_findings(share.backing());
  *state->open_project.lock_recover() = editing::OpenProject::with_review_sets(
      share.path(), testing::project_file(), {testing::image("a.jpg"), testing::image("b.jpg")}, {},
      project_store::review_sets::ReviewSets::empty());

  const auto answered = project_get_stats(*state);
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(answered->image_count, 2U);
  ASSERT_TRUE(answered->last_validation.has_value());
  EXPECT_EQ(answered->last_validation->error_count, 1U);
  // The event's author and the state's own identity.
  EXPECT_EQ(answered->contributors.size(), 2U);

  share.set_rules("stall /.kestrova/*\n");
  const auto start = Clock::now();
  auto pending = std::async(std::launch::async, [&] { return project_get_stats(*state); });
  // Gives the call time to get past its in-memory part and into the stalled reads.
  std::this_thread::sleep_for(200ms);
  // The counts come from memory; the share is read with the project let go.
  const auto asked = Clock::now();
  { auto held = state->open_project.lock_recover(); }
  // With a 1000 ms timeout and 200 ms already slept, a command that kept the lock through its
  // first read would hold this thread for about 800 ms, twice the limit.
  EXPECT_LT(Clock::now() - asked, 400ms) << "another command waited for the share";
  const auto stalled = pending.get();
  EXPECT_LT(Clock::now() - start, 15s) << "each read waits about one deadline, not for the share";
  // A stalled share costs the command some of its fields, not its success.
  ASSERT_TRUE(stalled) << stalled.error().message;
  EXPECT_EQ(stalled->image_count, 2U);
  EXPECT_FALSE(stalled->last_validation.has_value());
  // The event's author is known only from the share, so just the local identity remains.
  ASSERT_EQ(stalled->contributors.size(), 1U);
  share.set_rules("");
  desktop::test::drain_share_calls();
}

}  // namespace
}  // namespace kestrova::desktop::commands::stats
