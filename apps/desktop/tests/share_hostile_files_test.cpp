// A share another device left hostile: a pipe or a link out of the share where one of its files
// belongs, a generation id of a megabyte. Every road (a direct open, a commit there, a refresh, a
// send, a download) answers at once and names the file, opens nothing outside the share and
// keeps nothing of it, and the application answers meanwhile. A folder on this machine stands
// for the share; each device has its own app-data folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/project/close.hpp"
#include "commands/project/open.hpp"
#include "commands/sync/jobs.hpp"
#include "commands/sync/pull.hpp"
#include "commands/workspace/commit.hpp"
#include "kestrova/platform/beneath.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/testing/hostile_files.hpp"
#include "support/fake_app.hpp"
#include "support/outsized_id.hpp"
#include "support/share_calls.hpp"
#include "support/sync_exchange.hpp"

namespace kestrova::desktop::commands::sync {
namespace {
namespace fs = std::filesystem;
namespace ws = project_store::workspace;
using Json = nlohmann::ordered_json;
using test_support::answered_within;
using test_support::OpenWatch;
using testing::read_text;
using ::testing::HasSubstr;

constexpr std::string_view kNotRegular = "it is not a regular file";

// What a road answered: its error's code and message, or "ok".
struct Said {
  std::string code;
  std::string message;
};

Said said_of_event(const Json& end) {
  if (end.value("type", "") != "failed") return {"ok", end.dump()};
  return {end["error"]["code"].get<std::string>(), end["error"]["message"].get<std::string>()};
}

class HostileShare : public fixtures::ExchangeFixture {
 protected:
  // Another device has sent since this device's copy was made: a refresh and a send read the
  // share's generation, not only its manifest.
  void SetUp() override {
    make_share();
    change(remote(), 0, 500);
    snapshot({"share"});
  }

  // The share's files, by where they lie once the share is made.
  struct Position {
    const char* what;
    fs::path path;
  };
  std::vector<Position> positions() {
    const auto manifest = **ws::read_generation_manifest(remote());
    return {{"the project file", project_store::project::project_file_path(remote())},
            {"the manifest", ws::manifest_path(remote())},
            {"the images file", ws::workspace_folder(remote()) / manifest.images.path},
            {"the annotations file", ws::workspace_folder(remote()) / manifest.annotations.path}};
  }

  // The share opened in place by a device without a local copy, through the dispatcher as the
  // page calls it; the health command is asked while the open runs and must answer.
  Said open_directly(const std::vector<fs::path>& pipes) {
    auto on = device("direct");
    auto fake = std::make_shared<desktop::test::FakeApp>();
    Dispatcher dispatcher(build_command_table(), fake);
    dispatcher.manage(on);
    auto opened = std::make_shared<desktop::test::Answer>();
    dispatch_or_refuse(dispatcher, Call{"project_open", Json{{"path", remote().string()}}, opened});
    auto health = std::make_shared<desktop::test::Answer>();
    dispatch_or_refuse(dispatcher, Call{"app_get_health", Json::object(), health});
    const auto healthy = answered_within<Json>([&] { return health->json(); }, pipes);
    EXPECT_TRUE(healthy && healthy->contains("ok")) << "the health command did not answer during the open";
    const auto answer = answered_within<Json>([&] { return opened->json(); }, pipes);
    if (!answer) return {"no answer", ""};
    if (answer->contains("ok")) return {"ok", answer->dump()};
    return {(*answer)["error"]["code"].get<std::string>(), (*answer)["error"]["message"].get<std::string>()};
  }
  // A download into a device that has no copy yet.
  Said download_fresh(const std::string& name) {
    auto on = device(name);
    auto fake = std::make_shared<desktop::test::FakeApp>();
    jobs::Report job(kKind, fake, on, "job", std::make_shared<std::atomic<bool>>(false));
    run_pull(job, PullRequest{file.project_id, remote().string(), local(name), false, 1});
    const auto emitted = fake->emitted();
    return emitted.empty() ? Said{"no event", ""} : said_of_event(emitted.back().second);
  }

  // Each road once, each within a bound: a road that waits on one of `pipes` fails as "no answer".
  std::vector<std::pair<std::string, Said>> every_road(const std::vector<fs::path>& pipes) {
    const auto bounded = [&](std::function<Said()> road) {
      return answered_within<Said>(std::move(road), pipes).value_or(Said{"no answer", ""});
    };
    std::vector<std::pair<std::string, Said>> out;
    out.emplace_back("direct open", open_directly(pipes));
    out.emplace_back("refresh", bounded([&] { return said_of_event(refresh()); }));
    out.emplace_back("send", bounded([&] {
                       change(local(), 2, 77);
                       return said_of_event(push());
                     }));
    out.emplace_back("download", bounded([&] { return download_fresh("fresh"); }));
    return out;
  }

  void restore_share() {
    desktop::test::drain_share_calls();
    restore({"share"});
  }
};

// Every road reads the share's manifest and the two generation files; a refresh and a send, whose
// probe only looks at the project file, read it too once it is no file, to name it rather than
// take the share for one that lost the project.
TEST_F(HostileShare, APipeInAnyOfTheSharesFilesIsRefusedOnEveryRoadAndTheAppAnswersMeanwhile) {
  for (const Position& p : positions()) {
    SCOPED_TRACE(p.what);
    restore_share();
    fs::remove(p.path);
    ASSERT_EQ(::mkfifo(p.path.c_str(), 0600), 0);
    for (const auto& [road, said] : every_road({p.path})) {
      SCOPED_TRACE(road);
      ASSERT_NE(said.code, "no answer");
      EXPECT_NE(said.code, "ok") << said.message;
      EXPECT_THAT(said.message, HasSubstr(p.path.string() + ": " + std::string(kNotRegular)));
      EXPECT_NE(said.code, kUnreachableCode);
      EXPECT_NE(said.code, kRemoteMissingCode);
    }
  }
}

// A project file that is a folder or a pipe is named by a refresh, a send and the start of a
// download as by an open, never taken for a share without a project or one to set up.
TEST_F(HostileShare, AProjectFileThatIsNoFileIsNamedOnARefreshASendAndADownloadStart) {
  const fs::path project_file = project_store::project::project_file_path(remote());
  const auto start_download = [&] {
    auto on = device("fresh");
    Dispatcher dispatcher(build_command_table(), std::make_shared<desktop::test::FakeApp>());
    dispatcher.manage(on);
    auto answer = std::make_shared<desktop::test::Answer>();
    dispatch_or_refuse(dispatcher, Call{"sync_pull_start", Json{{"remoteRoot", remote().string()}}, answer});
    const Json end = answer->json();
    if (!end.contains("error")) return Said{"ok", end.dump()};
    return Said{end["error"]["code"].get<std::string>(), end["error"]["message"].get<std::string>()};
  };
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "a folder" : "a pipe");
    restore_share();
    fs::remove(project_file);
    if (folder)
      fs::create_directory(project_file);
    else
      ASSERT_EQ(::mkfifo(project_file.c_str(), 0600), 0);
    const std::vector<std::pair<std::string, std::function<Said()>>> roads = {
        {"refresh", [&] { return said_of_event(refresh()); }},
        {"send",
         [&] {
           change(local(), 2, 77);
           return said_of_event(push());
         }},
        {"download", start_download}};
    for (const auto& [road, run] : roads) {
      SCOPED_TRACE(road);
      const auto said = answered_within<Said>(run, {project_file});
      ASSERT_TRUE(said) << "it waited on the pipe";
      EXPECT_EQ(said->code, kRemoteReadFailedCode) << said->message;
      EXPECT_THAT(said->message, HasSubstr(project_file.string() + ": " + std::string(kNotRegular)));
    }
  }
}

TEST_F(HostileShare, ALinkOutOfTheShareIsRefusedOnEveryRoadWithoutOpeningWhatItNames) {
  for (const Position& p : positions()) {
    SCOPED_TRACE(p.what);
    restore_share();
    // The share's own file moved out of it with its bytes, a link to it left in its place: read
    // through the link, it would pass every check.
    const fs::path outside = dir.path() / "outside" / p.what / p.path.filename();
    fs::create_directories(outside.parent_path());
    fs::rename(p.path, outside);
    fs::create_symlink(outside, p.path);
    OpenWatch watch(outside.parent_path());
    ASSERT_TRUE(watch.watching());
    for (const auto& [road, said] : every_road({})) {
      SCOPED_TRACE(road);
      EXPECT_NE(said.code, "ok") << said.message;
      EXPECT_THAT(said.message, HasSubstr(p.path.string() + ": " + std::string(platform::beneath::kLeadsOutMessage)));
    }
    EXPECT_EQ(watch.seen(), std::vector<std::string>{});
  }
}

// An image of the share that is a pipe: the download names it at once.
TEST_F(HostileShare, APipeInPlaceOfAnImageFailsTheDownloadAtOnceNamingIt) {
  const fs::path image = remote() / "images" / images[1].relative_path;
  fs::remove(image);
  ASSERT_EQ(::mkfifo(image.c_str(), 0600), 0);
  const auto said = answered_within<Said>([&] { return download_fresh("fresh"); }, {image});
  ASSERT_TRUE(said) << "the download waited on the pipe";
  EXPECT_EQ(said->code, kCopyFailedCode);
  EXPECT_THAT(said->message, HasSubstr(image.string()));
  EXPECT_THAT(said->message, HasSubstr(kNotRegular));
}

// The share's mask folder is a link to a folder of this machine holding a tile that a mask
// annotation of the share names: the refresh takes the annotation, never the tile.
TEST_F(HostileShare, AMaskFolderLinkedOutOfTheShareIsNotCopiedFrom) {
  auto annotated = corpus(remote());
  annotated.annotations.push_back(testing::mask_on(images[0].id, "m1"));
  ASSERT_TRUE(ws::write_materialized(remote(), annotated.images, annotated.annotations));
  const fs::path outside = dir.path() / "outside-masks";
  testing::write_text(outside / "m1/0_0.bin", "a tile of this machine");
  const fs::path masks = ws::workspace_folder(remote()) / "masks";
  fs::remove_all(masks);
  fs::create_symlink(outside, masks);
  OpenWatch watch(outside / "m1");
  ASSERT_TRUE(watch.watching());
  const Json end = refresh();
  ASSERT_EQ(end["type"], "refreshed") << end.dump();
  EXPECT_EQ(end["outcome"]["maskFilesFetched"], 0);
  EXPECT_FALSE(fs::exists(ws::workspace_folder(local()) / "masks/m1/0_0.bin"));
  EXPECT_FALSE(link().baseline_verified);
  EXPECT_EQ(watch.seen(), std::vector<std::string>{});
}

// A manifest of a megabyte is refused for its size, one of a hundred kilobytes for its id; the
// answer quotes at most 200 characters of it, and the copy's record stays as it was.
TEST_F(HostileShare, AnOutsizedGenerationIdIsRefusedShortAndNothingOfItIsKept) {
  for (const std::size_t bytes : {std::size_t{1} << 20, std::size_t{100} << 10}) {
    SCOPED_TRACE(bytes);
    restore_share();
    auto manifest = **ws::read_generation_manifest(remote());
    manifest.generation_id = std::string(bytes, 'Q');
    ASSERT_TRUE(project_store::atomic::write_atomic_json(ws::manifest_path(remote()), manifest));
    const fs::path record = project_store::mirror::mirror_dir(app_data(), file.project_id) / "mirror.json";
    const std::string before = read_text(record);
    for (const auto& [road, said] : every_road({})) {
      SCOPED_TRACE(road);
      EXPECT_NE(said.code, "ok") << said.message.substr(0, 400);
      desktop::test::expect_quoted_short(said.code + ": " + said.message);
    }
    EXPECT_EQ(read_text(record), before);
    EXPECT_FALSE(project_store::mirror::mirror_for_project(app_data("fresh"), file.project_id) &&
                 project_store::mirror::mirror_for_project(app_data("fresh"), file.project_id)->baseline_generation_id);
  }
}

// Another device commits a generation whose file is a pipe; a commit of this device's edit in
// the directly opened share reads that generation to merge with it.
TEST_F(HostileShare, ACommitInTheShareOpenedDirectlyAnswersWhenAPeersGenerationHoldsAPipe) {
  for (const bool images : {true, false}) {
    SCOPED_TRACE(images ? "images" : "annotations");
    restore_share();
    auto on = device("direct");
    auto opened = project::project_open_from(remote().string(), *on, [] { return false; });
    ASSERT_TRUE(opened) << opened.error().message;
    {
      auto open = on->open_project.lock_recover();
      editing::OpenProject& p = **open;
      p.record(p.image_records[0].id)->split = domain::DatasetSplit::Test;
      p.touch_image(p.image_records[0].id);
      p.has_uncommitted_changes = true;
    }
    change(remote(), 1, 333);
    const fs::path pipe = positions()[images ? 2 : 3].path;
    fs::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto answer = answered_within<Said>(
        [&] {
          auto done = workspace::commit(*on);
          return done ? Said{"ok", ""} : Said{done.error().code, done.error().message};
        },
        {pipe});
    ASSERT_TRUE(answer) << "the commit waited on the pipe";
    EXPECT_EQ(answer->code, workspace::kCommitFailedCode);
    EXPECT_THAT(answer->message, HasSubstr(pipe.string() + ": " + std::string(kNotRegular)));
    ASSERT_TRUE(project::close_project(*on, true));
  }
}

}  // namespace
}  // namespace kestrova::desktop::commands::sync
