/*
 * Checks the calls that change a mirror link on disk and those that remove a local copy. A link
 * begins with a pull, is updated by finished pulls, sends and mode switches, and goes away with
 * the copy. Results are read back from the file, since an update must keep the fields it does not
 * own. The removal tests place files outside the copy and make sure they survive links, odd
 * recorded paths and missing folders.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::mirror {
namespace {
namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// The time allowed to begin_pull, which has to examine folders that may not answer.
constexpr auto kDeadline = std::chrono::milliseconds(1500);

// The id and creation time are constants so that the written JSON can be compared byte for byte.
// The pull state is left at its default, which is in progress.
MirrorLink sample_link(const fs::path& local_root, std::string remote = "/share/a") {
  MirrorLink l;
  l.project_id = *domain::ProjectId::parse("prj_01HZY7J9Y5Q3XG1Z4T8W2M6N0P");
  l.remote_root = std::move(remote);
  l.local_root = local_root.string();
  l.created_at = *platform::time::parse_rfc3339("2026-01-02T03:04:05Z");
  return l;
}

// Pins key order, indentation and the lack of a final newline. Optional keys without a value are
// left out, not written as null.
TEST(WriteLink, IsByteExactWithAbsentKeysLeftOut) {
  TempDir app;
  MirrorLink l = sample_link("/local/prj/dataset");
  ASSERT_TRUE(write_link(app.path(), l));
  EXPECT_EQ(read_bytes(mirror_dir(app.path(), l.project_id) / "mirror.json"),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"projectId\": \"prj_01HZY7J9Y5Q3XG1Z4T8W2M6N0P\",\n"
            "  \"remoteRoot\": \"/share/a\",\n"
            "  \"localRoot\": \"/local/prj/dataset\",\n"
            "  \"createdAt\": \"2026-01-02T03:04:05Z\",\n"
            "  \"syncMode\": \"mirrored\",\n"
            "  \"pullState\": \"inProgress\",\n"
            "  \"baselineVerified\": false\n"
            "}");
  EXPECT_EQ(mirror_for_project(app.path(), l.project_id), l);

  auto done = finish_pull(app.path(), l, "01GEN");
  ASSERT_TRUE(done);
  const std::string text = read_bytes(mirror_dir(app.path(), l.project_id) / "mirror.json");
  EXPECT_LT(text.find("\"lastPullAt\""), text.find("\"baselineGenerationId\": \"01GEN\""));
  EXPECT_LT(text.find("\"baselineGenerationId\""), text.find("\"syncMode\""));
  EXPECT_EQ(text.find("lastPushAt"), std::string::npos);
  // The returned link has to equal the stored one, so a caller can carry on with it without
  // reading the file again.
  EXPECT_EQ(mirror_for_project(app.path(), l.project_id), *done);
}

// A finished pull turns Direct into Mirrored but leaves Offline alone.
TEST(WriteLink, UpdatesKeepWhatTheyDoNotOwn) {
  struct Case {
    SyncMode before;
    SyncMode after_pull;
  };
  for (const Case c : {Case{SyncMode::Direct, SyncMode::Mirrored}, Case{SyncMode::Offline, SyncMode::Offline},
                       Case{SyncMode::Mirrored, SyncMode::Mirrored}}) {
    TempDir app;
    MirrorLink l = sample_link("/l/dataset");
    l.sync_mode = c.before;
    // Without a generation id the baseline still counts as verified; the id simply stays absent.
    auto pulled = finish_pull(app.path(), l, std::nullopt);
    ASSERT_TRUE(pulled);
    EXPECT_EQ(pulled->sync_mode, c.after_pull);
    EXPECT_EQ(pulled->pull_state, PullState::Complete);
    EXPECT_TRUE(pulled->last_pull_at && pulled->baseline_verified && !pulled->baseline_generation_id);

    auto pushed = record_push(app.path(), *pulled, "g2");
    ASSERT_TRUE(pushed);
    // A send sets its own time and the new generation id. The time of the last pull must come
    // through unchanged.
    EXPECT_EQ(pushed->last_pull_at, pulled->last_pull_at);
    EXPECT_EQ(pushed->sync_mode, c.after_pull);
    EXPECT_EQ(pushed->baseline_generation_id, "g2");
    EXPECT_TRUE(pushed->last_push_at);

    // This call and the mode switch get just the project id, so they work from the stored record
    // and not from a link held by the caller.
    ASSERT_TRUE(mark_baseline_unverified(app.path(), l.project_id));
    EXPECT_FALSE(mirror_for_project(app.path(), l.project_id)->baseline_verified);
    auto offline = set_sync_mode(app.path(), l.project_id, SyncMode::Offline);
    ASSERT_TRUE(offline);
    EXPECT_EQ(mirror_for_project(app.path(), l.project_id)->sync_mode, SyncMode::Offline);
  }
}

// A send about to publish is recorded after every other key, read back whole, and gone once a
// send or a refresh is recorded; a reader that does not know the key still reads the record.
TEST(WriteLink, APendingSendIsKeptUntilAnExchangeIsRecorded) {
  TempDir app;
  MirrorLink l = sample_link("/l/dataset");
  workspace::GenerationManifest from;
  from.generation_id = "01LOCAL";
  from.created_at = "2026-01-02T03:04:05Z";
  from.images = {"generations/01LOCAL/images.jsonl", std::string(64, 'a'), 3};
  from.annotations = {"generations/01LOCAL/annotations.jsonl", std::string(64, 'b'), 1};
  // Two generations are involved: 01SHARED is the one to be published, while the manifest
  // describes the local one it is made from. The lookup further down returns the local id,
  // 01LOCAL.
  l.pending_push = PendingPush{"01SHARED", from};
  ASSERT_TRUE(write_link(app.path(), l));
  const fs::path file = mirror_dir(app.path(), l.project_id) / "mirror.json";
  const std::string text = read_bytes(file);
  // The search text runs across the line break and indentation, so it also pins that generationId
  // is the first key of the nested object.
  EXPECT_LT(text.find("\"baselineVerified\""), text.find("\"pendingPush\": {\n    \"generationId\": \"01SHARED\""));
  EXPECT_EQ(mirror_for_project(app.path(), l.project_id), l);
  EXPECT_EQ(pending_local_generation(app.path(), l.project_id), "01LOCAL");

  // A mode switch and a cleared verification keep it; a recorded send or refresh ends it.
  ASSERT_TRUE(set_sync_mode(app.path(), l.project_id, SyncMode::Offline));
  ASSERT_TRUE(mark_baseline_unverified(app.path(), l.project_id));
  EXPECT_EQ(mirror_for_project(app.path(), l.project_id)->pending_push, l.pending_push);
  // Starts from the record as stored, because l still holds the mode from before the switch.
  auto pushed = record_push(app.path(), *mirror_for_project(app.path(), l.project_id), "01SHARED");
  ASSERT_TRUE(pushed);
  EXPECT_FALSE(pushed->pending_push);
  EXPECT_EQ(read_bytes(file).find("pendingPush"), std::string::npos);
  EXPECT_EQ(pending_local_generation(app.path(), l.project_id), std::nullopt);
  // Puts the pending send back, so that the refresh is tested from the same starting point as the
  // send.
  ASSERT_TRUE(write_link(app.path(), l));
  auto pulled = finish_pull(app.path(), l, "01SHARED");
  ASSERT_TRUE(pulled);
  EXPECT_FALSE(mirror_for_project(app.path(), l.project_id)->pending_push);
}

// Switching the mode needs a record and reports the missing file. Marking has nothing to clear, so
// it succeeds, and it must not create the mirrors folder on the way.
TEST(WriteLink, WithoutARecordSwitchingFailsAndMarkingDoesNothing) {
  TempDir app;
  const auto id = domain::ProjectId::generate();
  auto switched = set_sync_mode(app.path(), id, SyncMode::Offline);
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().to_string(),
            "failed to read " + (mirror_dir(app.path(), id) / "mirror.json").string() + ": mirror link not found");
  EXPECT_TRUE(mark_baseline_unverified(app.path(), id));
  EXPECT_FALSE(fs::exists(app / "mirrors"));
}

// Absent, empty and blank settings lead to the same default. Any other text is used exactly as
// given, including the spaces around /big.
TEST(MirrorsRoot, BlankSettingMeansTheDefault) {
  const fs::path app = "/app";
  const auto id = *domain::ProjectId::parse("prj_01HZY7J9Y5Q3XG1Z4T8W2M6N0P");
  EXPECT_EQ(mirrors_root(app, std::nullopt), "/app/mirrors");
  EXPECT_EQ(mirrors_root(app, std::string("")), "/app/mirrors");
  EXPECT_EQ(mirrors_root(app, std::string("   ")), "/app/mirrors");
  EXPECT_EQ(mirrors_root(app, std::string(" /big ")), " /big ");
  EXPECT_EQ(mirror_dataset_root("/big", id), "/big/prj_01HZY7J9Y5Q3XG1Z4T8W2M6N0P/dataset");
}

// Pulling again from the same folder continues with the existing link, whereas a different folder
// under the same project id is refused.
TEST(BeginPull, ReusesTheSameFolderAndRefusesAnother) {
  TempDir app, share;
  const auto id = *domain::ProjectId::parse("prj_01HZY7J9Y5Q3XG1Z4T8W2M6N0P");
  const std::string local = mirror_dataset_root(app / "mirrors", id).string();

  auto first = begin_pull(app.path(), id, share.path().string(), local, std::nullopt, kDeadline);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pull_state, PullState::InProgress);
  EXPECT_FALSE(first->baseline_verified || first->last_pull_at);
  MirrorLink offline = *first;
  offline.sync_mode = SyncMode::Offline;
  offline.pull_state = PullState::Complete;
  offline.baseline_generation_id = "g1";
  // The added slash still names the same folder. Mode, creation time and baseline id are carried
  // over, and the pull state alone goes back to in progress.
  auto again = begin_pull(app.path(), id, share.path().string() + "/", local, offline, kDeadline);
  ASSERT_TRUE(again);
  MirrorLink expected = offline;
  expected.pull_state = PullState::InProgress;
  EXPECT_EQ(*again, expected);

  // Another folder: refused while the first copy is complete or its folder still exists.
  TempDir other;
  // The two states are refused for different reasons: the first because the copy is complete, the
  // second because the shared folder it came from is still on disk.
  for (const PullState state : {PullState::Complete, PullState::InProgress}) {
    MirrorLink existing = *first;
    existing.pull_state = state;
    auto refused = begin_pull(app.path(), id, other.path().string(), local, existing, kDeadline);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "the local copy of project " + id.to_string() + " mirrors " +
                                               share.path().string() + ", not " + other.path().string() +
                                               "; two dataset folders share a project id");
  }
}

// An unfinished copy may be replaced when its source no longer exists. The path app/gone is never
// created, which stands for that lost source.
TEST(BeginPull, ReclaimsAnUnfinishedCopyWhoseFolderIsGone) {
  TempDir app;
  const auto id = *domain::ProjectId::parse("prj_01HZY7J9Y5Q3XG1Z4T8W2M6N0P");
  const fs::path local = mirror_dataset_root(app / "mirrors", id);
  MirrorLink old = sample_link(local, (app / "gone").string());
  ASSERT_TRUE(write_link(app.path(), old));
  write_bytes(local / "images/a.jpg", "old");
  write_bytes(mirror_dir(app.path(), id) / "baseline.jsonl", "");
  auto fresh = begin_pull(app.path(), id, "/new/share", local.string(), old, kDeadline);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ(fresh->remote_root, "/new/share");
  EXPECT_NE(fresh->created_at, old.created_at);
  // Leftovers of the old copy must go before the new pull. Otherwise old images and an old
  // baseline would be mixed with files from another folder.
  EXPECT_FALSE(fs::exists(local / "images"));
  EXPECT_FALSE(fs::exists(mirror_dir(app.path(), id) / "baseline.jsonl"));
  EXPECT_EQ(mirror_for_project(app.path(), id), *fresh);
}

// The copy here lies under a different root from its link record, so deleting has to clean up in
// both places.
TEST(DeleteMirror, RemovesTheCopyAndItsEmptyFolderUnderAnotherRoot) {
  TempDir app, big;
  const auto id = *domain::ProjectId::parse("prj_01HZY7J9Y5Q3XG1Z4T8W2M6N0P");
  EXPECT_TRUE(delete_mirror(app.path(), id));  // nothing to delete

  const fs::path local = mirror_dataset_root(big.path(), id);
  ASSERT_TRUE(write_link(app.path(), sample_link(local)));
  write_bytes(local / "images/a.jpg", "x");
  write_bytes(local / ".kestrova/project.json", "{}");
  ASSERT_TRUE(delete_mirror(app.path(), id));
  // The folder named after the project id goes as well, not just the dataset folder inside it.
  EXPECT_FALSE(fs::exists(big / id.to_string()));
  EXPECT_FALSE(fs::exists(mirror_dir(app.path(), id)));

  // The dataset folder already gone: the rest goes and it succeeds.
  ASSERT_TRUE(write_link(app.path(), sample_link(mirror_dataset_root(app / "mirrors", id))));
  EXPECT_TRUE(delete_mirror(app.path(), id));
  EXPECT_FALSE(fs::exists(mirror_dir(app.path(), id)));
}

// The recorded local root decides what gets deleted, so it must look like a copy's own folder
// before anything is removed.
TEST(DeleteMirror, RemovesNothingOutsideACopysFolder) {
  TempDir app, outside;
  const auto id = *domain::ProjectId::parse("prj_01HZY7J9Y5Q3XG1Z4T8W2M6N0P");
  write_bytes(outside / "project/.kestrova/project.json", "{}");
  write_bytes(outside / "project/images/a.jpg", "keep");
  fs::create_directories(outside / id.to_string());
  // This path has the expected form, id then dataset, but its last part is a symlink to a real
  // project.
  fs::create_directory_symlink(outside / "project", outside / id.to_string() / "dataset");

  // In order: a path without the id and dataset parts, a relative path, the symlink made above,
  // and a path containing .. parts. Each is refused by the same message.
  for (const fs::path& recorded : {outside / "project", fs::path("relative") / id.to_string() / "dataset",
                                   outside / id.to_string() / "dataset", outside.path() / "x/../project"}) {
    ASSERT_TRUE(write_link(app.path(), sample_link(recorded)));
    auto deleted = delete_mirror(app.path(), id);
    ASSERT_FALSE(deleted) << recorded;
    EXPECT_EQ(deleted.error().to_string(), "failed to read " + recorded.string() + ": " + std::string(kNotACopyFolder));
    EXPECT_EQ(read_bytes(outside / "project/images/a.jpg"), "keep");
    // The record stays after a refusal, so the link is not lost while its folder remains.
    EXPECT_TRUE(fs::exists(mirror_dir(app.path(), id) / "mirror.json"));
  }
}

// Covers what a tree may contain besides plain files, and the cases where the given path is itself
// a link, a file or missing.
TEST(RemoveTree, RemovesLinksAsLinksAndAMissingFolderCounts) {
  TempDir tree, outside;
  write_bytes(outside / "keep/file.txt", std::string(5000, 'k'));
  write_bytes(tree / "a/b/c.txt", "x");
  write_bytes(tree / "a/d.bin", std::string(1000, 'd'));
  write_bytes(tree / "a/b/e/empty", "");
  // Opening a pipe for reading can block until a writer appears, so it has to be removed without
  // being opened.
  ASSERT_EQ(::mkfifo((tree / "a/b/pipe").c_str(), 0600), 0);
  fs::create_directory_symlink(outside / "keep", tree / "a/folder-link");
  fs::create_symlink(outside / "keep/file.txt", tree / "a/b/file-link");
  // Only the regular files inside count: not what the links point at, not the pipe.
  auto freed = remove_tree_measured(tree / "a");
  ASSERT_TRUE(freed);
  // The total is 1 byte for c.txt, 1000 for d.bin and 0 for the empty file. Following either link
  // would add the 5000 bytes kept outside.
  EXPECT_EQ(*freed, 1001u);
  EXPECT_FALSE(fs::exists(tree / "a"));
  EXPECT_EQ(read_bytes(outside / "keep/file.txt"), std::string(5000, 'k'));
  // A missing folder is a success that frees nothing, so removal can be repeated.
  EXPECT_EQ(remove_tree_measured(tree / "a"), 0u);
  EXPECT_TRUE(remove_tree(tree / "a"));

  // When the path given is itself a link, the link goes and its target stays, with nothing
  // measured.
  fs::create_directory_symlink(outside / "keep", tree / "root-link");
  EXPECT_EQ(remove_tree_measured(tree / "root-link"), 0u);
  EXPECT_FALSE(fs::is_symlink(tree / "root-link"));
  write_bytes(tree / "plain", "abc");  // a file where the folder was is removed, and measures nothing
  EXPECT_EQ(remove_tree_measured(tree / "plain"), 0u);
  EXPECT_FALSE(fs::exists(tree / "plain"));
  EXPECT_EQ(read_bytes(outside / "keep/file.txt"), std::string(5000, 'k'));

  // Named directly, the folder that survived behind the links is removed like any other.
  ASSERT_TRUE(remove_tree(outside / "keep"));
  EXPECT_FALSE(fs::exists(outside / "keep"));
}

}  // namespace
}  // namespace kestrova::project_store::mirror
