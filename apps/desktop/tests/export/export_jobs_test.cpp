// The export job through the dispatcher: a job cancelled while it waits in the queue, the
// history it keeps (at most 100 records, a write that fails, a file it must not touch) and the
// stale-staging sweep that removes only what is ours.

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "export/staging.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/ulid.hpp"
#include "kestrova/project_store/exports.hpp"
#include "project_commands/fixture.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::desktop::commands {
namespace {

namespace fs = std::filesystem;
namespace kt = desktop::test;
using project::testing::ProjectEnv;

struct ExportEnv : ProjectEnv {
  formats::testing::Dataset data;
  Dispatcher dispatcher{build_command_table(), app};
  test_support::TempDir out;

  ExportEnv() {
    data.image("train/a.jpg", 32, 24, std::string("0 0.5 0.5 0.25 0.25\n"));
    data.image("val/b.jpg", 32, 24, std::string("0 0.5 0.5 0.5 0.5\n"));
    data.file("data.yaml", "names:\n  0: thing\n");
    initialize(data);
    dispatcher.manage(state);
  }
  Json call(std::string name, Json args) {
    auto answer = std::make_shared<kt::Answer>();
    dispatch_or_refuse(dispatcher, Call{std::move(name), std::move(args), answer});
    return answer->json();
  }
  Json folder_config(std::string_view name) {
    return {{"config", {{"format", "yolo_detection"},
                        {"destination", {{"kind", "folder"}, {"parentDir", out.path().string()}, {"folderName", name}}}}}};
  }
  std::vector<Json> job_events(const std::string& id) {
    std::vector<Json> out_events;
    for (const auto& e : events("export-job"))
      if (e["jobId"] == id) out_events.push_back(e);
    return out_events;
  }
  // Waits for the job's final event; its registration is gone by then.
  void wait_for_end(const std::string& id) {
    auto ended = [&] {
      auto list = job_events(id);
      return !list.empty() && list.back()["type"] != "progress";
    };
    for (int i = 0; i < 4000 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(state->export_jobs.contains(id));
  }
  Json run_to_end(Json config) {
    const Json started = call("export_start", std::move(config));
    EXPECT_TRUE(started.contains("ok")) << started.dump();
    const std::string id = started["ok"].get<std::string>();
    wait_for_end(id);
    auto list = job_events(id);
    return list.empty() ? Json() : list.back();
  }
};

TEST(ExportJob, CancelledWhileQueuedStillRunsToCancelled) {
  ExportEnv env;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (int i = 0; i < scheduler::kWorkerCount; ++i)
    ASSERT_TRUE(env.state->scheduler.schedule_detached(scheduler::JobPriority::Interactive,
                                                       [gate](const scheduler::CancelToken&) { gate.wait(); }));
  const Json started = env.call("export_start", env.folder_config("cancelled"));
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string id = started["ok"].get<std::string>();
  EXPECT_EQ(env.call("export_cancel", {{"jobId", id}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(env.call("export_cancel", {{"jobId", id}}), (Json{{"ok", nullptr}}));
  release.set_value();
  env.wait_for_end(id);
  auto events = env.job_events(id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Json{{"type", "cancelled"}, {"jobId", id}}));
  EXPECT_EQ(env.call("export_cancel", {{"jobId", id}})["error"]["code"], "export.job_not_found");
  EXPECT_FALSE(fs::exists(env.out / "cancelled"));
  for (const auto& e : fs::directory_iterator(env.out.path())) ADD_FAILURE() << "left behind: " << e.path();
}

TEST(ExportJob, HistoryKeepsAHundredNewestFirst) {
  ExportEnv env;
  project_store::exports::ExportHistory full;
  full.revision = 41;
  for (int i = 0; i < 100; ++i) {
    project_store::exports::ExportRecord r;
    r.id = "old" + std::to_string(i);
    full.entries.push_back(r);
  }
  ASSERT_TRUE(project_store::exports::write(env.data.root(), full));
  const Json final = env.run_to_end(env.folder_config("hundred"));
  ASSERT_EQ(final["type"], "completed") << final.dump();
  auto history = project_store::exports::read_export_history(env.data.root());
  ASSERT_TRUE(history);
  ASSERT_EQ(history->entries.size(), 100u);
  EXPECT_EQ(history->revision, 42u);
  EXPECT_EQ(history->entries.front().name, "hundred");
  EXPECT_EQ(history->entries.front().config_fingerprint, final["manifest"]["configFingerprint"]);
  EXPECT_EQ(history->entries.back().id, "old98");
}

TEST(ExportJob, AHistoryThatCannotBeWrittenOrReadStillCompletes) {
  ExportEnv env;
  const fs::path file = project_store::exports::export_history_path(env.data.root());
  fs::create_directories(file);  // a folder where the file should be
  EXPECT_EQ(env.run_to_end(env.folder_config("one"))["type"], "completed");
  EXPECT_TRUE(fs::is_directory(file));
  fs::remove(file);
  std::ofstream(file) << "{\"schemaVersion\": 2, \"revision\": 3, \"entries\": []}";
  EXPECT_EQ(env.run_to_end(env.folder_config("two"))["type"], "completed");
  std::ifstream in(file);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "{\"schemaVersion\": 2, \"revision\": 3, \"entries\": []}");
  EXPECT_EQ(env.call("exports_history_clear", Json::object())["ok"]["revision"], 0);
  EXPECT_EQ(env.call("exports_history_remove", {{"id", "x"}})["ok"]["entries"], Json::array());
}

TEST(ExportJob, OutputThatAppearedMeanwhileIsLeftAlone) {
  ExportEnv env;
  fs::create_directories(env.out / "taken");
  EXPECT_EQ(env.call("export_start", env.folder_config("taken"))["error"]["code"], "export.output_exists");
}

// Holds the marker's lock from a child process until told to let go.
class ForeignHold {
 public:
  explicit ForeignHold(const fs::path& marker) {
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      const int fd = ::open(marker.c_str(), O_RDONLY);
      char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(done[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    release_ = done[1];
    char c = 'n';
    held_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
  }
  ~ForeignHold() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ForeignHold(const ForeignHold&) = delete;
  ForeignHold& operator=(const ForeignHold&) = delete;
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

TEST(StagingSweep, RemovesEveryUnheldFolderOfOursWhateverItsAge) {
  test_support::TempDir dir;
  const std::string id = platform::Ulid::generate().to_string();
  const std::string marker = ".kestrova-staging";
  struct Case {
    std::string name;
    std::string marker;  // none when empty
    bool removed;
  };
  const std::vector<Case> cases = {
      {".old.staging-" + id, marker, true},
      {".new.staging-" + id, marker, true},           // changed just now: its export has still ended
      {".unnamed.staging-" + id, marker + ".new", true},  // ended before its marker got its name
      {".creating.staging-" + id, marker + ".new", false},  // its marker is made, not yet locked
      {".b.staging-" + id, "", false},                // a look-alike without our marker
      {".e.staging-" + id, ".other", false},
      {".c.staging-not-a-ulid-at-all-xx", marker, false},
      {"d.staging-" + id, marker, false},             // no leading dot
      {".staging-" + id, marker, false},              // nothing between the dot and "staging-"
      {".held.staging-" + id, marker, false},         // an export of this process is writing it
      {".foreign.staging-" + id, marker, false},      // an export of another process is writing it
      {".link.staging-" + id, "", false},             // its marker is a link
  };
  for (const Case& c : cases) {
    fs::create_directories(dir / c.name / "images");
    std::ofstream(dir / c.name / "images/a.jpg") << "x";
    if (!c.marker.empty()) std::ofstream(dir / c.name / c.marker);
  }
  fs::last_write_time(dir / (".old.staging-" + id), fs::file_time_type::clock::now() - std::chrono::hours(30));
  fs::last_write_time(dir / (".unnamed.staging-" + id) / (marker + ".new"),
                      fs::file_time_type::clock::now() - std::chrono::minutes(2));
  fs::create_directories(dir / "target");
  std::ofstream(dir / "target/keep.txt") << "mine";
  fs::create_symlink(dir / "target", dir / (".link.staging-" + id) / ".kestrova-staging");
  const int held = ::open((dir / (".held.staging-" + id) / ".kestrova-staging").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  {
    ForeignHold foreign(dir / (".foreign.staging-" + id) / ".kestrova-staging");
    ASSERT_TRUE(foreign.held());
    export_::sweep_stale_staging(dir.path());
  }
  ::close(held);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(dir / "target/keep.txt"));
}

TEST(StagingSweep, AFolderBeingCreatedIsNeverSweptFromUnderIt) {
  test_support::TempDir dir;
  const fs::path staging = dir / (".e.staging-" + platform::Ulid::generate().to_string());
  auto hold = export_::create_staging(staging);
  ASSERT_TRUE(hold.has_value());
  export_::sweep_stale_staging(dir.path());
  EXPECT_TRUE(fs::exists(staging / ".kestrova-staging"));
  EXPECT_EQ(std::distance(fs::directory_iterator(staging), fs::directory_iterator()), 1);
  hold->release();
  export_::sweep_stale_staging(dir.path());
  EXPECT_FALSE(fs::exists(staging));
}

}  // namespace
}  // namespace kestrova::desktop::commands
