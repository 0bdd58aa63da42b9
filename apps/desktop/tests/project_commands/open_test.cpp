/*
 * Opens folders through project_open_from and checks which outcome each one leads to: set-up,
 * repair, an offered local copy, an open project or a refusal. Most tests prepare the disk first,
 * with a dataset, a project file or a link record in the application's data folder, and then read
 * the outcome as JSON. An import leaves its project open in the shared state, so tests that must
 * see a fresh open close it first. The rest cover what surrounds an open: the recent-projects
 * list, the final events of an open job, and closing with uncommitted edits.
 */
#include "commands/project/open.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "commands/project/close.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/conflicts.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "kestrova/project_store/recents.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "project/fixture.hpp"
#include "project_commands/fixture.hpp"

namespace kestrova::desktop::commands::project {
namespace {

namespace fs = std::filesystem;
namespace mirror = project_store::mirror;
using testing::Dataset;
using testing::ProjectEnv;

// Stands in for the cancel check of an open that nobody cancels.
auto never = [] { return false; };

// The record is filed under the project id in the application's data folder, not in the dataset,
// so planting one again for the same project replaces the earlier one.
void plant_link(const fs::path& app_data, const mirror::MirrorLink& link) {
  desktop::testing::write_text(mirror::mirror_dir(app_data, link.project_id) / mirror::kLinkFileName,
                               platform::json::to_pretty(link));
}

// The download counts as complete by default; a test that needs an unfinished one changes
// pull_state before planting the link.
mirror::MirrorLink link_of(const domain::ProjectId& id, std::string remote, std::string local, mirror::SyncMode mode) {
  mirror::MirrorLink l;
  l.project_id = id;
  l.remote_root = std::move(remote);
  l.local_root = std::move(local);
  l.created_at = platform::time::now();
  l.pull_state = mirror::PullState::Complete;
  l.sync_mode = mode;
  return l;
}

TEST(ProjectOpen, FoldersThatAreNoProjectYet) {
  ProjectEnv env;
  Dataset empty;
  auto setup = project_open_from(empty.root().string(), *env.state, never);
  ASSERT_TRUE(setup);
  EXPECT_EQ(to_json(*setup).dump(), R"({"kind":"needsSetup","candidates":[]})");
  auto file = project_open_from((empty.root() / "nothing").string(), *env.state, never);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().code, "project.invalid_path");
  EXPECT_EQ(file.error().message, "not a directory: " + (empty.root() / "nothing").string());
  // The same empty folder gave needsSetup above, so the cancel takes precedence over an answer
  // that was otherwise available.
  auto cancelled = project_open_from(empty.root().string(), *env.state, [] { return true; });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, "project.cancelled");
  EXPECT_EQ(cancelled.error().message, "opening this project was cancelled");
  EXPECT_FALSE(env.project_open());
}

// A folder or a pipe where the project file belongs (another device's doing, on a share) is no
// dataset to set up again: the open says what stands where.
TEST(ProjectOpen, SomethingElseWhereTheProjectFileBelongsIsNamedNotOfferedForSetUp) {
  for (const bool pipe : {false, true}) {
    ProjectEnv env;
    Dataset d;
    // With a valid image and label present, an open that took the project file for missing would
    // offer this layout for set-up.
    d.image("a.jpg", 20, 10, "0 0.5 0.5 0.2 0.2\n");
    const fs::path at = d.root() / ".kestrova/project.json";
    fs::create_directories(at.parent_path());
    if (pipe) {
      // Opening a pipe for reading blocks until something writes to it, so the kind of file must
      // be checked before it is read, or this case would hang.
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    } else {
      fs::create_directories(at);
    }
    auto opened = project_open_from(d.root().string(), *env.state, never);
    // The streamed text is evaluated only when the assertion fails, which is when opened holds a
    // value to print.
    ASSERT_FALSE(opened) << to_json(*opened).dump();
    EXPECT_EQ(opened.error().code, "project.open_failed");
    EXPECT_EQ(opened.error().message, "failed to read " + at.string() + ": it is not a regular file");
    EXPECT_FALSE(env.project_open());
  }
}

TEST(ProjectOpen, AProjectWithoutRecordsNeedsRepair) {
  ProjectEnv env;
  Dataset d;
  d.image("a.jpg", 20, 10, "0 0.5 0.5 0.2 0.2\n");
  // Writing only the project file, without an import, leaves a project that has no image records.
  ASSERT_TRUE(project_store::project::write_project_file(d.root(), desktop::testing::project_file()));
  auto result = project_open_from(d.root().string(), *env.state, never);
  ASSERT_TRUE(result);
  auto j = to_json(*result);
  EXPECT_EQ(j["kind"], "needsRepair");
  EXPECT_EQ(j["candidates"].size(), 1u);
  EXPECT_EQ(j["explanation"],
            "This project has no materialized images. Review the newly detected source layout, then repair it "
            "without changing source images or labels.");
  EXPECT_FALSE(env.project_open());
}

// A layout detection recognised but the import would refuse is named with the reason, for a
// folder to set up and for a project to repair alike.
TEST(ProjectOpen, LayoutsLeftOutSayWhy) {
  ProjectEnv env;
  Dataset d;
  // The row has a class and nine numbers, ten values in all. That is neither 5 nor 9, it is even
  // and so no polygon, and as a pose it would leave five values, which do not divide into
  // keypoints of two or three.
  d.image("a.jpg", 20, 10, "0 0.1 0.2 0.3 0.4 0.5 0.6 0.7 0.8 0.9\n");
  const std::string why =
      "YOLO layout not offered: the label rows hold 10 values, a width that no YOLO format reads: boxes take 5, "
      "oriented boxes 9, polygons an odd number from 7, pose 5 and the values of its keypoints";
  auto setup = project_open_from(d.root().string(), *env.state, never);
  ASSERT_TRUE(setup);
  EXPECT_EQ(to_json(*setup).dump(), R"({"kind":"needsSetup","candidates":[],"refusals":[")" + why +
                                        R"("],"refusedLayout":{"imagesDir":"images","labelsDir":"labels"}})");
  // The folder now counts as a project, so the same layout problem has to come back under
  // needsRepair with the same reason.
  ASSERT_TRUE(project_store::project::write_project_file(d.root(), desktop::testing::project_file()));
  auto repair = project_open_from(d.root().string(), *env.state, never);
  ASSERT_TRUE(repair);
  auto j = to_json(*repair);
  EXPECT_EQ(j["kind"], "needsRepair");
  EXPECT_EQ(j["refusals"], Json::array({why}));
  EXPECT_EQ(j["refusedLayout"]["imagesDir"], "images");
  EXPECT_FALSE(env.project_open());
}

// A download cut off before its manifest leaves a folder with a project file and no records; one
// cut off later leaves records but no finished copy. Either way, opened directly, it is an
// unfinished download to resume, not a project to repair or to work on; a finished copy opens.
TEST(ProjectOpen, AnUnfinishedDownloadOpenedDirectlyOffersToResumeIt) {
  for (const bool has_records : {false, true}) {
    ProjectEnv env;
    Dataset copy;
    copy.image("a.jpg", 20, 10, "0 0.5 0.5 0.2 0.2\n");
    domain::ProjectId id;
    if (has_records) {
      id = env.initialize(copy).project_id;
      // The import left the project open; without this close, the later check that nothing is open
      // would fail.
      ASSERT_TRUE(close_project(*env.state, false));
    } else {
      const auto file = desktop::testing::project_file();
      ASSERT_TRUE(project_store::project::write_project_file(copy.root(), file));
      id = file.project_id;
    }
    // The trailing slash makes the link's path differ in spelling from the opened one, and the two
    // must still be matched.
    auto link = link_of(id, "/share/team", copy.root().string() + "/", mirror::SyncMode::Mirrored);
    link.pull_state = mirror::PullState::InProgress;
    plant_link(env.app_data.path(), link);
    auto refused = project_open_from(copy.root().string(), *env.state, never);
    ASSERT_FALSE(refused) << has_records;
    EXPECT_EQ(refused.error().code, "project.local_copy_damaged");
    EXPECT_EQ(refused.error().message,
              "this local copy has not finished downloading. Resume the download from the shared folder at "
              "/share/team; the files already copied are kept.");
    EXPECT_FALSE(env.project_open());
    // A folder without records could not open even with its download marked complete, so only the
    // other case goes on.
    if (!has_records) continue;
    link.pull_state = mirror::PullState::Complete;
    plant_link(env.app_data.path(), link);
    EXPECT_TRUE(project_open_from(copy.root().string(), *env.state, never)) << "a finished copy opens";
  }
}

TEST(ProjectOpen, OpensInPlaceRecordsTheRecentAndReusesTheIndex) {
  ProjectEnv env;
  Dataset d;
  d.image("a.jpg", 20, 10, "0 0.5 0.5 0.2 0.2\n");
  const auto made = env.initialize(d);
  ASSERT_TRUE(close_project(*env.state, false));
  auto opened = project_open_from(d.root().string(), *env.state, never);
  ASSERT_TRUE(opened);
  const auto& summary = std::get<outcome::AlreadyOpen>(*opened).summary;
  EXPECT_EQ(summary.project_id, made.project_id);
  auto j = summary.to_json();
  // Values that do not apply are left out of the JSON altogether, not sent as null.
  EXPECT_FALSE(j.contains("remoteRoot"));
  EXPECT_FALSE(j.contains("poseSchema"));
  EXPECT_FALSE(j.contains("fasterPath"));
  EXPECT_EQ(j["diagnostics"], Json::array());
  EXPECT_EQ(j["syncMode"], "direct");
  EXPECT_TRUE(env.project_open());
  // One entry is expected although the project was both imported and opened, and its name is that
  // of the folder.
  auto recents = project_store::recents::read_recents(env.app_data.path());
  ASSERT_EQ(recents.size(), 1u);
  EXPECT_EQ(recents[0].dataset_root, d.root().string());
  EXPECT_EQ(recents[0].name, d.root().filename().string());
}

TEST(RecentProjects, AtMostFiftyWithPinsKept) {
  ProjectEnv env;
  // Each call generates a new project id, so a repeated root can be recognised only by its path.
  auto summary_for = [](std::string root) {
    ProjectSummary s;
    s.project_id = domain::ProjectId::generate();
    s.dataset_root = std::move(root);
    s.format = "yolo_detection";
    return s;
  };
  for (int i = 0; i < 51; ++i) record_recent_project(*env.state, summary_for(fmt::format("/data/p{}", i)));
  auto list = project_store::recents::read_recents(env.app_data.path());
  // The newest entry comes first. Of p0 to p50, 51 in all, the oldest is dropped, which leaves p50
  // at the front and p1 at the end.
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front().dataset_root, "/data/p50");
  EXPECT_EQ(list.back().dataset_root, "/data/p1");

  // A pinned entry at the end survives the next open and keeps its pin when opened again.
  list.back().pinned = true;
  ASSERT_TRUE(project_store::recents::write_recents(env.app_data.path(), list));
  // The list would grow to 51 again. p1 is last but pinned, so the last unpinned entry, p2, goes
  // instead and p1 stays at the end.
  record_recent_project(*env.state, summary_for("/data/new"));
  list = project_store::recents::read_recents(env.app_data.path());
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.back().dataset_root, "/data/p1");
  EXPECT_TRUE(list.back().pinned);
  // The new summary knows nothing of a pin; it has to be carried over from the old entry as that
  // entry moves to the front.
  record_recent_project(*env.state, summary_for("/data/p1"));
  list = project_store::recents::read_recents(env.app_data.path());
  EXPECT_EQ(list.front().dataset_root, "/data/p1");
  EXPECT_TRUE(list.front().pinned);

  // With fifty pinned entries an unpinned project is not kept.
  for (auto& e : list) e.pinned = true;
  // The newcomer is now the only entry without a pin, so it is the one the limit removes.
  ASSERT_TRUE(project_store::recents::write_recents(env.app_data.path(), list));
  record_recent_project(*env.state, summary_for("/data/unpinned"));
  list = project_store::recents::read_recents(env.app_data.path());
  EXPECT_EQ(list.size(), 50u);
  EXPECT_TRUE(std::none_of(list.begin(), list.end(), [](const auto& e) { return e.dataset_root == "/data/unpinned"; }));
}

TEST(ProjectOpen, ASharedFolderWithACompleteLocalCopyOffersTheCopy) {
  ProjectEnv env;
  Dataset shared;
  shared.image("a.jpg", 20, 10, "0 0.5 0.5 0.2 0.2\n");
  const auto made = env.initialize(shared);
  for (auto mode : {mirror::SyncMode::Mirrored, mirror::SyncMode::Direct}) {
    // The offer is built from this record alone, as nothing here creates /local/copy. Only the
    // mode differs between the two rounds: a mirrored link offers the copy, while a direct one
    // lets the shared folder open in place.
    plant_link(env.app_data.path(), link_of(made.project_id, shared.root().string(), "/local/copy", mode));
    // The added slash checks that the shared folder is matched to its link whichever way the path
    // is written.
    auto result = project_open_from(shared.root().string() + "/", *env.state, never);
    ASSERT_TRUE(result);
    auto j = to_json(*result);
    if (mode == mirror::SyncMode::Direct) {
      EXPECT_EQ(j["kind"], "alreadyOpen");
    } else {
      EXPECT_EQ(j["kind"], "mirrorAvailable");
      EXPECT_EQ(j["mirror"]["localRoot"], "/local/copy");
      EXPECT_EQ(j["mirror"]["syncMode"], "mirrored");
    }
  }
}

TEST(ProjectOpen, ALocalCopyOpensWithItsSharedFolderAndPendingConflicts) {
  ProjectEnv env;
  Dataset copy;
  copy.image("a.jpg", 20, 10, "0 0.5 0.5 0.2 0.2\n");
  copy.image("b.jpg", 20, 10, "0 0.5 0.5 0.2 0.2\n");
  const auto made = env.initialize(copy);
  ASSERT_TRUE(close_project(*env.state, false));
  plant_link(env.app_data.path(), link_of(made.project_id, "/share/team", copy.root().string(), mirror::SyncMode::Offline));
  auto corpus = project_store::workspace::read_materialized(copy.root());
  ASSERT_TRUE(corpus && *corpus);
  // The planted conflict is another version of an image the copy already has: the same id with
  // revision 9.
  project_store::conflicts::PendingConflict other{(*corpus)->images[1], {}, true};
  other.image.revision = 9;
  // The file name is arbitrary; the image in conflict is known from the content.
  desktop::testing::write_text(
      project_store::conflicts::conflicts_dir(env.app_data.path(), made.project_id) / "x.json",
      platform::json::to_pretty(other));

  auto result = project_open_from(copy.root().string(), *env.state, never);
  ASSERT_TRUE(result);
  auto j = std::get<outcome::AlreadyOpen>(*result).summary.to_json();
  EXPECT_EQ(j["remoteRoot"], "/share/team");
  EXPECT_EQ(j["syncMode"], "offline");
  EXPECT_FALSE(j.contains("fasterPath"));
  auto recents = project_store::recents::read_recents(env.app_data.path());
  ASSERT_FALSE(recents.empty());
  // The list keeps the shared folder's path rather than the copy's, and the project id beside it
  // leads back to the copy.
  EXPECT_EQ(recents[0].dataset_root, "/share/team");
  EXPECT_EQ(recents[0].mirror_project_id, made.project_id);
  auto open = env.state->open_project.lock_recover();
  ASSERT_TRUE(open->has_value());
  const auto& p = **open;
  EXPECT_EQ(p.remote_root, fs::path("/share/team"));
  EXPECT_EQ(p.sync_mode, editing::SyncMode::Offline);
  EXPECT_EQ(p.pending_conflicts.size(), 1u);
  EXPECT_TRUE(p.conflicted_images.contains(other.image.id));
  // The open itself puts the image into the conflict status, and that must not count as an edit by
  // the user, or closing the project would demand a commit.
  EXPECT_EQ(p.record(other.image.id)->workflow_status, domain::WorkflowStatus::Conflict);
  EXPECT_FALSE(p.has_uncommitted_changes);
  EXPECT_TRUE(p.projection_dirty.empty());  // written into the index at once
}

// The flag is already raised when the job finishes, but the open ran with a check that never
// cancels, so the project is stored. Reporting a cancel would then hide a project that is in fact
// open.
TEST(OpenJob, ACancelAfterTheProjectWasStoredStillReportsItOpen) {
  ProjectEnv env;
  Dataset d;
  d.image("a.jpg", 20, 10, "0 0.5 0.5 0.2 0.2\n");
  env.initialize(d);
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  jobs::Report job(project_jobs::kKind, env.app, env.state, "J", cancel);
  auto opened = project_open_from(d.root().string(), *env.state, never);
  finish_open_job(job, std::move(opened));
  auto events = env.events("project-job");
  ASSERT_EQ(events.size(), 2u);
  // The index is announced before the final event, because nothing may follow the final event of a
  // job.
  EXPECT_EQ(events[0]["type"], "indexReady");
  std::vector<std::string> keys;
  for (auto it = events[0].begin(); it != events[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "jobId", "projectionRevision"}));
  EXPECT_EQ(events[1]["type"], "openCompleted");
  EXPECT_EQ(events[1]["result"]["kind"], "alreadyOpen");

  jobs::Report other(project_jobs::kKind, env.app, env.state, "K", cancel);
  // The same raised flag gives the opposite result here: needing set-up stored no project, so the
  // cancel can be reported as it is.
  finish_open_job(other, outcome::NeedsSetup{});
  EXPECT_EQ(env.events("project-job").back()["type"], "cancelled");
}

// The second argument says whether edits may be thrown away. With false, a project with
// uncommitted edits is refused and stays open; with true it closes.
TEST(ProjectClose, UncommittedEditsNeedDiscardEdits) {
  ProjectEnv env;
  EXPECT_TRUE(close_project(*env.state, false));  // nothing open
  Dataset d;
  d.image("a.jpg", 20, 10, "0 0.5 0.5 0.2 0.2\n");
  env.initialize(d);
  // The flag is set by hand in place of a real edit, and the temporary lock is released at the end
  // of the statement, before close_project needs it.
  env.state->open_project.lock_recover()->value().has_uncommitted_changes = true;
  auto refused = close_project(*env.state, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "project.uncommitted_edits");
  EXPECT_EQ(refused.error().message, "this project has edits that have not been committed yet");
  EXPECT_TRUE(env.project_open());
  EXPECT_TRUE(close_project(*env.state, true));
  EXPECT_FALSE(env.project_open());
  // Closing when nothing is open succeeds, so a repeated close does no harm.
  EXPECT_TRUE(close_project(*env.state, true));
}

}  // namespace
}  // namespace kestrova::desktop::commands::project
