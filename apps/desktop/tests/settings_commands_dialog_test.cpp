// The file pickers' commands against a stand-in for the window's pickers.

#include <gtest/gtest.h>

#include <thread>

#include "commands/app/dialog.hpp"
#include "run/app_handle.hpp"
#include "support/fake_app.hpp"

namespace kestrova::desktop::commands::dialog {
namespace {
namespace fs = std::filesystem;

// Answers each picker the way it is told: a path, nothing (cancel), or by dropping the callback.
class PickerApp final : public run::AppHandle {
 public:
  // Drop stands for a picker that goes away without answering: the callback is destroyed without
  // being called.
  enum class Reply { Path, Cancel, Drop };
  Reply reply = Reply::Cancel;
  fs::path path;
  // The request of the latest call, kept so that tests can check the filters and the proposed name
  // that a command passed on.
  std::optional<run::PickerRequest> last;

  // The pickers are all these tests need, so the rest of the interface does nothing or gives empty
  // values.
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  std::optional<fs::path> log_dir() const override { return std::nullopt; }
  std::optional<fs::path> data_dir() const override { return std::nullopt; }
  std::string version() const override { return {}; }
  void pick_folder(run::PickerRequest request, run::PickerDone done) override { answer(std::move(request), std::move(done)); }
  void pick_save_file(run::PickerRequest request, run::PickerDone done) override {
    answer(std::move(request), std::move(done));
  }

 private:
  // Both pickers end here. The thread is joined before returning, so the answer, or the loss of
  // the callback, has already happened when the command starts to wait. A command that counted on
  // a later answer would hang.
  void answer(run::PickerRequest request, run::PickerDone done) {
    last = std::move(request);
    // From another thread, as the window's pickers may.
    std::thread([reply = reply, path = path, done = std::move(done)]() mutable {
      if (reply == Reply::Path) done(path);
      if (reply == Reply::Cancel) done(std::nullopt);
    }).join();
  }
};

TEST(FilePickers, AnswersPathsNullAndClosedPickers) {
  PickerApp app;
  app.reply = PickerApp::Reply::Path;
  // The literal is split because a hex escape takes in all hex digits that follow, and the f of
  // folder is one. The byte 0xFF is not valid UTF-8.
  app.path = "/data/my\xff" "folder";
  auto folder = pick_folder(app);
  ASSERT_TRUE(folder);
  // The invalid byte comes back as the replacement character U+FFFD, whose UTF-8 form is EF BF BD,
  // so the answer can be sent as JSON text.
  EXPECT_EQ(*folder, std::optional<std::string>("/data/my\xEF\xBF\xBD" "folder"));
  EXPECT_TRUE(app.last->filters.empty());
  EXPECT_TRUE(app.last->proposed_name.empty());

  app.reply = PickerApp::Reply::Cancel;
  auto cancelled = pick_save_file(app, "");
  ASSERT_TRUE(cancelled);
  // A cancelled picker is a success that holds no path, unlike the dropped callback below.
  EXPECT_EQ(*cancelled, std::nullopt) << "cancelling is no failure";
  ASSERT_EQ(app.last->filters.size(), 1u);
  EXPECT_EQ(app.last->filters[0].first, "Zip archive");
  EXPECT_EQ(app.last->filters[0].second, std::vector<std::string>{"*.zip"});

  app.reply = PickerApp::Reply::Drop;
  auto dropped = pick_folder(app);
  // Losing the callback must end the wait with an error, and the message tells which of the two
  // pickers was lost.
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().code, "dialog.cancelled");
  EXPECT_EQ(dropped.error().message, "folder picker closed unexpectedly");
  auto dropped_save = pick_save_file(app, "export.zip");
  EXPECT_EQ(app.last->proposed_name, "export.zip");
  EXPECT_EQ(dropped_save.error().message, "save dialog closed unexpectedly");
}

// The plain fake has no pickers to offer. The command has to answer with an error rather than
// wait, and each call gets its own correlation id.
TEST(FilePickers, WithoutAWindowTheyFailAtOnce) {
  test::FakeApp headless;
  auto folder = pick_folder(headless);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, "dialog.cancelled");
  EXPECT_NE(folder.error().correlation_id, pick_folder(headless).error().correlation_id);
}

}  // namespace
}  // namespace kestrova::desktop::commands::dialog
