// Sending, the mode switch and the switch back to the shared folder on an open local copy: their
// refusals in order, and what each leaves on disk and in the open project.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "commands/project/open.hpp"
#include "commands/sync/mode.hpp"
#include "commands/sync/exchange.hpp"
#include "kestrova/platform/json.hpp"
#include "support/sync_exchange.hpp"

namespace kestrova::desktop::commands::sync {
namespace {
namespace fs = std::filesystem;
namespace mirror = project_store::mirror;
namespace ws = project_store::workspace;
using Json = nlohmann::ordered_json;

constexpr std::string_view kMismatch = "the shared folder now holds a different project, so the local copy was kept";

// Each test starts with the copy open. The helpers are public because the Refusal lambdas call
// them from outside the class.
class ModeCommands : public fixtures::ExchangeFixture {
 public:
  void SetUp() override {
    make_share();
    open_copy();
  }
  void open_copy() {
    auto opened = project::project_open_from(local().string(), *state, [] { return false; });
    ASSERT_TRUE(opened) << opened.error().message;
  }
  // The same project as a folder opened in place, not through a copy.
  void open_directly() {
    // A set remote_root is what marks an open project as a copy, and copy_open() tests just that.
    // A project must be open, since the optional is dereferenced unchecked.
    auto open = state->open_project.lock_recover();
    (*open)->remote_root.reset();
  }
  // Empties the optional without going through any command, so nothing on disk changes.
  void close() { state->open_project.lock_recover()->reset(); }
  bool copy_open() {
    auto open = state->open_project.lock_recover();
    return open->has_value() && (*open)->remote_root.has_value();
  }
  // Reads the mode held in memory; link() gives the one on disk, and the tests compare both.
  // Nothing is returned when no project is open.
  std::optional<editing::SyncMode> open_mode() {
    auto open = state->open_project.lock_recover();
    if (!open->has_value()) return std::nullopt;
    return (*open)->sync_mode;
  }
  // Starts an exchange whose job body is empty, so only the checks made before a job starts decide
  // the result.
  std::expected<std::string, domain::ErrorEnvelope> start_push() {
    return start_exchange(std::make_shared<desktop::test::FakeApp>(), state, kPushNotMirroredMessage,
                          [](jobs::Report&, const SyncRequest&, const RetrySleep&) {});
  }
  // A started job may hold its slot after start_push() has returned. This polls up to 5000 times,
  // a millisecond or more apart, and then gives up without failing the test.
  void wait_for_slot() {
    for (int i = 0; i < 5000 && state->sync_slots.held(file.project_id.to_string()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

// One way for the switch back to be refused. `arrange` brings the fixture into that state and can
// park a slot in the vector, which outlives the call and so keeps the slot taken while the command
// runs.
struct Refusal {
  std::string name;
  std::function<void(ModeCommands&, std::vector<SyncSlot>&)> arrange;
  std::string code;
  std::string message;  // empty: not checked
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

// Runs one test body over the table of refusals below, each on a newly opened copy.
class SwitchBackRefusal : public ModeCommands, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SwitchBackRefusal, KeepsTheCopyOpenInItsModeAndFreesTheSlot) {
  std::vector<SyncSlot> held;
  GetParam().arrange(*this, held);
  // Read after `arrange`, as some cases close the project or turn it into a directly opened one;
  // the refusal must leave whatever was there.
  const bool was_copy = copy_open();
  auto answer = sync_demote_to_direct(state);
  ASSERT_FALSE(answer) << answer->dump();
  EXPECT_EQ(answer.error().code, GetParam().code);
  if (!GetParam().message.empty()) {
    EXPECT_EQ(answer.error().message, GetParam().message);
  }
  EXPECT_EQ(copy_open(), was_copy);
  // The record on disk must not have moved to Direct, even when a late check refuses.
  EXPECT_EQ(link().sync_mode, mirror::SyncMode::Mirrored);
  // The slot a case parked has to go first, or the acquire below would fail whatever the command
  // did with its own.
  held.clear();
  EXPECT_TRUE(SyncSlot::acquire(state, file.project_id));
}

// In the order the switch back checks them.
INSTANTIATE_TEST_SUITE_P(
    InOrder, SwitchBackRefusal,
    ::testing::Values(
        Refusal{"NoProjectOpen", [](ModeCommands& t, auto&) { t.close(); }, "sync.no_project_open", "no project is open"},
        Refusal{"OpenedDirectly", [](ModeCommands& t, auto&) { t.open_directly(); }, "sync.not_mirrored",
                "this project is already open directly from its own folder"},
        Refusal{"ASyncRunning",
                [](ModeCommands& t, auto& held) { held.push_back(*SyncSlot::acquire(t.state, t.file.project_id)); },
                "sync.already_running", "a sync is already running for this project"},
        Refusal{"AConflictWaiting",
                [](ModeCommands& t, auto&) {
                  // The lock is released when the lambda returns, before the switch back is
                  // called.
                  auto open = t.state->open_project.lock_recover();
                  (*open)->conflicted_images.insert(t.images[0].id);
                },
                "sync.unresolved_conflicts", ""},
        Refusal{"AnUnsavedEdit",
                [](ModeCommands& t, auto&) {
                  // Touches the image in the open project only and commits nothing, which sets
                  // this case apart from the committed but unsent work further down.
                  auto open = t.state->open_project.lock_recover();
                  (*open)->touch_image(t.images[0].id);
                },
                "sync.unsaved_changes", ""},
        Refusal{"TheShareRenamedAway", [](ModeCommands& t, auto&) { fs::rename(t.remote(), t.dir.path() / "away"); },
                "sync.remote_missing",
                "the shared folder no longer holds this project, so the local copy may be the only one left. "
                "Reconnect or restore the shared folder first."},
        Refusal{"TwoImagesCommittedAndNotSent",
                [](ModeCommands& t, auto&) {
                  // Two different images are committed in the copy and not sent, giving the 2 in
                  // the expected message.
                  t.change(t.local(), 0, 10);
                  t.change(t.local(), 1, 20);
                },
                "sync.unsent_work",
                "2 image(s) have changes that exist only on this computer. Send them first, or the shared folder "
                "would be missing that work."},
        Refusal{"TheShareHoldsAnotherProject",
                [](ModeCommands& t, auto&) {
                  // The folder still holds a project, only not this one, so the refusal differs
                  // from that of a share renamed away.
                  ASSERT_TRUE(project_store::project::write_project_file(t.remote(), testing::project_file()));
                },
                "sync.remote_mismatch", std::string(kMismatch)}),
    [](const auto& info) { return info.param.name; });

// The path where every check passes: the project is closed, the record turns to Direct and the
// files remain.
TEST_F(ModeCommands, TheSwitchBackAfterEverythingWasSentClosesTheCopy) {
  change(local(), 0, 10);
  // Without this send the committed change would bring the unsent_work refusal.
  ASSERT_EQ(push()["type"], "pushed");
  auto answer = sync_demote_to_direct(state);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, (Json{{"remoteRoot", remote().string()}}));
  EXPECT_FALSE(state->open_project.lock_recover()->has_value());
  EXPECT_EQ(link().sync_mode, mirror::SyncMode::Direct);
  EXPECT_TRUE(fs::exists(local())) << "the copy stays on disk";
  // The copy must stay listed, with its new mode, so it can still be found after the switch.
  const auto listed = mirror::list_mirrors(app_data());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].sync_mode, mirror::SyncMode::Direct);
  // Success has to free the slot too.
  EXPECT_TRUE(SyncSlot::acquire(state, file.project_id));
}

TEST_F(ModeCommands, OfflineRefusesSendingUntilSwitchedBack) {
  auto set = sync_set_mode(*state, mirror::SyncMode::Offline);
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, mirror::SyncMode::Offline);
  // The mode lives both in the link record and in the open project, and a switch has to update the
  // two together.
  EXPECT_EQ(link().sync_mode, mirror::SyncMode::Offline);
  EXPECT_EQ(open_mode(), editing::SyncMode::Offline);
  // The refusal comes back from the start itself, so there is no job to wait for.
  auto refused = start_push();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "sync.working_offline");

  ASSERT_TRUE(sync_set_mode(*state, mirror::SyncMode::Mirrored));
  EXPECT_EQ(link().sync_mode, mirror::SyncMode::Mirrored);
  EXPECT_EQ(open_mode(), editing::SyncMode::Mirrored);
  auto started = start_push();
  EXPECT_TRUE(started) << started.error().message;
  // Lets the started job give its slot back before the fixture is torn down.
  wait_for_slot();
}

TEST_F(ModeCommands, TheModeSwitchRefusesInOrder) {
  // "direct" before any look at the open project, even with none open.
  close();
  // The first pass runs with no project open and the second with the copy open; both must get the
  // same answer.
  for (const bool open : {false, true}) {
    if (open) open_copy();
    auto refused = sync_set_mode(*state, mirror::SyncMode::Direct);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "sync.use_demote");
    EXPECT_EQ(refused.error().message,
              "working directly in the shared folder reopens the project there; use the shared-folder option, which "
              "checks everything was sent first");
  }
  close();
  // With nothing open, a mode that is otherwise allowed gets as far as the check for an open
  // project.
  EXPECT_EQ(sync_set_mode(*state, mirror::SyncMode::Offline).error().code, "sync.no_project_open");
  open_copy();
  open_directly();
  auto direct = sync_set_mode(*state, mirror::SyncMode::Offline);
  EXPECT_EQ(direct.error().code, "sync.not_mirrored");
  EXPECT_EQ(direct.error().message, "this project is open directly, so there is no local copy to work offline from");

  // A record that cannot be written leaves the open project's mode as it was.
  open_copy();
  // With its record gone, the mode cannot be stored, and the command must report that instead of
  // changing only the open project.
  fs::remove(mirror::mirror_dir(app_data(), file.project_id) / "mirror.json");
  auto unwritten = sync_set_mode(*state, mirror::SyncMode::Offline);
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error().code, "sync.mirror_write_failed");
  // Shows the order: the record is written first, and the open project follows only if that
  // worked.
  EXPECT_EQ(open_mode(), editing::SyncMode::Mirrored);
}

TEST(SyncModeArgument, ReadsTheThreeModesAndNamesThemWhenRefusing) {
  using Reader = ArgParser<mirror::SyncMode>;
  EXPECT_EQ(*Reader::parse(Json("direct")), mirror::SyncMode::Direct);
  EXPECT_EQ(*Reader::parse(Json("mirrored")), mirror::SyncMode::Mirrored);
  EXPECT_EQ(*Reader::parse(Json("offline")), mirror::SyncMode::Offline);
  // Matching is exact, so a capital letter is enough to be refused.
  for (const Json& bad : {Json("Offline"), Json(""), Json("online")}) {
    auto refused = Reader::parse(bad);
    ASSERT_FALSE(refused) << bad.dump();
    // The message has to list every accepted name, so the caller learns what to pass.
    for (const char* name : {"direct", "mirrored", "offline"})
      EXPECT_NE(refused.error().find(name), std::string::npos) << bad.dump() << ": " << refused.error();
  }
  // Values that are not strings are refused as well, without an exception.
  for (const Json& bad : {Json(1), Json(nullptr)}) EXPECT_FALSE(Reader::parse(bad)) << bad.dump();
}

}  // namespace
}  // namespace kestrova::desktop::commands::sync
