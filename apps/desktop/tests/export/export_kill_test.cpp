// An export stopped at every step that changes a file: killed (in a child process) or failed
// with an I/O error. The output is absent or whole, an earlier archive stays byte for byte until
// the new one replaces it, a split archive never mixes two exports, and the history names only
// whole outputs.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "commands/export/export_jobs.hpp"
#include "kestrova/export/destination.hpp"
#include "kestrova/export/testing/fixtures.hpp"
#include "kestrova/export/zip/parts.hpp"
#include "kestrova/formats/testing/import_dataset.hpp"
#include "kestrova/platform/fault_injection.hpp"
#include "kestrova/platform/ulid.hpp"
#include "kestrova/project_store/exports.hpp"
#include "project/app_state.hpp"
#include "project/temp_dir.hpp"
#include "support/fake_app.hpp"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
namespace fault = platform::fault::testing;

// A file that cannot be opened reads as an empty string, so after a kill the tests check that an
// output exists before they compare its bytes.
std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// One dataset of six images and one output folder, shared by many runs of the job. Each run
// happens in a forked child, which gets the snapshot as a copy of memory, while the dataset, the
// outputs and the history are on disk and outlive the child. The tests judge a run by those files.
struct KillEnv {
  testing::ScratchDir dir;
  fs::path dataset = dir.path() / "dataset";
  fs::path out = dir.path() / "out";
  export_::ExportSnapshot snapshot;

  KillEnv() {
    fs::create_directories(out);
    snapshot.project_id = domain::ProjectId::generate();
    snapshot.dataset_root = dataset;
    snapshot.images_path = "images";
    snapshot.classes = {{0, "thing", "#FF0000"}};
    for (int i = 0; i < 6; ++i) {
      auto r = export_testing::image((i % 2 ? "val/" : "train/") + std::to_string(i) + ".jpg");
      r.split = i % 2 ? domain::DatasetSplit::Validation : domain::DatasetSplit::Train;
      fs::create_directories((dataset / "images" / r.relative_path).parent_path());
      // 400 KiB each, so that parts of the least size (1 MiB) take two or three images. The
      // exporters copy image files without decoding them.
      std::string bytes = formats::testing::jpeg(16, 16);
      // The padding byte is the image's number, so the files have equal sizes but different
      // contents.
      bytes.resize(400 * 1024, static_cast<char>(i));
      std::ofstream(dataset / "images" / r.relative_path, std::ios::binary) << bytes;
      snapshot.annotations[r.id] = {export_testing::box(r.id, 0)};
      // The record is moved last, because its path and id are still needed for the image file and
      // the annotation key.
      snapshot.records.push_back(std::move(r));
    }
    fs::create_directories(dataset / ".kestrova");
  }

  export_::ExportConfig config(export_::ExportDestination destination) {
    export_::ExportConfig c;
    c.format = "yolo_detection";
    c.destination = std::move(destination);
    return c;
  }

  // Runs the job in a child armed at `step`; its final event's type (and code) in `report`.
  int run_child(const export_::ExportConfig& c, fault::Action action, std::uint64_t step, int error, const fs::path& report) {
    // The fork keeps a kill away from the test process. Nothing the child changes in memory comes
    // back, so its result travels through the report file and the wait status.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child is killed or ends without unwinding: its scratch folder goes with the test's.
      ::setenv("TMPDIR", dir.path().c_str(), 1);
      testing::ScratchDir app_data;
      auto state = testing::make_state(app_data.path());
      auto app = std::make_shared<test::FakeApp>();
      auto cancel = std::make_shared<std::atomic<bool>>(false);
      // Armed after the app state is built, so setup neither uses up step numbers nor gets hit by
      // the fault.
      fault::arm(action, step, error);
      jobs::Report job(commands::export_jobs::kKind, app, state, "job", cancel);
      jobs::Body body = [&](jobs::Report& r) { commands::export_jobs::run_job(r, c, snapshot, "1.0"); };
      jobs::run(job, body);
      // The count is read while the fault is still armed, and disarming comes before the report is
      // written, so writing the report cannot itself be stopped or failed.
      const std::uint64_t seen = fault::steps_seen();
      fault::disarm();
      const auto& last = app->events.back().second;
      // The text is the step count, the type of the last event and, if there is one, the error
      // code, parted by single spaces. A search for " failed " therefore matches only when a code
      // follows the type.
      std::string text = std::to_string(seen) + " " + last["type"].get<std::string>();
      if (last.contains("error")) text += " " + last["error"]["code"].get<std::string>();
      testing::write_text(report, text);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This is the raw wait status, not an exit code: 0 means the child reached its _exit(0), and a
    // kill has to be read with WIFSIGNALED and WTERMSIG.
    return status;
  }

  // Runs the export once without a fault and takes the number at the start of the report, as
  // stoull stops at the first space. The finished export stays in the output folder, and the
  // archive tests rely on that to get their earlier archive.
  std::uint64_t count_steps(const export_::ExportConfig& c) {
    const fs::path report = dir.path() / "count";
    EXPECT_EQ(run_child(c, fault::Action::Count, 0, 0, report), 0);
    const std::string text = testing::read_text(report);
    EXPECT_NE(text.find("completed"), std::string::npos) << text;
    return std::stoull(text);
  }

  // A history that cannot be read counts as 0 entries, the same as an empty one.
  std::size_t history_size() {
    auto h = project_store::exports::read_export_history(dataset);
    return h ? h->entries.size() : 0;
  }

  std::vector<fs::path> hidden_in_out() {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(out))
      if (e.path().filename().string().starts_with(".")) found.push_back(e.path());
    return found;
  }

  // The history goes together with the outputs, so an entry found after a run was written by that
  // run.
  void reset_outputs() {
    fs::remove_all(out);
    fs::create_directories(out);
    fs::remove(project_store::exports::export_history_path(dataset));
  }
};

// Wholeness is judged by two files, the manifest and data.yaml; the images themselves are not
// compared.
bool whole_folder(const fs::path& folder) {
  return fs::is_regular_file(folder / "export-manifest.json") && fs::is_regular_file(folder / "data.yaml");
}

TEST(ExportAtEveryStep, FolderExportIsAbsentOrWhole) {
  KillEnv env;
  const auto c = env.config(export_::FolderDestination{env.out.string(), "ds"});
  const std::uint64_t steps = env.count_steps(c);
  // With few or no steps counted, the loop below would pass while testing next to nothing.
  ASSERT_GT(steps, 15u);
  for (std::uint64_t step = 1; step <= steps; ++step) {
    env.reset_outputs();
    const int status = env.run_child(c, fault::Action::Kill, step, 0, env.dir.path() / "killed");
    // A child that outlived its step would exit with 0, and the checks below would then look at a
    // finished export instead of an interrupted one.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << step;
    const fs::path output = env.out / "ds";
    if (fs::exists(output)) {
      EXPECT_TRUE(whole_folder(output)) << "step " << step;
    }
    // This is stricter than the check above: once the history has an entry, a missing folder fails
    // too.
    if (env.history_size() > 0) {
      EXPECT_TRUE(whole_folder(output)) << "step " << step;
    }
  }
  // The staging folder a killed export left goes at the very next export; a look-alike stays.
  env.reset_outputs();
  // Stopping halfway is expected to leave exactly one hidden entry, the staging folder.
  env.run_child(c, fault::Action::Kill, steps / 2, 0, env.dir.path() / "killed");
  auto leftovers = env.hidden_in_out();
  ASSERT_EQ(leftovers.size(), 1u);
  // The name has the staging form with a valid ULID, but no export made the folder. It must
  // survive, so a matching name alone is not enough reason to delete.
  const fs::path lookalike = env.out / (".x.staging-" + platform::Ulid::generate().to_string());
  fs::create_directories(lookalike);
  const fs::path report = env.dir.path() / "next";
  // The next export writes to another name, "again", so cleaning up may not depend on exporting to
  // the same output.
  ASSERT_EQ(env.run_child(env.config(export_::FolderDestination{env.out.string(), "again"}), fault::Action::Count, 0, 0,
                          report),
            0);
  EXPECT_FALSE(fs::exists(leftovers[0]));
  EXPECT_TRUE(fs::exists(lookalike));
}

TEST(ExportAtEveryStep, AnIoErrorFailsCleanlyOrTheExportStillCompletes) {
  KillEnv env;
  const auto c = env.config(export_::FolderDestination{env.out.string(), "ds"});
  const std::uint64_t steps = env.count_steps(c);
  for (int error : {EIO, ENOSPC}) {
    for (std::uint64_t step = 1; step <= steps; ++step) {
      env.reset_outputs();
      const fs::path report = env.dir.path() / "failed";
      // The report file is reused by each run. A child that died would leave the previous text in
      // place, so the status is checked before the report is read.
      ASSERT_EQ(env.run_child(c, fault::Action::FailWithIoError, step, error, report), 0);
      const std::string text = testing::read_text(report);
      if (text.find(" failed ") != std::string::npos) {
        EXPECT_NE(text.find(" export."), std::string::npos) << "step " << step << ": " << text;
        EXPECT_FALSE(fs::exists(env.out / "ds")) << "step " << step;
        EXPECT_TRUE(env.hidden_in_out().empty()) << "step " << step;
      } else {
        // Some failed steps need not fail the export, but then the result has to be as whole as
        // one without a fault.
        EXPECT_NE(text.find("completed"), std::string::npos) << text;
        EXPECT_TRUE(whole_folder(env.out / "ds")) << "step " << step;
      }
    }
  }
}

TEST(ExportAtEveryStep, ASingleArchiveReplacesTheEarlierOneWhole) {
  KillEnv env;
  const fs::path archive = env.out / "ds.zip";
  const auto c = env.config(export_::ZipDestination{archive.string(), std::nullopt});
  const std::uint64_t steps = env.count_steps(c);
  // Taken from the archive that the counting run has just left behind.
  const std::string earlier = bytes_of(archive);
  for (std::uint64_t step = 1; step <= steps; ++step) {
    env.reset_outputs();
    std::ofstream(archive, std::ios::binary) << earlier;
    const int status = env.run_child(c, fault::Action::Kill, step, 0, env.dir.path() / "killed");
    ASSERT_TRUE(WIFSIGNALED(status)) << "step " << step;
    // There may be no moment without an archive: the old one has to stay until the new one takes
    // its place.
    ASSERT_TRUE(fs::exists(archive)) << "step " << step;
    const std::string now = bytes_of(archive);
    EXPECT_TRUE(now == earlier || export_zip::is_earlier_export_archive(archive)) << "step " << step;
    // An entry in the history means the new archive is in place. The check relies on two exports
    // of the same snapshot differing in their bytes.
    if (env.history_size() > 0) {
      EXPECT_NE(now, earlier) << "step " << step;
    }
  }
}

TEST(ExportAtEveryStep, ASplitArchiveNeverMixesTwoExports) {
  KillEnv env;
  const fs::path archive = env.out / "ds.zip";
  const auto c = env.config(export_::ZipDestination{archive.string(), export_::kMinPartSizeBytes});
  const std::uint64_t steps = env.count_steps(c);
  std::vector<std::string> earlier;
  for (std::uint64_t n = 1; fs::exists(export_zip::part_archive_path(archive, n)); ++n)
    earlier.push_back(bytes_of(export_zip::part_archive_path(archive, n)));
  // With a single part there would be nothing to mix.
  ASSERT_GE(earlier.size(), 2u);
  // Repeating the last part makes the earlier set longer than the new one, so a surplus part has
  // to go as well. With 3 new parts, a forgotten part 4 would count as 1 old beside 3 new and
  // fail.
  earlier.push_back(earlier.back());  // the earlier export had one part more
  for (std::uint64_t step = 1; step <= steps; ++step) {
    env.reset_outputs();
    for (std::size_t n = 0; n < earlier.size(); ++n)
      std::ofstream(export_zip::part_archive_path(archive, n + 1), std::ios::binary) << earlier[n];
    const int status = env.run_child(c, fault::Action::Kill, step, 0, env.dir.path() / "killed");
    ASSERT_TRUE(WIFSIGNALED(status)) << "step " << step;
    std::size_t old_parts = 0, new_parts = 0;
    for (std::size_t n = 0; n < earlier.size(); ++n) {
      const fs::path part = export_zip::part_archive_path(archive, n + 1);
      if (!fs::exists(part)) continue;
      // A part counts as old only if it equals the earlier part of the same number. Missing parts
      // count as neither, so a folder with no parts or a few of one export passes.
      if (bytes_of(part) == earlier[n]) ++old_parts;
      else ++new_parts;
    }
    EXPECT_FALSE(old_parts > 0 && new_parts > 0) << "step " << step << ": " << old_parts << " old, " << new_parts << " new";
  }
}

}  // namespace
}  // namespace kestrova::desktop
