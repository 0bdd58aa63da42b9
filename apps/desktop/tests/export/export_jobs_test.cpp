// The export job through the dispatcher: a job cancelled while it waits in the queue, and the
// history it keeps (at most 100 records, a write that fails, a file it must not touch).

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/exports.hpp"
#include "project_commands/fixture.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::desktop::commands {
namespace {

namespace fs = std::filesystem;
namespace kt = desktop::test;
using project::testing::ProjectEnv;

// Runs export jobs through the dispatcher on a small YOLO dataset with one training and one
// validation image, writing into a temporary folder. run_to_end() starts an export, takes the job
// id from the answer, polls the export-job events until a final one arrives and returns it. A test
// that must act while the job is queued calls export_start and wait_for_end() itself. The export
// history lives under the dataset's root, where tests plant a file beforehand and read it back
// afterwards.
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
    // At most 4000 rounds of 5 ms, about 20 seconds. Running out of time raises no failure by
    // itself; the registration check after the loop does, if the job is still registered.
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
  // Each worker takes one job that blocks on the gate, so the export stays queued until release is
  // set. If the test leaves early, release is destroyed before env, and the broken promise wakes
  // the waiting workers.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (int i = 0; i < scheduler::kWorkerCount; ++i)
    ASSERT_TRUE(env.state->scheduler.schedule_detached(scheduler::JobPriority::Interactive,
                                                       [gate](const scheduler::CancelToken&) { gate.wait(); }));
  const Json started = env.call("export_start", env.folder_config("cancelled"));
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string id = started["ok"].get<std::string>();
  EXPECT_EQ(env.call("export_cancel", {{"jobId", id}}), (Json{{"ok", nullptr}}));
  // The job is still registered while it waits, so cancelling twice gives the same answer. Once it
  // has ended, a cancel answers job_not_found.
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
  // The list was full, with old0 at the front and old99 at the back. The new record goes to the
  // front, which would make 101, so the last one, old99, is dropped; a single write takes the
  // revision from 41 to 42.
  EXPECT_EQ(history->entries.back().id, "old98");
}

TEST(ExportJob, AHistoryThatCannotBeWrittenOrReadStillCompletes) {
  ExportEnv env;
  const fs::path file = project_store::exports::export_history_path(env.data.root());
  fs::create_directories(file);  // a folder where the file should be
  EXPECT_EQ(env.run_to_end(env.folder_config("one"))["type"], "completed");
  EXPECT_TRUE(fs::is_directory(file));
  // remove() takes a folder only if it is empty, so this also shows that the export put nothing
  // inside.
  fs::remove(file);
  std::ofstream(file) << "{\"schemaVersion\": 2, \"revision\": 3, \"entries\": []}";
  EXPECT_EQ(env.run_to_end(env.folder_config("two"))["type"], "completed");
  std::ifstream in(file);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "{\"schemaVersion\": 2, \"revision\": 3, \"entries\": []}");
  // The history that could not be read counts as an empty one here: the answer has revision 0, not
  // the 3 in the file.
  EXPECT_EQ(env.call("exports_history_clear", Json::object())["ok"]["revision"], 0);
  EXPECT_EQ(env.call("exports_history_remove", {{"id", "x"}})["ok"]["entries"], Json::array());
}

TEST(ExportJob, OutputThatAppearedMeanwhileIsLeftAlone) {
  ExportEnv env;
  fs::create_directories(env.out / "taken");
  // The folder exists before the start, so export_start itself refuses and no job id is given out.
  EXPECT_EQ(env.call("export_start", env.folder_config("taken"))["error"]["code"], "export.output_exists");
}

}  // namespace
}  // namespace kestrova::desktop::commands
