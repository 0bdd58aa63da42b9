// Leases and presence on a share that holds calls back: a release the share answers only after
// the lease was taken again must leave that later lease in place, and a lease or heartbeat the
// share answered only after its deadline is still let go of at exit.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/collaboration/leases.hpp"
#include "commands/collaboration/presence.hpp"
#include "kestrova/project_store/leases.hpp"
#include "kestrova/project_store/presence.hpp"
#include "kestrova/project_store/reachability.hpp"
#include "kestrova/testing/test_share.hpp"
#include "project/app_state.hpp"
#include "project/fixture.hpp"
#include "project/temp_dir.hpp"
#include "run/shutdown.hpp"
#include "support/share_calls.hpp"

namespace kestrova::desktop::commands::collaboration {
namespace {

namespace leases = project_store::leases;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using project_store::identity::UserIdentity;

// A device with a project open on the share and a 250 ms share deadline.
struct Device {
  explicit Device(const test_support::TestShare& share) {
    testing::write_text(app.path() / "app-settings.json", R"({"networkProbeTimeoutMs": 250})");
    *state->open_project.lock_recover() = editing::OpenProject::with_review_sets(
        share.path(), testing::project_file(), {}, {}, project_store::review_sets::ReviewSets::empty());
  }
  testing::ScratchDir app;
  const UserIdentity me = UserIdentity::make_new();
  std::shared_ptr<state::AppState> state = desktop::testing::make_state(app.path(), nullptr, me);
};

TEST(LeasesOnAShare, AReleaseTheShareHeldBackLeavesALaterRenewal) {
  struct Case {
    const char* name;
    bool renewed_meanwhile;
    bool lease_left;
  };
  for (const Case& c : {Case{"taken again meanwhile", true, true}, Case{"left alone", false, false}}) {
    SCOPED_TRACE(c.name);
    test_support::TestShare share;
    KESTROVA_REQUIRE_TEST_SHARE(share);
    const Device device(share);
    const UserIdentity& me = device.me;
    const auto& state = device.state;
    const std::string key = domain::ImageId::generate().to_string();

    ASSERT_TRUE(lease_acquire(*state, key));
    // The write may land after the deadline when the machine is busy.
    desktop::test::drain_share_calls();
    ASSERT_TRUE(leases::current_holder(share.backing(), key).has_value());

    share.set_rules("stall /.kestrova/leases*\n");
    const auto start = Clock::now();
    ASSERT_TRUE(lease_release(*state, key));
    EXPECT_LT(Clock::now() - start, 5s) << "the release waits one deadline, not for the share";
    std::this_thread::sleep_for(5ms);
    if (c.renewed_meanwhile) {
      // The same device takes the image again while the release is still held back.
      const auto renewed = leases::acquire(share.backing(), key, me.user_id, me.device_id, me.display_name);
      ASSERT_TRUE(std::holds_alternative<leases::Acquired>(renewed));
    }
    share.set_rules("");
    desktop::test::drain_share_calls();
    ASSERT_EQ(project_store::reachability::Flights::process().outstanding(), 0U);
    const auto holder = leases::current_holder(share.backing(), key);
    EXPECT_EQ(holder.has_value(), c.lease_left);
    if (holder) {
      EXPECT_EQ(holder->device_id, me.device_id);
    }
  }
}

// A write the share held back past its deadline and then let land is let go of at exit.
TEST(LeasesOnAShare, ALeaseOrHeartbeatThatLandedAfterItsDeadlineIsLetGoOfAtExit) {
  for (const bool lease : {true, false}) {
    SCOPED_TRACE(lease ? "a lease" : "a heartbeat");
    test_support::TestShare share;
    KESTROVA_REQUIRE_TEST_SHARE(share);
    const Device device(share);
    const UserIdentity& me = device.me;
    const auto& state = device.state;
    const std::string key = domain::ImageId::generate().to_string();
    const auto left = [&] {
      if (lease) return leases::current_holder(share.backing(), key).has_value();
      return std::filesystem::exists(project_store::presence::presence_path(share.backing(), me.device_id));
    };

    share.set_rules(lease ? "stall /.kestrova/leases*\n" : "stall /.kestrova/presence*\n");
    if (lease)
      ASSERT_TRUE(lease_acquire(*state, key));
    else
      (void)presence_heartbeat(*state, std::nullopt);  // answered at its deadline, whatever it says
    share.set_rules("");
    desktop::test::drain_share_calls();
    ASSERT_TRUE(left()) << "the write the share held back landed";

    ASSERT_TRUE(run::shut_down(*state, 10s));
    EXPECT_FALSE(left());
  }
}

}  // namespace
}  // namespace kestrova::desktop::commands::collaboration
