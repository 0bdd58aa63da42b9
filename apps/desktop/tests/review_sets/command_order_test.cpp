// The review-set commands leave the calling (UI) thread at once, yet answer in the order they
// were sent, each seeing what the ones before it wrote.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commands/dispatcher.hpp"
#include "project/app_state.hpp"
#include "project/fixture.hpp"
#include "project/temp_dir.hpp"
#include "support/fake_app.hpp"

namespace kestrova::desktop::commands {
namespace {

namespace kt = desktop::test;
using editing::OpenProject;

// Holds the project lock while six calls are sent, checks that none has answered, then releases it
// and reads the answers. The revision links the calls: it starts at 0, the split makes it 1 and
// the save makes it 2, so a call run out of turn would see a different number.
TEST(ReviewSetCommands, LeaveTheCallingThreadAndAnswerInTheOrderSent) {
  testing::ScratchDir app, root;
  auto state = desktop::testing::make_state(app.path());
  std::filesystem::create_directories(root.path() / ".kestrova");
  std::vector<domain::ImageRecord> images = {testing::image("b.jpg"), testing::image("a.jpg"),
                                             testing::image("c.jpg")};
  *state->open_project.lock_recover() = OpenProject::with_review_sets(
      root.path(), testing::project_file(), images, {}, project_store::review_sets::ReviewSets::empty());
  Dispatcher dispatcher(build_command_table(), std::make_shared<kt::FakeApp>());
  dispatcher.manage(state);

  // One log is shared by all the calls, so it records the order of answers across them, while each
  // call also keeps its own answer.
  auto log = std::make_shared<kt::AnswerLog>();
  std::vector<std::shared_ptr<kt::LoggedAnswer>> calls;
  // Appends to calls from the sending thread; the test thread reads the vector only after that
  // thread's future is ready, so it needs no lock.
  auto send = [&](std::string label, std::string name, Json args) {
    calls.push_back(std::make_shared<kt::LoggedAnswer>(label, log));
    dispatch_or_refuse(dispatcher, Call{std::move(name), std::move(args), calls.back()});
  };
  const Json split = {{"request", {{"mode", "replace"}, {"names", {"A", "B"}}, {"expectedRevision", 0}}}};
  {
    // While the project is held elsewhere no body can run: a handler that ran its body on the
    // calling thread would never come back.
    auto held = state->open_project.lock_recover();
    // Sending from a second thread lets this one keep the lock and time the sends.
    auto sent = std::async(std::launch::async, [&] {
      send("split", "review_sets_split", split);
      // Has no expectedRevision, so it fails on its arguments alone, yet its answer must still
      // wait its turn behind the split.
      send("refused", "review_sets_rebalance", Json::object());
      send("list", "review_sets_list", Json::object());
      send("stale", "review_sets_split", split);
      send("save", "review_sets_save", {{"sets", Json::array()}, {"expectedRevision", 1}});
      send("list again", "review_sets_list", Json::object());
    });
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a call waited for its body";
    // Gives an answer that comes too early time to show up in the log.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(log->snapshot().empty()) << "answered before the project was free";
  }
  const Json done = calls[0]->answer.json();
  ASSERT_TRUE(done.contains("ok")) << done.dump();
  EXPECT_EQ(done["ok"]["imagesAssigned"], 3);
  EXPECT_EQ(calls[1]->answer.json()["error"],
            "invalid args `expectedRevision` for command `review_sets_rebalance`: command review_sets_rebalance "
            "missing required key expectedRevision");
  const Json listed = calls[2]->answer.json()["ok"];
  EXPECT_EQ(listed["revision"], 1);
  EXPECT_EQ(listed["sets"], done["ok"]["sets"]["sets"]);
  // Sent with revision 0, which the first split has already moved to 1.
  EXPECT_EQ(calls[3]->answer.json()["error"]["code"], "reviewSets.stale_revision");
  // Expects 1 and gets 2, which also shows that the stale split before it did not advance the
  // revision.
  EXPECT_EQ(calls[4]->answer.json()["ok"]["revision"], 2);
  EXPECT_EQ(calls[5]->answer.json()["ok"], (Json{{"schemaVersion", 1}, {"revision", 2}, {"sets", Json::array()}}));
  EXPECT_EQ(log->snapshot(), (std::vector<std::string>{"split", "refused", "list", "stale", "save", "list again"}));
}

}  // namespace
}  // namespace kestrova::desktop::commands
