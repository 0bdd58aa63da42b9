// A dataset opened straight from a shared folder whose files another device wrote: a link out of
// it, as an image or as a folder, is never read by the export, the thumbnails or the view, and a
// link that stays inside the dataset still works.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/project/import_job.hpp"
#include "kestrova/formats/testing/import_dataset.hpp"
#include "kestrova/platform/beneath.hpp"
#include "kestrova/project_store/identity.hpp"
#include "project/temp_dir.hpp"
#include "support/fake_app.hpp"

namespace kestrova::desktop::commands {
namespace {
namespace fs = std::filesystem;
using desktop::testing::read_text;
using desktop::testing::ScratchDir;
using desktop::testing::write_text;
using formats::testing::jpeg;

// Both tests compare against the platform's own constant, so rewording the message cannot break
// them. The view and thumbnail errors carry it whole, while the export embeds it in a longer
// warning.
const std::string kLeadsOut(platform::beneath::kLeadsOutMessage);

// Members are built in declaration order, and the order matters: the cache and the state take
// their folders from app_data, and the state also takes the registry and the cache. Moving a line
// up past one it uses would read an unbuilt member.
struct LinkedShare : ::testing::Test {
  ScratchDir app_data, outside, out;
  formats::testing::Dataset data;
  std::shared_ptr<assets::AssetRegistry> registry = std::make_shared<assets::AssetRegistry>();
  std::shared_ptr<assets::AssetCache> cache =
      std::make_shared<assets::AssetCache>(app_data.path() / "asset-cache", std::uint64_t{1} << 30);
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
  std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>(
      project_store::identity::UserIdentity::make_new(), app_data.path(), registry, cache,
      std::move(*scheduler::WorkScheduler::create()), false);
  Dispatcher dispatcher{build_command_table(), app};
  // A picture of this computer's that a thumbnail would gladly show: 40 x 30, unlike the rest.
  const std::string secret = jpeg(40, 30);
  const std::string plain = jpeg(32, 24);

  void SetUp() override {
    // One YOLO box: class 0, centre at half the width and height, a quarter of each in size. On a
    // 32 x 24 image that is 8 x 6 pixels around (16, 12). With one box per image, the annotation
    // count of an export equals its image count.
    const std::string label = "0 0.5 0.5 0.25 0.25\n";
    for (const char* rel : {"train/a.jpg", "val/b.jpg", "train/c.jpg", "test/d.jpg"}) data.image(rel, 32, 24, label);
    data.file("data.yaml", "names:\n  0: thing\n");
    // The import has to run while all four files are real images, so that each has a record. The
    // links come afterwards and the records keep naming the old relative paths.
    auto opened = project::import_now({data.root().string(), "yolo_detection", "images", "labels", std::nullopt,
                                       std::nullopt},
                                      *state, project::ProjectImportMode::Initialize);
    ASSERT_TRUE(opened) << opened.error().message;
    dispatcher.manage(state);

    // Then another device turns three of the images into links.
    write_text(outside.path() / "secret.jpg", secret);
    // Lies under a val folder of its own, so that once images/val links there, val/b.jpg resolves
    // to an ordinary file holding the secret.
    write_text(outside.path() / "val/b.jpg", secret);
    const fs::path images = data.root() / "images";
    fs::remove(images / "train/a.jpg");
    fs::create_symlink(outside.path() / "secret.jpg", images / "train/a.jpg");
    // Here the link is a folder in the middle of the path, not the image itself, so checking only
    // the last component of val/b.jpg would miss it. The real folder goes first because a symlink
    // cannot be created over an existing name.
    fs::remove_all(images / "val");
    fs::create_symlink(outside.path() / "val", images / "val");
    fs::remove(images / "train/c.jpg");
    // A relative target is resolved from the link's own folder, images/train, so this reaches
    // images/test/d.jpg and never leaves the dataset.
    fs::create_symlink("../test/d.jpg", images / "train/c.jpg");
  }

  Json call(std::string name, Json args) {
    auto answer = std::make_shared<test::Answer>();
    dispatch_or_refuse(dispatcher, Call{std::move(name), std::move(args), answer});
    return answer->json();
  }
  std::string id_of(std::string_view relative_path) {
    for (const auto& r : state->open_project.lock_recover()->value().image_records)
      if (r.relative_path == relative_path) return r.id.to_string();
    // A helper that returns a value cannot use ASSERT, so a missing record is noted as a failure
    // and the empty id goes on to the caller.
    ADD_FAILURE() << "no image " << relative_path;
    return {};
  }
  // Every file under `folder` whose bytes are the secret's.
  std::vector<fs::path> holding_secret(const fs::path& folder) const {
    // Compares contents rather than names, so a copy under any name is found. Links are skipped
    // because is_regular_file follows them and would count a link to the secret as a copy. A
    // folder that does not exist makes the iterator throw.
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file() && !e.is_symlink() && read_text(e.path()) == secret) found.push_back(e.path());
    return found;
  }
};

TEST_F(LinkedShare, TheExportLeavesOutWhatLeadsOutAndCopiesWhatStaysInside) {
  const Json started =
      call("export_start", {{"config",
                             {{"format", "yolo_detection"},
                              {"destination",
                               {{"kind", "folder"}, {"parentDir", out.path().string()}, {"folderName", "ds"}}}}}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string id = started["ok"];
  // The job lets go of its registration before its final event, so wait for the event itself.
  Json last;
  // Polls every 5 ms, for at least 20 s in all, until the latest event of this job is something
  // other than progress. On a timeout, the assertion below prints the last event seen.
  for (int i = 0; i < 4000 && (last.is_null() || last["type"] == "progress"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (const auto& [name, payload] : app->emitted())
      if (name == "export-job" && payload["jobId"] == id) last = payload;
  }
  ASSERT_EQ(last["type"], "completed") << last.dump();
  const Json& manifest = last["manifest"];
  // Of the four images, a and b are skipped, leaving c and d with one box each.
  EXPECT_EQ(manifest["imageCount"], 2);
  EXPECT_EQ(manifest["annotationCount"], 2);
  std::vector<std::string> skipped;
  for (const Json& w : manifest["warnings"])
    if (w["message"] == "image file could not be read (" + kLeadsOut + "); skipped") skipped.push_back(w["file"]);
  EXPECT_EQ(skipped, (std::vector<std::string>{"train/a.jpg", "val/b.jpg"})) << manifest["warnings"].dump();

  const fs::path ds = out.path() / "ds";
  EXPECT_TRUE(holding_secret(ds).empty());
  EXPECT_FALSE(fs::exists(ds / "images/train/a.jpg"));
  // The label has to go with its image, or the export would hold a label for a picture it lacks.
  EXPECT_FALSE(fs::exists(ds / "labels/train/a.txt"));
  EXPECT_FALSE(fs::exists(ds / "images/val/b.jpg"));
  EXPECT_FALSE(fs::exists(ds / "labels/val/b.txt"));
  EXPECT_EQ(read_text(ds / "images/train/c.jpg"), read_text(data.root() / "images/test/d.jpg"));
  EXPECT_TRUE(fs::exists(ds / "labels/train/c.txt"));
}

TEST_F(LinkedShare, ThumbnailsAndViewsOfALinkOutAreUnreadable) {
  for (const char* path : {"train/a.jpg", "val/b.jpg"}) {
    SCOPED_TRACE(path);
    for (const char* command : {"images_get_thumbnail", "images_get_view"}) {
      const Json answer = call(command, {{"imageId", id_of(path)}});
      ASSERT_TRUE(answer.contains("error")) << command << " " << answer.dump();
      EXPECT_EQ(answer["error"]["code"], "images.read_failed");
      EXPECT_EQ(answer["error"]["message"], kLeadsOut);
    }
  }
  const Json thumbnail = call("images_get_thumbnail", {{"imageId", id_of("train/c.jpg")}});
  ASSERT_TRUE(thumbnail.contains("ok")) << thumbnail.dump();
  const Json view = call("images_get_view", {{"imageId", id_of("train/c.jpg")}});
  ASSERT_TRUE(view.contains("ok")) << view.dump();
  const std::string url = view["ok"]["source"]["asset"]["url"];
  auto served = registry->lookup(url.substr(assets::kAssetUrlPrefix.size()));
  ASSERT_TRUE(served);
  // The registered path is the link's resolved target, not images/train/c.jpg, so serving the
  // asset does not go through the link again.
  EXPECT_EQ(served->file_path, data.root() / "images/test/d.jpg");
  // Checked last, so that it covers the refused thumbnails and views as well as the ones that
  // worked.
  EXPECT_TRUE(holding_secret(cache->root()).empty());
}

}  // namespace
}  // namespace kestrova::desktop::commands
