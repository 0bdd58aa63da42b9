// The file pickers' commands against a stand-in for the window's dialog component.

#include <gtest/gtest.h>

#include <thread>

#include "commands/dialog.hpp"
#include "kestrova/webview/host.hpp"

namespace kestrova::desktop::commands::dialog {
namespace {
namespace fs = std::filesystem;

// Answers each picker the way it is told: a path, nothing (cancel), or by dropping the callback.
class PickerHost final : public webview::Host {
 public:
  enum class Reply { Path, Cancel, Drop };
  Reply reply = Reply::Cancel;
  fs::path path;
  std::optional<webview::DialogRequest> last;

  int run() override { return 0; }
  void emit(std::string_view, std::string) override {}
  void run_on_ui(std::function<void()> task) override { task(); }
  GtkWindow* window(std::string_view) const override { return nullptr; }
  const webview::Context& context() const override { return context_; }
  bool set_default_icon(std::string_view) override { return false; }
  bool maximize(std::string_view) override { return false; }
  void pick_folder(webview::DialogRequest request, webview::DialogDone done) override { answer(std::move(request), std::move(done)); }
  void pick_save_file(webview::DialogRequest request, webview::DialogDone done) override {
    answer(std::move(request), std::move(done));
  }

 private:
  void answer(webview::DialogRequest request, webview::DialogDone done) {
    last = std::move(request);
    // From another thread, as the real component may.
    std::thread([reply = reply, path = path, done = std::move(done)]() mutable {
      if (reply == Reply::Path) done(path);
      if (reply == Reply::Cancel) done(std::nullopt);
    }).join();
  }
  webview::Context context_;
};

TEST(FilePickers, AnswersPathsNullAndClosedPickers) {
  PickerHost host;
  host.reply = PickerHost::Reply::Path;
  host.path = "/data/my\xff" "folder";
  auto folder = pick_folder(&host);
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, std::optional<std::string>("/data/my\xEF\xBF\xBD" "folder"));
  EXPECT_TRUE(host.last->filters.empty());
  EXPECT_TRUE(host.last->proposed_name.empty());

  host.reply = PickerHost::Reply::Cancel;
  auto cancelled = pick_save_file(&host, "");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, std::nullopt) << "cancelling is no failure";
  ASSERT_EQ(host.last->filters.size(), 1u);
  EXPECT_EQ(host.last->filters[0].first, "Zip archive");
  EXPECT_EQ(host.last->filters[0].second, std::vector<std::string>{"*.zip"});

  host.reply = PickerHost::Reply::Drop;
  auto dropped = pick_folder(&host);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().code, "dialog.cancelled");
  EXPECT_EQ(dropped.error().message, "folder picker closed unexpectedly");
  auto dropped_save = pick_save_file(&host, "export.zip");
  EXPECT_EQ(host.last->proposed_name, "export.zip");
  EXPECT_EQ(dropped_save.error().message, "save dialog closed unexpectedly");
}

TEST(FilePickers, WithoutAWindowTheyFailAtOnce) {
  auto folder = pick_folder(nullptr);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, "dialog.cancelled");
  EXPECT_NE(folder.error().correlation_id, pick_folder(nullptr).error().correlation_id);
}

}  // namespace
}  // namespace kestrova::desktop::commands::dialog
