/*
 * Tests that a change of the user's display name reaches the identity file, the running state and,
 * when a project is open, that project's change log. The fixture writes an identity into a scratch
 * folder and builds the app state from it, so disk and memory start out equal. Each test calls
 * user_identity_set and compares its answer with what the file, the state or the log then holds. A
 * project is open only in the tests that call open_project.
 */
#include "commands/app/identity.hpp"

#include <gtest/gtest.h>

#include "kestrova/platform/json.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/events.hpp"
#include "project/app_state.hpp"
#include "project/fixture.hpp"
#include "project/temp_dir.hpp"

namespace kestrova::desktop::commands::settings {
namespace {
namespace fs = std::filesystem;
namespace id = project_store::identity;
using testing::ScratchDir;

class IdentityCommands : public ::testing::Test {
 protected:
  // The identity is stored first because the state is built from that same value; its ids are what
  // later answers are compared with.
  IdentityCommands() {
    stored = *id::ensure_user_identity(dir.path());
    state = testing::make_state(dir.path(), nullptr, stored);
  }
  // Reads the file itself rather than asking the state, so a name changed only in memory does not
  // pass.
  id::UserIdentity on_disk() const {
    return *platform::json::from_text<id::UserIdentity>(testing::read_text(dir.path() / "identity.json"));
  }
  void open_project() {
    *state->open_project.lock_recover() = editing::OpenProject::with_review_sets(
        root.path(), testing::project_file(), {}, {}, project_store::review_sets::ReviewSets::empty());
  }
  // Reads the log kept for the stored device id, one event a line. A last line without a newline
  // still counts, and lines that do not parse are skipped, so tests check the number of events.
  std::vector<project_store::events::ChangeEvent> events() const {
    std::vector<project_store::events::ChangeEvent> out;
    const fs::path log = project_store::events::device_events_path(root.path(), stored.device_id);
    std::string text = testing::read_text(log);
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (auto e = project_store::events::parse_event_line(std::string_view(text).substr(start, end - start), log))
        out.push_back(*e);
      start = end + 1;
    }
    return out;
  }

  ScratchDir dir, root;
  id::UserIdentity stored;
  std::shared_ptr<state::AppState> state;
};

TEST_F(IdentityCommands, NamesAreTrimmedAndABlankNameIsLocalUser) {
  struct Case {
    std::string given, stored;
  } cases[] = {
      {"  Ada Lovelace \t", "Ada Lovelace"},
      {"   ", "Local User"},
      {"\xE3\x80\x80", "Local User"},  // an ideographic space is white space too
      {"", "Local User"},
      {std::string(500, 'n'), std::string(500, 'n')},
  };
  // The cases share one state and run in order: the blank name comes after "Ada Lovelace" and so
  // must replace it, not leave it standing. The 500 letters show that a long name is not cut.
  for (const Case& c : cases) {
    auto answer = user_identity_set(*state, c.given);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->display_name, c.stored);
    EXPECT_EQ(on_disk().display_name, c.stored);
    EXPECT_EQ(user_identity_get(*state).display_name, c.stored);
    EXPECT_EQ(answer->user_id, stored.user_id);
    EXPECT_EQ(answer->device_id, stored.device_id);
    EXPECT_EQ(answer->os, id::system_text());
  }
}

TEST_F(IdentityCommands, AnUnreadableIdentityFileRefusesAndKeepsTheName) {
  testing::write_text(dir.path() / "identity.json", "{ not json");
  auto answer = user_identity_set(*state, "Grace");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "settings.identity_write_failed");
  EXPECT_NE(answer.error().message.find("identity.json"), std::string::npos) << answer.error().message;
  // The name in memory must not run ahead of the file when the write is refused.
  EXPECT_EQ(user_identity_get(*state).display_name, stored.display_name);
}

TEST_F(IdentityCommands, ASessionOnlyIdentityGivesWayToTheStoredOne) {
  // Now the state holds an identity that no file backs, as in a session where it was never stored.
  fs::remove(dir.path() / "identity.json");
  auto answer = user_identity_set(*state, "Grace");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->user_id, stored.user_id) << "a new identity was made and written";
  EXPECT_EQ(on_disk(), *answer);
  EXPECT_EQ(user_identity_get(*state), *answer);
}

TEST_F(IdentityCommands, ARenameWithAProjectOpenIsRecordedInItsChangeLog) {
  EXPECT_TRUE(user_identity_set(*state, "First"));
  EXPECT_FALSE(fs::exists(root.path() / ".kestrova" / "changes")) << "no project, no trace";

  // The name is already "First" at this point, which is why the first logged event has it as its
  // before value.
  open_project();
  ASSERT_TRUE(user_identity_set(*state, "Second"));
  ASSERT_TRUE(user_identity_set(*state, "Second"));
  auto logged = events();
  ASSERT_EQ(logged.size(), 2u);
  const auto& e = logged[0];
  EXPECT_EQ(e.kind, "user.identity_updated");
  EXPECT_EQ(e.user_id, stored.user_id);
  EXPECT_EQ(e.actor_display_name, "Second");
  EXPECT_EQ(e.before, (platform::json::Value{{"displayName", "First"}}));
  EXPECT_EQ(e.after, (platform::json::Value{{"displayName", "Second"}}));
  EXPECT_FALSE(e.annotation_id);
  EXPECT_EQ(e.base_revision, 0u);
  EXPECT_EQ(e.result_revision, 0u);
  EXPECT_EQ(logged[1].before, logged[1].after) << "the same name again is recorded all the same";
}

TEST_F(IdentityCommands, AChangeLogThatCannotBeWrittenIsOnlyAWarning) {
  open_project();
  // A plain file in the folder's place makes writing the log fail, while the identity file in the
  // other scratch folder can still be written.
  testing::write_text(root.path() / ".kestrova" / "changes", "a file where the folder should be");
  platform::log::ScopedCapture capture;
  auto answer = user_identity_set(*state, "Grace");
  ASSERT_TRUE(answer);
  EXPECT_EQ(on_disk().display_name, "Grace");
  // The capture has to exist before the call, and exactly one warning is expected for one failed
  // event.
  EXPECT_EQ(capture.sink().find(kIdentityEventFailed).size(), 1u);
}

}  // namespace
}  // namespace kestrova::desktop::commands::settings
