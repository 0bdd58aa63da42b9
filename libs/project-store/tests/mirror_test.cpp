/*
 * Checks how the records kept on this computer are read back: the links between a shared folder
 * and its local copy, and the conflicts waiting for a project. Good records are put next to
 * damaged or misnamed ones, and readers are expected to skip those without failing the whole list.
 * Looking up a link depends on deciding whether two paths name the same folder, so that comparison
 * is tested here as well. So are the deadline helpers, which give up on work that takes too long.
 */
#include "kestrova/project_store/mirror.hpp"

#include <gtest/gtest.h>

#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/conflicts.hpp"
#include "kestrova/project_store/reachability.hpp"
#include "support/corpus.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::mirror {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

// Every call generates a new project id, so links written to the same app folder do not overwrite
// each other. The creation time is a fixed default value.
MirrorLink link_for(std::string remote, std::string local, PullState state, SyncMode mode = SyncMode::Mirrored) {
  MirrorLink l;
  l.project_id = domain::ProjectId::generate();
  l.remote_root = std::move(remote);
  l.local_root = std::move(local);
  l.created_at = platform::time::Timestamp{};
  l.pull_state = state;
  l.sync_mode = mode;
  return l;
}

// Writes the JSON directly, without going through the library's own link writer, so these tests
// exercise the reader alone.
void write_link_file(const fs::path& app, const MirrorLink& l) {
  write_bytes(mirror_dir(app, l.project_id) / kLinkFileName, platform::json::to_pretty(l));
}

// Of the entries below, just two may be listed: the link written by the helper and the one in
// folder b, whose missing keys take defaults and whose unknown key is ignored.
TEST(MirrorLinks, ReadWithDefaultsAndSkipWhatCannotBeRead) {
  TempDir app;
  auto l = link_for("/share/a", "/local/a", PullState::Complete);
  const std::string text = platform::json::to_pretty(l);
  EXPECT_EQ(text.find("lastPullAt"), std::string::npos);
  write_link_file(app.path(), l);
  // Without syncMode and baselineVerified, with a key the record does not know.
  write_bytes(app / "mirrors/b/mirror.json",
              R"({"schemaVersion":1,"projectId":"prj_01HZY7J9Y5Q3XG1Z4T8W2M6N0P","remoteRoot":"/s","localRoot":"/l",)"
              R"("createdAt":"2026-01-01T00:00:00Z","pullState":"complete","extra":1})");
  // Complete apart from its schema version of 2, which is enough for it to be skipped.
  write_bytes(app / "mirrors/c/mirror.json",
              R"({"schemaVersion":2,"projectId":"prj_01HZY7J9Y5Q3XG1Z4T8W2M6N0Q","remoteRoot":"/s","localRoot":"/l",)"
              R"("createdAt":"2026-01-01T00:00:00Z","pullState":"complete"})");
  // The pullState key is absent. Unlike syncMode it has no default, so the record is skipped.
  write_bytes(app / "mirrors/d/mirror.json",
              R"({"schemaVersion":1,"projectId":"prj_01HZY7J9Y5Q3XG1Z4T8W2M6N0R","remoteRoot":"/s","localRoot":"/l",)"
              R"("createdAt":"2026-01-01T00:00:00Z"})");
  // Following this link would list the first record a second time.
  fs::create_directory_symlink(mirror_dir(app.path(), l.project_id), app / "mirrors/linked");
  auto all = list_mirrors(app.path());
  ASSERT_EQ(all.size(), 2u);
  for (const auto& m : all) {
    // The list order is not relied on, so the two records are told apart by their remote root.
    if (m.remote_root == "/s") {
      EXPECT_EQ(m.sync_mode, SyncMode::Mirrored);
      EXPECT_FALSE(m.baseline_verified);
    } else {
      EXPECT_EQ(m, l);
    }
  }
  EXPECT_EQ(mirror_for_project(app.path(), l.project_id), l);
  EXPECT_TRUE(list_mirrors(app / "nowhere").empty());
}

// Paths that cannot be resolved are compared as text after dropping trailing slashes, doubled
// slashes and single dots. Case matters, and a .. is not collapsed, because with symlinks a/../x
// need not be x. Paths that exist are resolved on disk, which is why alias equals data.
TEST(MirrorLinks, SameRootWithin) {
  TempDir d;
  fs::create_directories(d / "data");
  fs::create_directory_symlink(d / "data", d / "alias");
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::string root = d.path().string();
  const std::vector<Case> cases = {
      {"/unreachable/x/", "/unreachable/x", true},
      {"/unreachable//x", "/unreachable/x", true},
      {"/unreachable/./x", "/unreachable/x", true},
      {"/unreachable/X", "/unreachable/x", false},
      {"/unreachable/a/../x", "/unreachable/x", false},
      {root + "/alias", root + "/data", true},
      {root + "/data/../data", root + "/data/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_root_within(c.a, c.b), c.same) << c.a << " ~ " << c.b;
}

TEST(MirrorLinks, UsableMirrorForTakesTheFirstMatchWhenComplete) {
  TempDir app;
  write_link_file(app.path(), link_for("/share/a", "/local/a", PullState::Complete));
  EXPECT_EQ(usable_mirror_for(app.path(), "/share/a/")->local_root, "/local/a");
  // The local root finds the link too, not just the remote one.
  EXPECT_EQ(usable_mirror_for(app.path(), "/local/a")->remote_root, "/share/a");
  EXPECT_EQ(usable_mirror_for(app.path(), "/share/b"), std::nullopt);
  TempDir app2;
  // The same link with an unfinished pull must not be offered, even though its path matches.
  write_link_file(app2.path(), link_for("/share/a", "/local/a", PullState::InProgress));
  EXPECT_EQ(usable_mirror_for(app2.path(), "/share/a"), std::nullopt);
}

TEST(Reachability, CanonicalizeWithin) {
  TempDir d;
  fs::create_directories(d / "a/b");
  EXPECT_EQ(reachability::canonicalize_within(d / "missing", std::chrono::seconds(1)), std::nullopt);
  EXPECT_EQ(reachability::canonicalize_within(d / "a/b/../b/.", std::chrono::seconds(1)), fs::canonical(d / "a/b"));
  // A deadline too large for the clock waits for the answer.
  EXPECT_EQ(reachability::with_deadline<int>(std::chrono::nanoseconds::max(), [] { return 7; }), 7);
  // The work sleeps twenty times longer than its deadline, so the result is nullopt and not a late
  // 7.
  EXPECT_EQ(reachability::with_deadline<int>(std::chrono::milliseconds(10),
                                             [] {
                                               std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                               return 7;
                                             }),
            std::nullopt);
}

TEST(ConflictRecords, ReadSortedSkippingWhatIsNoRecord) {
  TempDir app;
  const auto project = domain::ProjectId::generate();
  const fs::path dir = conflicts::conflicts_dir(app.path(), project);
  auto corpus = testing::sample_corpus(3, 1);
  auto record = [&](std::size_t i, bool with_masks_key = true) {
    conflicts::PendingConflict c{corpus.images[i], {corpus.annotations[i]}, i == 0};
    std::string text = platform::json::to_pretty(c);
    // Cuts the text at its last comma and closes the object again. This drops the masks key only
    // as long as that key is written last and its value holds no comma.
    if (!with_masks_key) text = text.substr(0, text.rfind(",")) + "}";
    return text;
  };
  write_bytes(dir / "z.json", record(1));  // file name and content need not agree
  write_bytes(dir / "a.json", record(0));
  // The next three files carry record 2, as does none of the valid ones, so a wrongly accepted
  // file would raise the count above two. They have an upper-case extension, a temporary suffix
  // and a missing masks key.
  write_bytes(dir / "b.JSON", record(2));
  write_bytes(dir / "c.json.tmp", record(2));
  write_bytes(dir / "d.json", record(2, false));
  // A folder with a record's name is skipped, and so is the folder that holds conflict masks.
  fs::create_directories(dir / "folder.json");
  fs::create_directories(conflicts::conflict_masks_dir(app.path(), project) / "m1");
  auto got = conflicts::read_conflicts(app.path(), project);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].image, corpus.images[0]);
  EXPECT_TRUE(got[0].masks_complete);
  EXPECT_EQ(got[1].image, corpus.images[1]);
  EXPECT_EQ(got[1].annotations, std::vector<domain::Annotation>{corpus.annotations[1]});
  EXPECT_TRUE(conflicts::read_conflicts(app.path(), domain::ProjectId::generate()).empty());
}

}  // namespace
}  // namespace kestrova::project_store::mirror
