/*
 * Runs whole downloads of a shared project into a local copy and checks the events they emit, the
 * link record and the files they leave. share() builds the project on disk, run() drives one
 * download to its end, and the tests then read the recorded events and link(). The cases cover
 * progress counts, cancelling, missing or damaged files, links leading out of the share, a full
 * disk and a second share with the same id. One test kills a child process at each file step and
 * downloads again over what is left. A last test covers setting a copy's workspace aside.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <functional>
#include <mutex>

#include "commands/sync/jobs.hpp"
#include "commands/sync/pull.hpp"
#include "kestrova/platform/beneath.hpp"
#include "kestrova/platform/fault_injection.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/conflicts.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "project/app_state.hpp"
#include "project/fixture.hpp"
#include "project/temp_dir.hpp"
#include "support/fake_app.hpp"

namespace kestrova::desktop::commands::sync {
namespace {
namespace fs = std::filesystem;
namespace fault = platform::fault::testing;
namespace mirror = project_store::mirror;
namespace ws = project_store::workspace;
using Json = nlohmann::ordered_json;
using testing::read_text;
using testing::ScratchDir;
using testing::write_text;

// Sets the cancel flag once a progress event reaches `at` files.
class CancellingApp final : public run::AppHandle {
 public:
  std::vector<Json> events;
  // run() hands this same flag to the job, so setting it in emit() is seen by the running
  // download.
  state::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  // The default is out of reach of a file count, so a plain download runs to its end.
  std::uint64_t cancel_at = UINT64_MAX;

  void emit(std::string_view, const Json& payload) override {
    // Stored before the cancel check, so the event that triggers the cancel is in the list too.
    events.push_back(payload);
    if (payload["type"] == "progress" && payload["filesDone"].get<std::uint64_t>() >= cancel_at) cancel->store(true);
  }
  std::optional<fs::path> log_dir() const override { return std::nullopt; }
  std::optional<fs::path> data_dir() const override { return std::nullopt; }
  std::string version() const override { return "test"; }

  std::vector<Json> of_type(std::string_view type) const {
    std::vector<Json> out;
    for (const Json& e : events)
      if (e["type"] == type) out.push_back(e);
    return out;
  }
};

// Holds one share and the copy made from it. share() must run first, because local() and link()
// depend on the project id it sets.
class Download : public ::testing::Test {
 protected:
  // A shared project of `images` files in the older layout or with a generation.
  void share(std::size_t images, bool with_manifest = true) {
    file = testing::project_file();
    file.source.labels_path = "labels";
    std::vector<domain::ImageRecord> records;
    for (std::size_t i = 0; i < images; ++i) {
      // Spreads the images over ten folders by their last digit: number 3 becomes f3/img0003.jpg,
      // a path that tests below spell out.
      records.push_back(testing::image(fmt::format("f{}/img{:04}.jpg", i % 10, i)));
      // Each file has its own text, so a file copied to the wrong place shows up in a comparison.
      write_text(remote() / "images" / records.back().relative_path, fmt::format("jpeg {}", i));
    }
    ASSERT_TRUE(project_store::project::write_project_file(remote(), file));
    if (with_manifest) {
      ASSERT_TRUE(ws::write_materialized(remote(), records, {}));
    } else {
      std::string lines;
      // The older layout has one JSON row per line and no generation manifest.
      for (const auto& r : records) lines += platform::json::to_compact(r) + "\n";
      write_text(remote() / ".kestrova/workspace/materialized/images.jsonl", lines);
      write_text(remote() / ".kestrova/workspace/materialized/annotations.jsonl", "");
    }
  }
  fs::path remote() const { return dir.path() / "share"; }
  fs::path app_data() const { return dir.path() / "app"; }
  fs::path local() const { return mirror::mirror_dataset_root(app_data() / "mirrors", file.project_id); }

  void run(CancellingApp& app) {
    // The app outlives the job: it is not the job's to keep.
    std::shared_ptr<run::AppHandle> handle(&app, [](run::AppHandle*) {});
    jobs::Report job(kKind, handle, state, "job", app.cancel);
    // The last event has been emitted when this returns, which lets tests look at
    // app.events.back() straight away.
    run_pull(job, PullRequest{file.project_id, remote().string(), local(), false, 1});
  }
  // Reads the record from disk on each call, so it shows what a download really left behind.
  std::optional<mirror::MirrorLink> link() const { return mirror::mirror_for_project(app_data(), file.project_id); }

  ScratchDir dir;
  project_store::project::ProjectFile file;
  std::shared_ptr<state::AppState> state = testing::make_state(dir.path() / "app");
};

TEST_F(Download, AThousandFilesReportEveryFifthAndEndComplete) {
  share(997);  // with the project file and the two generation files: 1000 items
  // A conflict left from an earlier copy; a completed download must clear it away, as checked
  // further down.
  write_text(project_store::conflicts::conflicts_dir(app_data(), file.project_id) / "img_x.json", "{}");
  CancellingApp app;
  run(app);
  ASSERT_FALSE(app.events.empty());
  EXPECT_EQ(app.events.front(), Json::parse(R"({"type":"planned","jobId":"job","filesTotal":1000,"imageCount":997})"));
  const auto progress = app.of_type("progress");
  // 1000 items at one event for every five makes 200.
  ASSERT_EQ(progress.size(), 200u);
  for (std::size_t i = 0; i < progress.size(); ++i) {
    // The first event says 5 and the last, at i = 199, says 1000.
    EXPECT_EQ(progress[i]["filesDone"], 5 * (i + 1));
    EXPECT_EQ(progress[i]["phase"], "copying");
    EXPECT_FALSE(progress[i].contains("currentPath"));
  }
  const Json& last = app.events.back();
  EXPECT_EQ(last["type"], "completed") << last.dump();
  EXPECT_EQ(last["filesCopied"], 1000);
  EXPECT_EQ(last["filesSkipped"], 0);
  EXPECT_EQ(last["localRoot"], local().string());
  EXPECT_EQ(link()->pull_state, mirror::PullState::Complete);
  EXPECT_TRUE(link()->baseline_verified);
  EXPECT_FALSE(fs::exists(project_store::conflicts::conflicts_dir(app_data(), file.project_id)));

  // Again: every image is skipped.
  CancellingApp again;
  run(again);
  // Only the 997 images are skipped; the project file and the two generation files are not counted
  // among them.
  EXPECT_EQ(again.events.back()["filesSkipped"], 997) << again.events.back().dump();
}

TEST_F(Download, ACancelReportsTheCountOfTheLastProgressEvent) {
  share(997);
  CancellingApp app;
  app.cancel_at = 100;
  run(app);
  const Json& last = app.events.back();
  ASSERT_EQ(last["type"], "cancelled") << last.dump();
  // More files may have been copied since the last event, but the total reported must not differ
  // from what was last shown.
  EXPECT_EQ(last["filesDone"], app.of_type("progress").back()["filesDone"]);
  EXPECT_EQ(last["filesDone"].get<std::uint64_t>() % 5, 0u);
  EXPECT_EQ(link()->pull_state, mirror::PullState::InProgress);
  // The manifest must be missing after a cancel, or the partial copy would pass for a whole one.
  EXPECT_FALSE(fs::exists(ws::manifest_path(local())));
}

TEST_F(Download, AMissingImageFailsWithoutFurtherProgress) {
  share(50);
  fs::remove(remote() / "images/f3/img0003.jpg");
  CancellingApp app;
  run(app);
  const Json& last = app.events.back();
  ASSERT_EQ(last["type"], "failed");
  EXPECT_EQ(last["error"]["code"], "sync.copy_failed");
  EXPECT_NE(last["error"]["message"].get<std::string>().find("img0003.jpg"), std::string::npos);
  // Fifty images and three project files make 53 items, and the missing one can never be counted
  // as done.
  EXPECT_LT(app.of_type("progress").size(), 53u);
  EXPECT_EQ(link()->pull_state, mirror::PullState::InProgress);
}

// Shortens the copied image list while the download is still running, to prove that the copy is
// read back and counted before it is declared complete.
TEST_F(Download, ACopyThatReadsBackShortIsUnreadable) {
  share(4, false);
  const fs::path copied = local() / ".kestrova/workspace/materialized/images.jsonl";
  bool cut = false;
  std::mutex once;
  // The observer is called at the download's file steps and damages the list the first time it
  // finds it in place.
  fault::observe([&] {
    // Guards `cut` and the rewrite in case steps come from several threads at once.
    std::lock_guard lock(once);
    if (cut || !fs::exists(copied)) return;
    std::string text = read_text(copied);
    // Starting at size - 2 skips the newline that ends the text, so the search finds the end of
    // the row before. With "a\nb\n" it starts at 2, finds 1 and erases from 2, leaving "a\n". Here
    // four rows become three.
    text.erase(text.rfind('\n', text.size() - 2) + 1);
    write_text(copied, text);
    cut = true;
  });
  // Counting lets each step go ahead; it is armed so that the observer gets called.
  fault::arm(fault::Action::Count);
  CancellingApp app;
  run(app);
  fault::disarm();
  // The observer refers to locals of this test, so it must be gone before they are.
  fault::observe({});
  const Json& last = app.events.back();
  ASSERT_EQ(last["type"], "failed") << last.dump();
  EXPECT_EQ(last["error"]["code"], "sync.copy_unreadable");
  EXPECT_EQ(last["error"]["message"],
            "the local copy could not be opened after downloading (the copy holds 3 images but the shared folder "
            "lists 4). Nothing was lost; try making the copy again.");
  EXPECT_EQ(link()->pull_state, mirror::PullState::InProgress);
  // A copy that failed its check must not be recorded as agreeing with any generation.
  EXPECT_FALSE(link()->baseline_generation_id);
}

// Replaces parts of the share with links, one case at a time. Links leading outside must fail the
// download or be left out, while a link that stays inside the share is followed.
TEST_F(Download, NothingIsCopiedThroughALinkOutOfTheShare) {
  const fs::path outside = dir.path() / "outside";
  write_text(outside / "secret.txt", "secret");
  write_text(outside / "f1/img0001.jpg", "secret");
  const auto relink = [&](const fs::path& at, const fs::path& to) {
    fs::remove_all(at);
    fs::create_symlink(to, at);
  };
  // The share's own file moved out of it, a link to it left in its place: it reads the same.
  const auto move_out = [&](const fs::path& relative) {
    const fs::path moved = outside / "moved" / relative.filename();
    fs::create_directories(moved.parent_path());
    // `outside` is kept from case to case, so a file moved there earlier could be in the way.
    fs::remove(moved);
    fs::rename(remote() / relative, moved);
    fs::create_symlink(moved, remote() / relative);
  };
  // Looked up when the case runs, because share() writes a new generation each time.
  const auto generation_images = [&] {
    return fs::path(".kestrova/workspace") / (*ws::read_generation_manifest(remote()))->images.path;
  };
  struct Case {
    const char* what;
    std::function<void()> link;
    const char* named;  // in the failure's message; nullptr: the download completes
    // The project's own files are refused as the plan reads them, the others as they are copied.
    const char* code = "sync.copy_failed";
  };
  const std::vector<Case> cases = {
      {"an image", [&] { relink(remote() / "images/f1/img0001.jpg", outside / "secret.txt"); }, "img0001.jpg"},
      {"an image, relatively",
       [&] { relink(remote() / "images/f1/img0001.jpg", "../../../outside/secret.txt"); }, "img0001.jpg"},
      {"a folder", [&] { relink(remote() / "images/f1", outside / "f1"); }, "img0001.jpg"},
      {"the project file", [&] { move_out(".kestrova/project.json"); }, "project.json", "sync.plan_failed"},
      {"the corpus", [&] { move_out(generation_images()); }, "images.jsonl", "sync.plan_failed"},
      // Left out as a missing one would be.
      {"an optional project file", [&] { relink(remote() / ".kestrova/review-sets.json", outside / "secret.txt"); },
       nullptr},
      {"the label tree", [&] { relink(remote() / "labels", outside); }, nullptr},
      {"an image inside", [&] { relink(remote() / "images/f1/img0001.jpg", "../f0/img0000.jpg"); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes away the links themselves and not what they point to, so the outside files survive for
    // the next case.
    fs::remove_all(remote());
    share(3);
    c.link();
    CancellingApp app;
    run(app);
    const Json& last = app.events.back();
    if (c.named != nullptr) {
      ASSERT_EQ(last["type"], "failed") << last.dump();
      EXPECT_EQ(last["error"]["code"], c.code);
      const std::string message = last["error"]["message"];
      EXPECT_NE(message.find(c.named), std::string::npos) << message;
      // The message must give the reason as well as the path, which tells this failure from an
      // ordinary copy error.
      EXPECT_NE(message.find(platform::beneath::kLeadsOutMessage), std::string::npos) << message;
    } else {
      ASSERT_EQ(last["type"], "completed") << last.dump();
    }
    // A download refused while planning may not have created the copy at all.
    if (!fs::exists(local())) continue;
    for (const auto& e : fs::recursive_directory_iterator(local())) {
      if (e.is_regular_file()) {
        // Both bait files hold this text, so finding it under any name means a link out of the
        // share was followed.
        EXPECT_NE(read_text(e.path()), "secret") << e.path();
      }
    }
    if (c.named == nullptr && std::string_view(c.what) == "an image inside") {
      // The link leads to image 0, so the copy holds that image's content under the name of image
      // 1.
      EXPECT_EQ(read_text(local() / "images/f1/img0001.jpg"), "jpeg 0");
    }
  }
}

// A disk that is full when the copy is first recorded: the record could not be written, which is
// no conflict with another copy.
TEST_F(Download, AFullDiskWhenTheCopyIsFirstRecordedIsAFailedWriteNamingTheRecord) {
  share(3);
  // Fails the very first file step, which belongs to writing the link record.
  fault::arm(fault::Action::FailWithIoError, 1, ENOSPC);
  CancellingApp app;
  run(app);
  // Disarmed before the assertions, since one that fails returns at once and would leave the fault
  // set for later tests.
  fault::disarm();
  ASSERT_FALSE(app.events.empty());
  const Json& last = app.events.back();
  ASSERT_EQ(last["type"], "failed") << last.dump();
  EXPECT_EQ(last["error"]["code"], "sync.mirror_write_failed");
  const std::string message = last["error"]["message"];
  EXPECT_NE(message.find((mirror::mirror_dir(app_data(), file.project_id) / mirror::kLinkFileName).string()),
            std::string::npos)
      << message;
  // The system's own text for ENOSPC has to reach the user.
  EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
}

TEST_F(Download, AnotherFolderWithTheSameProject) {
  share(3);
  mirror::MirrorLink old;
  old.project_id = file.project_id;
  // This folder is never created, so the older record points to a share that is gone.
  old.remote_root = (dir.path() / "old-share").string();
  old.local_root = local().string();
  // The state of the older record decides: a complete copy is protected, an unfinished one gives
  // way.
  for (const auto state_of_old : {mirror::PullState::Complete, mirror::PullState::InProgress}) {
    old.pull_state = state_of_old;
    ASSERT_TRUE(mirror::write_link(app_data(), old));
    CancellingApp app;
    run(app);
    if (state_of_old == mirror::PullState::Complete) {
      // The refusal is the only event, so nothing was planned or copied before it.
      ASSERT_EQ(app.events.size(), 1u);
      EXPECT_EQ(app.events[0]["error"]["code"], "sync.mirror_conflict");
      EXPECT_NE(app.events[0]["error"]["message"].get<std::string>().find("two dataset folders share a project id"),
                std::string::npos);
    } else {
      // Unfinished, and its shared folder is gone: replaced.
      EXPECT_EQ(app.events.back()["type"], "completed") << app.events.back().dump();
      EXPECT_EQ(link()->remote_root, remote().string());
    }
  }
}

TEST_F(Download, AKillAtAnyFileStepLeavesWholeFilesAndTheNextDownloadCompletes) {
  share(6);
  // Runs one download in a forked child, so that the kill ends the child and not the test. The
  // wait status tells a killed run from one that ended by itself.
  const auto child = [&](fault::Action action, std::uint64_t step) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      fault::arm(action, step);
      CancellingApp app;
      run(app);
      // Read before disarming, and written out only afterwards, so that saving the number is
      // neither counted nor killed. A file carries it because the child's memory is lost to the
      // parent. The child then leaves through _exit, which skips destructors and so keeps the
      // shared scratch folder in place.
      const std::uint64_t seen = fault::steps_seen();
      fault::disarm();
      write_text(dir.path() / "steps", std::to_string(seen));
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  };
  // A first run that kills nothing finds out how many steps there are to try.
  ASSERT_EQ(child(fault::Action::Count, 0), 0);
  const std::uint64_t steps = std::stoull(read_text(dir.path() / "steps"));
  ASSERT_GT(steps, 20u);
  for (std::uint64_t step = 1; step <= steps; ++step) {
    // Every step starts from no copy at all, so each kill meets the same download.
    fs::remove_all(app_data());
    // Removes the previous count, so a number read below can only come from this child.
    fs::remove(dir.path() / "steps");
    const int status = child(fault::Action::Kill, step);
    if (!WIFSIGNALED(status)) {
      // The counted run can take a step more than this one (on a loaded machine, say): a run that
      // ends before the step completes, and says how many it took.
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "step " << step;
      ASSERT_LT(std::stoull(read_text(dir.path() / "steps")), step) << "step " << step;
    }
    // Every file under its final name is whole; a manifest only with every file in place.
    std::size_t images_in_place = 0;
    if (fs::exists(local())) {
      for (const auto& entry : fs::recursive_directory_iterator(local())) {
        // Part files are unfinished by design and may be left by a kill; only final names promise
        // whole content.
        if (!entry.is_regular_file() || entry.path().string().ends_with(".kestrova-part")) continue;
        // An atomic write killed midway leaves only its hidden temporary file.
        if (const auto name = entry.path().filename().string(); name.starts_with('.') && name.ends_with(".tmp")) continue;
        const fs::path rel = entry.path().lexically_relative(local());
        // Not compared with the share's file; what its presence promises is checked after the
        // loop.
        if (rel == ".kestrova/workspace/manifest.json") continue;
        if (rel.begin()->string() == "images") ++images_in_place;
        EXPECT_EQ(read_text(entry.path()), read_text(remote() / rel)) << "step " << step << " " << rel;
      }
    }
    // The manifest has to come last: once it exists, all six images must be there.
    if (fs::exists(ws::manifest_path(local()))) {
      EXPECT_EQ(images_in_place, 6u) << "step " << step;
    }
    // The record may say Complete only after the manifest is in place, so the order is images,
    // manifest, record.
    if (auto l = link(); l && l->pull_state == mirror::PullState::Complete) {
      EXPECT_TRUE(fs::exists(ws::manifest_path(local()))) << "step " << step;
    }

    // Runs in this process with no fault armed, over exactly what the killed child left.
    CancellingApp again;
    run(again);
    ASSERT_EQ(again.events.back()["type"], "completed") << "step " << step << ": " << again.events.back().dump();
    EXPECT_EQ(link()->pull_state, mirror::PullState::Complete);
    // What the kill left, kept or copied again, is whole.
    for (const auto& entry : fs::recursive_directory_iterator(remote() / "images")) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(read_text(local() / entry.path().lexically_relative(remote())), read_text(entry.path()))
          << "step " << step << " " << entry.path();
    }
    // Leftover part files must be used up or removed by the download that completes.
    for (const auto& entry : fs::recursive_directory_iterator(local()))
      EXPECT_FALSE(entry.path().string().ends_with(".kestrova-part")) << "step " << step << " " << entry.path();
  }
}

TEST(SetAside, CopiesTheWorkspaceWithoutLinks) {
  ScratchDir dir;
  const fs::path root = dir.path() / "copy";
  write_text(root / ".kestrova/workspace/manifest.json", "{}");
  write_text(root / ".kestrova/workspace/generations/g1/images.jsonl", "rows");
  write_text(dir.path() / "outside/secret", "s");
  // One linked folder and one linked file: neither the links nor what they lead to may end up in
  // the backup.
  fs::create_directory_symlink(dir.path() / "outside", root / ".kestrova/workspace/linked");
  fs::create_symlink(dir.path() / "outside/secret", root / ".kestrova/workspace/secret-link");
  mirror::MirrorLink link;
  link.local_root = root.string();
  ASSERT_TRUE(set_aside_workspace(link));
  // A second call straight after the first must get a folder of its own and not overwrite or fail.
  ASSERT_TRUE(set_aside_workspace(link));
  std::vector<fs::path> set_aside;
  for (const auto& e : fs::directory_iterator(root / ".kestrova/backups")) set_aside.push_back(e.path());
  ASSERT_EQ(set_aside.size(), 2u) << "one folder per call";
  // Directory order is unspecified, but both folders were made from the same workspace, so either
  // one will do.
  const fs::path first = set_aside[0];
  EXPECT_TRUE(first.filename().string().starts_with("before-repair-"));
  EXPECT_EQ(read_text(first / "generations/g1/images.jsonl"), "rows");
  EXPECT_TRUE(fs::exists(first / "manifest.json"));
  EXPECT_FALSE(fs::exists(first / "linked"));
  EXPECT_FALSE(fs::exists(first / "secret-link"));

  mirror::MirrorLink without;
  without.local_root = (dir.path() / "no-workspace").string();
  // With no workspace there is nothing to save: the call succeeds and creates no folder.
  EXPECT_TRUE(set_aside_workspace(without));
  EXPECT_FALSE(fs::exists(dir.path() / "no-workspace"));
}

}  // namespace
}  // namespace kestrova::desktop::commands::sync
