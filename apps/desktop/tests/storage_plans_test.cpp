/*
 * Ages files and folders under a scratch directory and checks which of them the planning functions
 * pick for removal and which roots they allow. A test lays out the files, sets `env` and `copies`
 * to describe open, busy and copied projects, then calls `plan_category`, `plan_logs` or
 * `plan_indexes` and compares names and roots. Ages count back from `env.now`, so limits can be
 * tested to the second. Where the order of a plan is part of the rule the names are compared as
 * they come, otherwise both sides are sorted. Some tests change `env` between calls, so later
 * steps build on earlier ones.
 */
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/storage/plans.hpp"
#include "support/storage_fixture.hpp"

namespace kestrova::desktop::commands::storage {
namespace {
namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;
using testing::set_age;
using testing::write_aged;
using testing::write_text;

// Keeps the plan's own order, so comparing the result directly also checks the order of the
// entries.
std::vector<std::string> names(const Plan& plan) {
  std::vector<std::string> out;
  for (const PlanEntry& e : plan.entries) out.push_back(e.path.filename().string());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The folder's names in the order the file system lists them.
std::vector<std::string> listing(const fs::path& folder) {
  // Left unsorted because the equal-times test needs the raw order; `readdir` promises none, so it
  // cannot be written down as fixed names.
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  while (const dirent* e = ::readdir(d))
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") out.emplace_back(e->d_name);
  ::closedir(d);
  return out;
}

class Plans : public ::testing::Test {
 protected:
  testing::ScratchDir dir;
  // Built from `dir`, so it must stay declared after it.
  Env env = testing::env_over(dir.path());
  std::vector<project_store::mirror::MirrorLink> copies;
};

TEST_F(Plans, OnlyTheFivePathCategoriesHaveAPlan) {
  // Keys must match exactly: a capital letter, a trailing space or an empty key gives no plan at
  // all.
  for (std::string_view key : {"assetCache", "embeddings", "model:sam2-tiny", "mirror:prj_x", "", "Logs", "logs "})
    EXPECT_FALSE(plan_category(key, env, copies).has_value()) << key;
  // This test writes no files, so a known key gives a plan even when there is nothing to remove.
  for (std::string_view key : kPathCategories) EXPECT_TRUE(plan_category(key, env, copies).has_value()) << key;
}

TEST_F(Plans, AgeLimitsCountWholeSecondsAndNeverTheFuture) {
  struct Case {
    std::chrono::nanoseconds age;
    std::int64_t limit;
    bool old;
  };
  // The limit itself is old and part seconds are dropped: 599.999 s counts as 599, below 600,
  // while 600 s passes. A time 5 s ahead is not old even with a limit of 0.
  const Case cases[] = {
      {seconds(599), 600, false},
      {seconds(599) + std::chrono::milliseconds(999), 600, false},
      {seconds(600), 600, true},
      {seconds(3599), 3600, false},
      {seconds(3600), 3600, true},
      {seconds(2591999), 2592000, false},
      {seconds(2592000), 2592000, true},
      {-seconds(5), 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(old_enough(env.now - c.age, env.now, c.limit), c.old) << c.age.count();
  // An unknown time is treated as not old, even with a limit of 0.
  EXPECT_FALSE(old_enough(std::nullopt, env.now, 0));
}

TEST_F(Plans, ProfilesAtTheTenMinuteLimit) {
  const fs::path folder = env.temp_dir / "kestrova-ort-profiles";
  write_aged(folder / "young.json", "1", env.now, seconds(599));
  write_aged(folder / "old.json", "1", env.now, seconds(600));
  // A time ahead of now gives a negative age, so this file stays.
  write_aged(folder / "future.json", "1", env.now, -hours(1));
  fs::create_directories(folder / "old-dir");
  // Folders are planned by their own age too; it is set after creation, which stamps the current
  // time.
  set_age(folder / "old-dir", env.now, hours(2));
  const Plan plan = *plan_category(kOrtProfiles, env, copies);
  EXPECT_EQ(sorted(names(plan)), (std::vector<std::string>{"old-dir", "old.json"}));
  EXPECT_EQ(plan.roots, std::vector<fs::path>{folder});
}

TEST_F(Plans, AProfilingFolderThatIsALinkOrMissing) {
  const fs::path folder = env.temp_dir / "kestrova-ort-profiles";
  // Runs before the folder is made: a missing folder is still named as a root, unlike the link
  // below, which loses its root as well.
  EXPECT_EQ(plan_category(kOrtProfiles, env, copies)->roots, std::vector<fs::path>{folder});  // missing
  // Far past the ten-minute limit, so it would be planned if the link were followed.
  write_aged(dir.path() / "outside/doc.txt", "mine", env.now, hours(48));
  fs::create_directories(env.temp_dir);
  fs::create_directory_symlink(dir.path() / "outside", folder);
  const Plan linked = *plan_category(kOrtProfiles, env, copies);
  EXPECT_TRUE(linked.entries.empty());
  EXPECT_TRUE(linked.roots.empty());
}

TEST_F(Plans, AProfilingFolderOfAnotherUserIsNotUsed) {
  // Giving a folder to another user takes root rights, so an ordinary run skips this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give the folder away";
  const fs::path folder = env.temp_dir / "kestrova-ort-profiles";
  write_aged(folder / "old.json", "1", env.now, hours(1));
  // The file inside is an hour old and would qualify by age; only the folder's new owner keeps it
  // out of the plan.
  ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
  const Plan plan = *plan_category(kOrtProfiles, env, copies);
  EXPECT_TRUE(plan.entries.empty());
  EXPECT_TRUE(plan.roots.empty());
}

TEST_F(Plans, LogsKeepTheNewest) {
  const fs::path logs = *env.log_dir;
  write_aged(logs / "kestrova.log.2026-12-14", "a", env.now, hours(48));
  write_aged(logs / "kestrova.log.2026-12-16", "b", env.now, hours(1));
  write_aged(logs / "kestrova.log.2026-12-15", "c", env.now, hours(24));
  // Old enough to go, but left out: this one lacks the `kestrova.log` prefix, and the two below
  // carry it without being regular files.
  write_aged(logs / "other.log", "d", env.now, hours(90));
  fs::create_directories(logs / "kestrova.log.dir");
  set_age(logs / "kestrova.log.dir", env.now, hours(99));
  fs::create_symlink(logs / "other.log", logs / "kestrova.log.link");
  set_age(logs / "kestrova.log.link", env.now, hours(99));
  const Plan plan = plan_logs(env);
  // The one-hour file is the newest and stays; the rest come newest first, 24 hours before 48.
  EXPECT_EQ(names(plan), (std::vector<std::string>{"kestrova.log.2026-12-15", "kestrova.log.2026-12-14"}));
  EXPECT_EQ(plan.roots, std::vector<fs::path>{logs});
}

TEST_F(Plans, LogsWithOneFileEqualTimesOrNoFolder) {
  const fs::path logs = *env.log_dir;
  write_aged(logs / "kestrova.log.a", "a", env.now, hours(1));
  // A lone file is also the newest, so it stays.
  EXPECT_TRUE(plan_logs(env).entries.empty());
  EXPECT_EQ(plan_logs(env).roots, std::vector<fs::path>{logs});
  write_aged(logs / "kestrova.log.b", "b", env.now, hours(1));
  write_aged(logs / "kestrova.log.c", "c", env.now, hours(1));
  // Taken after the last write, since adding a file may change the listing order.
  const auto listed = listing(logs);
  const Plan equal = plan_logs(env);
  EXPECT_EQ(names(equal), (std::vector<std::string>{listed[1], listed[2]}));  // the first listed stays
  env.log_dir.reset();
  EXPECT_TRUE(plan_logs(env).entries.empty());
  // Without a log folder there is no root either, whereas a folder with nothing to remove still
  // gave one.
  EXPECT_TRUE(plan_logs(env).roots.empty());
}

TEST_F(Plans, IndexesByAgeGroupAndOwner) {
  const fs::path idx = env.app_data_dir / "indexes";
  const std::string old_key = domain::ProjectId::generate().to_string();
  const std::string mixed_key = domain::ProjectId::generate().to_string();
  const std::string edge_key = domain::ProjectId::generate().to_string();
  const std::string open_key = domain::ProjectId::generate().to_string();
  const std::string busy_key = domain::ProjectId::generate().to_string();
  const auto days = [](int n) { return hours(24 * n); };
  // A database and its `-wal` file form one group; both are past 30 days, so both go.
  write_aged(idx / (old_key + ".sqlite"), "x", env.now, days(31));
  write_aged(idx / (old_key + ".sqlite-wal"), "x", env.now, days(31));
  write_aged(idx / (mixed_key + ".sqlite"), "x", env.now, days(31));
  // One young member keeps the whole group: the 31-day database beside it stays too.
  write_aged(idx / (mixed_key + ".sqlite-wal"), "x", env.now, days(1));
  write_aged(idx / (edge_key + ".sqlite"), "x", env.now, seconds(2592000));
  write_aged(idx / (open_key + ".sqlite"), "x", env.now, days(40));
  // Leftovers have their own one-hour limit and go even for an open or busy project, whose 40-day
  // database stays. At 3600 s this one goes; the busy project's `.stale-` file at 3599 s does not.
  write_aged(idx / (open_key + ".building.sqlite"), "x", env.now, seconds(3600));
  write_aged(idx / (busy_key + ".sqlite"), "x", env.now, days(40));
  write_aged(idx / (busy_key + ".stale-20261201.sqlite"), "x", env.now, seconds(3599));
  write_aged(idx / (busy_key + ".corrupt-1.sqlite"), "x", env.now, hours(5));
  // None of these four is taken for an index despite its 90 days: no extension, a leading dot, the
  // wrong extension, and a folder with a fitting name.
  write_aged(idx / "nodot", "x", env.now, days(90));
  write_aged(idx / ".hidden.sqlite", "x", env.now, days(90));
  write_aged(idx / "prj_notes.txt", "x", env.now, days(90));
  fs::create_directories(idx / "prj_folder.sqlite");
  set_age(idx / "prj_folder.sqlite", env.now, days(90));
  env.open_project_id = open_key;
  env.open_project_root = dir.path() / "open";
  env.busy_projects.insert(busy_key);

  const Plan plan = plan_indexes(env);
  EXPECT_EQ(plan.roots, std::vector<fs::path>{idx});
  // Leftovers first, then whole groups.
  const std::vector<std::string> planned = names(plan);
  // Stops the test before the slice below, which would run past the end of a shorter plan.
  ASSERT_GE(planned.size(), 2u);
  std::vector<std::string> leftovers(planned.begin(), planned.begin() + 2);
  EXPECT_EQ(sorted(leftovers), sorted({open_key + ".building.sqlite", busy_key + ".corrupt-1.sqlite"}));
  EXPECT_EQ(sorted(names(plan)), sorted({open_key + ".building.sqlite", busy_key + ".corrupt-1.sqlite",
                                         old_key + ".sqlite", old_key + ".sqlite-wal", edge_key + ".sqlite"}));
}

TEST_F(Plans, BackupsKeepEachDatasetsNewest) {
  const auto copy = testing::add_copy_record(env.app_data_dir);
  copies.push_back(copy);
  const fs::path backups = fs::path(copy.local_root) / ".kestrova/backups";
  // The ages come out as 9, 8 and 7 hours, so `repair-3` is the newest and is kept.
  for (int i = 1; i <= 3; ++i) {
    fs::create_directories(backups / ("repair-" + std::to_string(i)));
    set_age(backups / ("repair-" + std::to_string(i)), env.now, hours(10 - i));
  }
  // Neither this name nor the plain file below counts as a backup, although both are older than
  // the rest.
  fs::create_directories(backups / "before-repair-01JX");
  set_age(backups / "before-repair-01JX", env.now, hours(100));
  write_aged(backups / "repair-file", "x", env.now, hours(100));
  const fs::path open_root = dir.path() / "direct";
  fs::create_directories(open_root / ".kestrova/backups/repair-a");
  // Its time is never set back, so it is the newer of the two and `repair-a` is the one planned.
  fs::create_directories(open_root / ".kestrova/backups/repair-b");
  set_age(open_root / ".kestrova/backups/repair-a", env.now, hours(5));
  env.open_project_root = open_root;
  env.open_project_id = domain::ProjectId::generate().to_string();
  copies.push_back(testing::add_copy_record(env.app_data_dir));  // no backup folder: no root

  const Plan plan = *plan_category(kRepairBackups, env, copies);
  // Newest first within a dataset, with the copy's backups before those of the open project.
  EXPECT_EQ(names(plan), (std::vector<std::string>{"repair-2", "repair-1", "repair-a"}));
  EXPECT_EQ(plan.entries[0].owner, copy.project_id.to_string());
  // The open project is in no copy record, so its entry has no owner even though `open_project_id`
  // is set.
  EXPECT_EQ(plan.entries[2].owner, std::nullopt);
  EXPECT_EQ(plan.roots, (std::vector<fs::path>{backups, open_root / ".kestrova/backups"}));

  // The copy that is the open project is taken once, with its key.
  env.open_project_root = fs::path(copy.local_root);
  const Plan once = *plan_category(kRepairBackups, env, copies);
  EXPECT_EQ(names(once), (std::vector<std::string>{"repair-2", "repair-1"}));
  EXPECT_EQ(once.roots, std::vector<fs::path>{backups});
}

TEST_F(Plans, ABackupFolderThatIsALinkPlansNothing) {
  const auto copy = testing::add_copy_record(env.app_data_dir);
  copies.push_back(copy);
  // Two folders, so following the link would leave one to plan beside the newest.
  for (const char* name : {"repair-1", "repair-2"}) fs::create_directories(dir.path() / "elsewhere" / name);
  fs::create_directories(fs::path(copy.local_root) / ".kestrova");
  fs::create_directory_symlink(dir.path() / "elsewhere", fs::path(copy.local_root) / ".kestrova/backups");
  const Plan plan = *plan_category(kRepairBackups, env, copies);
  EXPECT_TRUE(plan.entries.empty());
  EXPECT_TRUE(plan.roots.empty());
}

TEST_F(Plans, PartialDownloadsBesideBusyCopiesAndModelJobs) {
  const auto busy = testing::add_copy_record(env.app_data_dir);
  const auto idle = testing::add_copy_record(env.app_data_dir);
  copies = {busy, idle};
  write_text(fs::path(busy.local_root) / "images/a.jpg.kestrova-part", "12");
  write_text(fs::path(idle.local_root) / "images/deep/b.jpg.kestrova-part", "123");
  // The suffix belongs to the place: copies use `.kestrova-part` and the models folder `.part`.
  // This file and `decoder.onnx.kestrova-part` have them crossed, so neither is planned.
  write_text(fs::path(idle.local_root) / "images/c.jpg.part", "1");
  write_text(env.models_dir / "sam/encoder.onnx.part", "1234");
  write_text(env.models_dir / "sam/decoder.onnx.kestrova-part", "1");
  write_text(dir.path() / "outside/x.kestrova-part", "1");
  // Links inside a copy are not followed, so `x.kestrova-part` behind this one is not planned.
  fs::create_directory_symlink(dir.path() / "outside", fs::path(idle.local_root) / "linked");
  // A busy copy loses its root as well as its entries.
  env.busy_projects.insert(busy.project_id.to_string());

  const Plan plan = *plan_category(kPartialDownloads, env, copies);
  EXPECT_EQ(names(plan), (std::vector<std::string>{"b.jpg.kestrova-part", "encoder.onnx.part"}));
  EXPECT_EQ(plan.entries[0].owner, idle.project_id.to_string());
  EXPECT_EQ(plan.entries[1].owner, std::nullopt);
  EXPECT_EQ(plan.roots, (std::vector<fs::path>{fs::path(idle.local_root), env.models_dir}));
  // One copy is busy, but other files can still go, so no reason is given.
  EXPECT_EQ(plan.blocked_reason, std::nullopt);

  // Nothing left to plan and something busy: blocked.
  fs::remove(fs::path(idle.local_root) / "images/deep/b.jpg.kestrova-part");
  // A running model job takes `models_dir` out of the roots, and `encoder.onnx.part` stays on disk
  // unplanned.
  env.segmenter_job_running = true;
  const Plan blocked = *plan_category(kPartialDownloads, env, copies);
  EXPECT_TRUE(blocked.entries.empty());
  EXPECT_EQ(blocked.blocked_reason, std::string(kDownloadRunningReason));
  EXPECT_EQ(blocked.roots, std::vector<fs::path>{fs::path(idle.local_root)});

  // Nothing planned and nothing busy: no reason either.
  env.segmenter_job_running = false;
  env.busy_projects.clear();
  // With the holds lifted these two files would be planned, so they must go before the empty case
  // can be seen.
  fs::remove(fs::path(busy.local_root) / "images/a.jpg.kestrova-part");
  fs::remove(env.models_dir / "sam/encoder.onnx.part");
  const Plan empty = *plan_category(kPartialDownloads, env, copies);
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_EQ(empty.blocked_reason, std::nullopt);
}

}  // namespace
}  // namespace kestrova::desktop::commands::storage
