/*
 * Checks the commands behind the list of recent projects: listing, removing, pinning and clearing,
 * then the probe that finds out which dataset roots can be reached. The list tests work on a file
 * in a scratch folder and use its inode to see whether a command wrote. The probe tests swap in a
 * prober that can hang or throw, and watch the shared Flights object, which holds probes that
 * outlive the call that started them. The last test sends the same commands through the dispatcher
 * to check their JSON.
 */
#include "commands/app/recents.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "commands/dispatcher.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "project/app_state.hpp"
#include "project/temp_dir.hpp"
#include "support/fake_app.hpp"

namespace kestrova::desktop::commands::recents {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using project_store::recents::RecentProject;
using testing::ScratchDir;

RecentProject entry(std::string root, bool pinned = false) {
  RecentProject p;
  // A fresh id for each entry, so two entries with one root are still different projects.
  p.project_id = domain::ProjectId::generate();
  p.dataset_root = std::move(root);
  // The last part of the root: "/data/a" gives "a".
  p.name = fs::path(p.dataset_root).filename().string();
  p.format = "yolo_detection";
  p.image_count = 12;
  p.last_opened_at = platform::time::now();
  p.pinned = pinned;
  return p;
}

std::vector<std::string> roots_of(const std::vector<RecentProject>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.dataset_root);
  return out;
}

class RecentsCommands : public ::testing::Test {
 protected:
  fs::path file() const { return dir.path() / "recent-projects.json"; }
  // ASSERT_TRUE leaves only this helper when it fails; the calling test runs on.
  void store(const std::vector<RecentProject>& list) { ASSERT_TRUE(project_store::recents::write_recents(dir.path(), list)); }
  // Every write replaces the file, so a new inode tells that it was written.
  ino_t inode() const {
    struct stat info {};
    // 0 stands for a file that is not there.
    return ::stat(file().c_str(), &info) == 0 ? info.st_ino : 0;
  }
  std::vector<RecentProject> stored() const { return project_store::recents::read_recents(dir.path()); }

  ScratchDir dir;
};

TEST_F(RecentsCommands, ListCarriesCheckingAndLeavesOutAMissingLocalCopy) {
  // No file has been stored yet, and that reads as an empty list.
  EXPECT_TRUE(list(dir.path()).empty());
  auto mirrored = entry("/share/b");
  mirrored.mirror_project_id = domain::ProjectId::generate();
  store({entry("/data/a"), mirrored});
  auto entries = list(dir.path());
  ASSERT_EQ(entries.size(), 2u);
  const Json first = entries[0].to_json();
  EXPECT_EQ(first["status"], "checking");
  // An absent id leaves the key out altogether rather than writing null.
  EXPECT_FALSE(first.contains("mirrorProjectId"));
  EXPECT_EQ(first.back(), "checking") << "status comes last";
  EXPECT_TRUE(entries[1].to_json().contains("mirrorProjectId"));
}

TEST_F(RecentsCommands, RemoveMatchesTheRootExactly) {
  store({entry("/data/a"), entry("/data/b"), entry("/data/b"), entry("/data/c")});
  ino_t before = inode();
  // Neither a trailing slash nor another case is evened out, so both calls answer false.
  EXPECT_EQ(remove(dir.path(), "/data/b/"), false);
  EXPECT_EQ(remove(dir.path(), "/DATA/B"), false);
  EXPECT_EQ(inode(), before) << "nothing matched, nothing written";
  // One call drops both entries with this root.
  EXPECT_EQ(remove(dir.path(), "/data/b"), true);
  EXPECT_EQ(roots_of(stored()), (std::vector<std::string>{"/data/a", "/data/c"}));
  EXPECT_NE(inode(), before);
}

TEST_F(RecentsCommands, PinningChangesOnlyFlagsAndSkipsNeedlessWrites) {
  store({entry("/data/a"), entry("/data/b", true), entry("/data/c"), entry("/data/c")});
  ino_t before = inode();
  // The answer tells whether anything changed: this entry is pinned already, so false and no
  // write.
  EXPECT_EQ(set_pinned(dir.path(), "/data/b", true), false);
  EXPECT_EQ(inode(), before);
  // Both entries with this root get the flag, and the order of the list stays as it was.
  EXPECT_EQ(set_pinned(dir.path(), "/data/c", true), true);
  auto now = stored();
  EXPECT_EQ(roots_of(now), (std::vector<std::string>{"/data/a", "/data/b", "/data/c", "/data/c"})) << "no entry moves";
  EXPECT_TRUE(now[2].pinned && now[3].pinned);
  EXPECT_FALSE(now[0].pinned);
}

TEST_F(RecentsCommands, ClearTakesPinnedEntriesToo) {
  store({entry("/data/a", true), entry("/data/b")});
  ASSERT_TRUE(project_store::recents::clear_recents(dir.path()));
  EXPECT_TRUE(stored().empty());
  ino_t cleared = inode();
  ASSERT_TRUE(project_store::recents::clear_recents(dir.path()));
  EXPECT_EQ(inode(), cleared) << "an empty list is not written again";
}

// ---- the probe ------------------------------------------------------------------------------------

// Roots starting with "hang:" never answer until released; "fail:" throws; others ask the disk.
class Probe : public ::testing::Test {
 protected:
  // Hung probes run on after their test, and they use flights, so the destructor lets them go and
  // waits until none is left before the members are destroyed. A promise can be set only once and
  // a throw from a destructor ends the program, so a test that sets release itself must put a new
  // promise in its place.
  ~Probe() override {
    release.set_value();
    while (flights.outstanding() > 0) std::this_thread::sleep_for(5ms);
  }
  ProbeOptions options() {
    ProbeOptions o;
    o.flights = &flights;
    o.on_workers = [this](std::size_t n) { workers = n; };
    // The gate and the counter are captured by value, as shared handles, so a probe left behind by
    // its call needs neither member of the fixture.
    o.prober = [gate = released, calls = calls](const std::string& root) {
      calls->fetch_add(1);
      if (root.starts_with("hang:")) gate.wait();
      if (root.starts_with("fail:")) throw std::runtime_error("probe failed");
      return project_store::reachability::classify(root);
    };
    return o;
  }
  std::string project_root(const std::string& name) {
    const fs::path root = dir.path() / name;
    // The file project.json below .kestrova is what makes a folder count as available; its content
    // is not looked at beyond this.
    testing::write_text(root / ".kestrova" / "project.json", "{}");
    return root.string();
  }

  ScratchDir dir;
  project_store::reachability::Flights flights{64};
  std::promise<void> release;
  // Made from release, so it must be declared after it. Every prober waits on a copy of this one
  // future.
  std::shared_future<void> released = release.get_future().share();
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::size_t workers = 0;
};

TEST_F(Probe, StatusesOfReachableMissingAndOfflineRoots) {
  const std::string ok = project_root("ok");
  // Three ways to be missing: a folder without project.json, a plain file as root, and a
  // project.json that is itself a folder.
  fs::create_directories(dir.path() / "plain" / ".kestrova");
  testing::write_text(dir.path() / "file.txt", "x");
  fs::create_directories(dir.path() / "dirfile" / ".kestrova" / "project.json");
  const std::vector<std::string> roots = {ok,
                                          (dir.path() / "plain").string(),
                                          (dir.path() / "file.txt").string(),
                                          (dir.path() / "dirfile").string(),
                                          "",
                                          "/share/offline/",
                                          ok};
  // The offline root is listed without a slash and asked for with one. The results keep the order
  // and the spelling of the request, and the repeated root gets its own entry.
  auto got = probe_all(roots, {"/share/offline", "/share/other"}, 2s, options());
  ASSERT_TRUE(got) << got.error();
  const std::vector<RecentProbeResult> expected = {
      {ok, RecentStatus::Available},
      {roots[1], RecentStatus::Missing},
      {roots[2], RecentStatus::Missing},
      {roots[3], RecentStatus::Missing},
      {"", RecentStatus::Missing},
      {"/share/offline/", RecentStatus::AvailableOffline},
      {ok, RecentStatus::Available},
  };
  EXPECT_EQ(*got, expected);
  // Six roots to probe (the duplicate may join the other's probe); the offline root is not one.
  EXPECT_GE(calls->load(), 5);
  EXPECT_LE(calls->load(), 6);
  EXPECT_EQ((*got)[5].to_json().dump(), R"({"datasetRoot":"/share/offline/","status":"availableOffline"})");
}

TEST_F(Probe, WorkersAreChunkedAtMostEight) {
  // The counts fit chunks of n/8 roots, rounded up, with one worker per chunk: 9 roots make chunks
  // of 2 and 5 workers, 20 make chunks of 3 and 7 workers, 64 make chunks of 8 and 8 workers.
  struct Case {
    std::size_t roots, workers;
  } cases[] = {{0, 0}, {1, 1}, {3, 3}, {8, 8}, {9, 5}, {20, 7}, {64, 8}};
  for (const Case& c : cases) {
    // Cleared so that a count from the round before cannot pass for this one.
    workers = 0;
    std::vector<std::string> roots;
    for (std::size_t i = 0; i < c.roots; ++i) roots.push_back((dir.path() / ("r" + std::to_string(i))).string());
    auto got = probe_all(roots, {}, 2s, options());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), c.roots);
    EXPECT_EQ(workers, c.workers) << c.roots << " roots";
  }
}

TEST_F(Probe, AHungRootIsUnreachableAtTheDeadlineAndFailuresToo) {
  const std::string ok = project_root("ok");
  const auto started = std::chrono::steady_clock::now();
  // The hung root comes first on purpose: it must not keep the roots after it from being answered.
  auto got = probe_all({"hang:a", ok, "fail:b"}, {}, 250ms, options());
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].status, RecentStatus::Unreachable);
  EXPECT_EQ((*got)[1].status, RecentStatus::Available);
  EXPECT_EQ((*got)[2].status, RecentStatus::Unreachable);
  // Far above the 250 ms deadline, so a slow machine does not fail the test, while a call that
  // waits for the hung root never returns at all.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the answer does not wait for the hung folder";
  // The prober that threw has ended its flight as well; only hang:a is still under way.
  EXPECT_EQ(flights.outstanding(), 1u) << "the hung probe is left behind";
}

TEST_F(Probe, RecheckingHungRootsStartsNoNewThreads) {
  std::vector<std::string> roots;
  for (int i = 0; i < 20; ++i) roots.push_back("hang:" + std::to_string(i));
  for (int round = 0; round < 3; ++round) {
    auto got = probe_all(roots, {}, 20ms, options());
    ASSERT_TRUE(got);
    for (const auto& r : *got) EXPECT_EQ(r.status, RecentStatus::Unreachable);
    EXPECT_EQ(workers, 7u);
    // All 20 probes are under way though there are 7 workers, so a hung root does not hold up the
    // rest of its chunk. Later rounds join these probes and add none.
    EXPECT_EQ(flights.outstanding(), 20u) << "round " << round;
  }
  // Three rounds of 20 questions, but the prober ran once per root and not 60 times.
  EXPECT_EQ(calls->load(), 20);
}

TEST_F(Probe, TheProcessWideCapHoldsAcrossRoots) {
  // Room for 5 probes against 12 roots that all hang. The 7 roots that find no room are
  // unreachable too, just like those that time out.
  project_store::reachability::Flights small(5);
  auto o = options();
  o.flights = &small;
  std::vector<std::string> roots;
  for (int i = 0; i < 12; ++i) roots.push_back("hang:" + std::to_string(i));
  auto got = probe_all(roots, {}, 20ms, o);
  ASSERT_TRUE(got);
  for (const auto& r : *got) EXPECT_EQ(r.status, RecentStatus::Unreachable);
  EXPECT_EQ(small.outstanding(), 5u);
  // The destructor waits only for the fixture's flights. This object is local, so its probes have
  // to be released and finished before the test returns.
  release.set_value();
  release = {};  // the fixture releases its own promise again
  while (small.outstanding() > 0) std::this_thread::sleep_for(5ms);
}

TEST_F(Probe, ALateAnswerOfAnEarlierProbeServesTheNextQuestion) {
  auto o = options();
  // Gives up after 10 ms but leaves its probe running, for the second call to join.
  auto first = probe_all({"hang:x"}, {}, 10ms, o);
  ASSERT_EQ((*first)[0].status, RecentStatus::Unreachable);
  // The answer comes once the next question waits on the earlier probe, however slow its start.
  std::thread later([this] {
    // The limit keeps this thread from looping for good if no call ever waits; it then releases
    // the gate anyway.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (flights.waiting() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    release.set_value();
  });
  auto second = probe_all({"hang:x"}, {}, 5s, o);
  // The thread sets release, so it has to be finished before the promise is replaced.
  later.join();
  release = {};
  // No such folder exists, so once the gate opens the prober finds it missing. Unreachable here
  // would mean that the second call timed out instead.
  EXPECT_EQ((*second)[0].status, RecentStatus::Missing) << "the joined probe answered";
  EXPECT_EQ(calls->load(), 1);
}

// An offline root stands for every text that names its folder: the same text, the text with
// trailing separators, a path through a link to it. Such roots are never probed.
TEST_F(Probe, RootsNamingAnOfflineFolderAreNotProbed) {
  const fs::path share = dir.path() / "share";
  fs::create_directories(share / ".kestrova");
  fs::create_directory_symlink(share, dir.path() / "link");
  // Neither this root nor "shared" names the offline folder. "shared" merely begins with the same
  // text, so comparing by prefix would wrongly take it for offline.
  const std::string gone = (dir.path() / "gone").string();
  const std::vector<std::string> roots = {share.string(), share.string() + "/", share.string() + "//",
                                          (dir.path() / "link").string(), gone, (dir.path() / "shared").string()};
  auto got = probe_all(roots, {share.string()}, 2s, options());
  ASSERT_TRUE(got) << got.error();
  const std::vector<RecentProbeResult> expected = {
      {roots[0], RecentStatus::AvailableOffline}, {roots[1], RecentStatus::AvailableOffline},
      {roots[2], RecentStatus::AvailableOffline}, {roots[3], RecentStatus::AvailableOffline},
      {gone, RecentStatus::Missing},              {roots[5], RecentStatus::Missing},
  };
  EXPECT_EQ(*got, expected);
  EXPECT_EQ(calls->load(), 2) << "only the two other roots are probed";
}

TEST(OfflineRoots, OnlyCompletedDownloadsStandForTheirShare) {
  namespace mirror = project_store::mirror;
  ScratchDir app;
  EXPECT_TRUE(offline_roots_of(app.path()).empty()) << "no mirrors folder";
  // Writes one mirror record for a share. The local copy it names is never created, so the answer
  // has to rest on the records alone.
  auto link = [&](std::string remote, mirror::PullState state) {
    mirror::MirrorLink l;
    l.project_id = domain::ProjectId::generate();
    l.remote_root = std::move(remote);
    l.local_root = (app.path() / "copies" / l.project_id.to_string()).string();
    l.created_at = platform::time::now();
    l.pull_state = state;
    EXPECT_TRUE(mirror::write_link(app.path(), l));
    return l;
  };
  // Two records for one folder in two spellings: both texts are kept as written.
  link("/share/done", mirror::PullState::Complete);
  link("/share/done/", mirror::PullState::Complete);
  // A download still in progress is no usable copy, so this share must not appear in the result.
  link("/share/downloading", mirror::PullState::InProgress);
  const auto offline = link("/share/offline", mirror::PullState::Complete);
  // The sync mode plays no part: a completed download counts in offline mode as well.
  ASSERT_TRUE(mirror::set_sync_mode(app.path(), offline.project_id, mirror::SyncMode::Offline));
  // Records that cannot be read: not JSON, a newer form, a folder where the file should be.
  testing::write_text(app.path() / "mirrors" / "garbled" / "mirror.json", "{\"schemaVersion\":");
  auto newer = link("/share/newer", mirror::PullState::Complete);
  std::string text = platform::json::to_pretty(newer);
  const std::string_view version = R"("schemaVersion": 1)";
  // The exact text has to be found first, as replacing at npos would throw; a change in how the
  // record is printed fails here with a clear message.
  ASSERT_NE(text.find(version), std::string::npos);
  text.replace(text.find(version), version.size(), R"("schemaVersion": 2)");
  testing::write_text(mirror::mirror_dir(app.path(), newer.project_id) / "mirror.json", text);
  const auto folder = link("/share/folder", mirror::PullState::Complete);
  // The file must go first, since a folder cannot be made under a name that a file holds.
  fs::remove(mirror::mirror_dir(app.path(), folder.project_id) / "mirror.json");
  fs::create_directories(mirror::mirror_dir(app.path(), folder.project_id) / "mirror.json");
  EXPECT_EQ(offline_roots_of(app.path()), (std::set<std::string>{"/share/done", "/share/done/", "/share/offline"}));
}

// ---- through the dispatcher ------------------------------------------------------------------

TEST(RecentsWire, CommandsAnswerNullAndTheProbeReadsItsDeadline) {
  ScratchDir dir;
  auto state = testing::make_state(dir.path());
  Dispatcher dispatcher{build_command_table(), std::make_shared<test::FakeApp>()};
  // The commands work on this state, so it is handed over before the first call.
  dispatcher.manage(state);
  auto call = [&](std::string name, Json args) {
    auto answer = std::make_shared<test::Answer>();
    dispatch_or_refuse(dispatcher, Call{std::move(name), std::move(args), answer});
    return answer->json();
  };
  // Gives the probe command a deadline of 250 ms through the settings file in the same folder.
  testing::write_text(dir.path() / "app-settings.json", R"({"networkProbeTimeoutMs": 250})");
  ASSERT_TRUE(project_store::recents::write_recents(dir.path(), {entry("/nowhere/a")}));
  EXPECT_EQ(call("recents_list", Json::object())["ok"][0]["status"], "checking");
  EXPECT_EQ(call("recents_probe", {{"datasetRoots", {"/nowhere/a"}}})["ok"],
            Json::parse(R"([{"datasetRoot":"/nowhere/a","status":"missing"}])"));
  // The function behind this command answers true or false, but the caller sees null either way;
  // the list call after it shows that the pin was stored.
  EXPECT_EQ(call("recents_set_pinned", {{"datasetRoot", "/nowhere/a"}, {"pinned", true}}), Json::parse(R"({"ok":null})"));
  EXPECT_TRUE(call("recents_list", Json::object())["ok"][0]["pinned"]);
  EXPECT_EQ(call("recents_remove", {{"datasetRoot", "/nowhere/a"}}), Json::parse(R"({"ok":null})"));
  EXPECT_EQ(call("recents_clear", Json::object()), Json::parse(R"({"ok":null})"));
  EXPECT_EQ(call("recents_list", Json::object())["ok"], Json::array());
  // Refused for the missing argument, whether or not the root is in the list.
  EXPECT_TRUE(call("recents_set_pinned", {{"datasetRoot", "/x"}})["error"].is_string()) << "pinned is required";
}

}  // namespace
}  // namespace kestrova::desktop::commands::recents
