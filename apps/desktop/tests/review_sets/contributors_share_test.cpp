// The dashboard's contributors read the presence records of the dataset folder, which may be a
// share that stopped answering: the statistics must still come back.

#include <gtest/gtest.h>

#include <chrono>

#include "commands/stats/stats.hpp"
#include "kestrova/project_store/presence.hpp"
#include "kestrova/testing/test_share.hpp"

namespace kestrova::desktop::commands::stats {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using project_store::identity::UserIdentity;

TEST(ContributorsOnAShare, PresenceThatDoesNotAnswerIsLeftOutWithinTheDeadline) {
  test_support::TestShare share;
  KESTROVA_REQUIRE_TEST_SHARE(share);
  const UserIdentity me = UserIdentity::make_new();
  const UserIdentity other = UserIdentity::make_new();
  ASSERT_TRUE(project_store::presence::heartbeat(share.backing(), other.user_id, other.device_id, "Bob", std::nullopt));

  const auto live = collect_contributors(share.path(), me, 500ms);
  ASSERT_EQ(live.size(), 2U);
  EXPECT_TRUE(live[0].user_id == other.user_id || live[1].user_id == other.user_id);

  share.set_rules("stall /.kestrova/presence*\n");
  const auto start = Clock::now();
  const auto stalled = collect_contributors(share.path(), me, 300ms);
  EXPECT_LT(Clock::now() - start, 10s) << "each read waits about one deadline, not for the share";
  ASSERT_EQ(stalled.size(), 1U);
  EXPECT_EQ(stalled[0].user_id, me.user_id);
  EXPECT_EQ(stalled[0].display_name, me.display_name);
  share.set_rules("");
}

}  // namespace
}  // namespace kestrova::desktop::commands::stats
