#pragma once
// A shared project of three committed images and local copies of it as a download leaves them
// (the dataset folder, the link and the baseline), one per device, each with its own app-data
// folder; the refresh and send jobs run on the calling thread.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commands/sync/exchange.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "kestrova/project_store/mirror_baseline.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "project/app_state.hpp"
#include "project/fixture.hpp"
#include "project/temp_dir.hpp"
#include "support/fake_app.hpp"

namespace kestrova::desktop::commands::sync::fixtures {

class ExchangeFixture : public ::testing::Test {
 public:
  using Json = nlohmann::ordered_json;
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  void SetUp() override { make_share(); }

  // The share's three images, committed, and the first device's copy of it.
  void make_share() {
    namespace ws = project_store::workspace;
    file = testing::project_file();
    ASSERT_TRUE(project_store::project::write_project_file(remote(), file));
    for (int i = 0; i < 3; ++i) {
      images.push_back(testing::image(fmt::format("img{}.jpg", i), 1));
      testing::write_text(remote() / "images" / images.back().relative_path, fmt::format("pixels {}", i));
    }
    annotations = {testing::box_on(images[0].id)};
    ASSERT_TRUE(ws::write_materialized(remote(), images, annotations));
    state = device("app");
    download();
  }

  // The share as the jobs reach it.
  virtual std::filesystem::path remote() const { return dir.path() / "share"; }
  std::filesystem::path app_data(const std::string& name = "app") const { return dir.path() / name; }
  std::filesystem::path local(const std::string& name = "app") const {
    return project_store::mirror::mirror_dataset_root(app_data(name) / "mirrors", file.project_id);
  }
  std::shared_ptr<state::AppState> device(const std::string& name) {
    auto& slot = devices[name];
    if (!slot) slot = testing::make_state(app_data(name));
    return slot;
  }

  // What a finished download leaves: the dataset folder, the link and the baseline.
  void download(const std::string& name = "app") {
    namespace fs = std::filesystem;
    namespace mirror = project_store::mirror;
    namespace ws = project_store::workspace;
    fs::create_directories(local(name).parent_path());
    fs::copy(remote(), local(name), fs::copy_options::recursive);
    mirror::MirrorLink link;
    link.project_id = file.project_id;
    link.remote_root = remote().string();
    link.local_root = local(name).string();
    link.created_at = platform::time::now();
    link.last_pull_at = link.created_at;
    link.baseline_generation_id = (*ws::read_generation_manifest(remote()))->generation_id;
    link.pull_state = mirror::PullState::Complete;
    link.baseline_verified = true;
    ASSERT_TRUE(mirror::write_link(app_data(name), link));
    mirror::Baseline baseline;
    const ws::Corpus shared = corpus(remote());
    for (const auto& r : shared.images) baseline[r.id] = r.revision;
    ASSERT_TRUE(mirror::write_baseline_revisions(app_data(name), file.project_id, baseline));
  }

  // Commits a change of one image's width on one side.
  void change(const std::filesystem::path& root, std::size_t which, std::uint32_t width) {
    namespace ws = project_store::workspace;
    auto corpus = **ws::read_materialized(root);
    corpus.images[which].width = width;
    corpus.images[which].revision += 1;
    ASSERT_TRUE(ws::write_materialized(root, corpus.images, corpus.annotations));
  }
  project_store::workspace::Corpus corpus(const std::filesystem::path& root) {
    return **project_store::workspace::read_materialized(root);
  }
  project_store::mirror::MirrorLink link(const std::string& name = "app") {
    return *project_store::mirror::mirror_for_project(app_data(name), file.project_id);
  }

  // Keeps the folders named (under the scratch folder) as they are, and puts them back.
  void snapshot(const std::vector<std::string>& names) {
    std::filesystem::create_directories(dir.path() / "pristine");
    for (const auto& name : names)
      std::filesystem::copy(dir.path() / name, dir.path() / "pristine" / name, std::filesystem::copy_options::recursive);
  }
  void restore(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      std::filesystem::remove_all(dir.path() / name);
      std::filesystem::copy(dir.path() / "pristine" / name, dir.path() / name, std::filesystem::copy_options::recursive);
    }
  }

  SyncRequest request(std::uint32_t attempts = 1, std::chrono::nanoseconds deadline = std::chrono::seconds(2),
                      const std::string& name = "app") const {
    return SyncRequest{file.project_id, local(name), remote(), deadline, attempts};
  }
  // Runs a job body here for a device and answers the app it emitted to (none when the slot was
  // taken). It touches no member, so jobs of two devices can run at once.
  template <class Body>
  std::shared_ptr<desktop::test::FakeApp> run_job(Body body, const std::shared_ptr<state::AppState>& on) const {
    auto slot = SyncSlot::acquire(on, file.project_id);
    EXPECT_TRUE(slot);
    if (!slot) return nullptr;
    auto fake = std::make_shared<desktop::test::FakeApp>();
    jobs::Report job(kKind, fake, on, "job", std::make_shared<std::atomic<bool>>(false), nullptr,
                     std::make_shared<SyncSlot>(std::move(*slot)));
    body(job);
    return fake;
  }
  // Runs a job body here for a device and answers its terminal event.
  template <class Body>
  Json run(Body body, const std::string& name = "app") {
    auto fake = run_job(body, device(name));
    if (!fake) return Json();
    app = fake;
    events = fake->emitted();
    EXPECT_FALSE(events.empty());
    if (events.empty()) return Json();
    return events.back().second;
  }
  static void no_wait(std::chrono::milliseconds) {}
  Json refresh(const SyncRequest& r, const Sleep& sleep = no_wait, const std::string& name = "app") {
    return run([&](jobs::Report& job) { run_refresh(job, r, sleep); }, name);
  }
  Json push(const SyncRequest& r, const Sleep& sleep = no_wait, const std::string& name = "app") {
    return run([&](jobs::Report& job) { push_to_remote(job, r, sleep); }, name);
  }
  Json refresh(const std::string& name = "app") { return refresh(request(1, std::chrono::seconds(2), name), no_wait, name); }
  Json push(const std::string& name = "app") { return push(request(1, std::chrono::seconds(2), name), no_wait, name); }

  testing::ScratchDir dir;
  project_store::project::ProjectFile file;
  std::vector<domain::ImageRecord> images;
  std::vector<domain::Annotation> annotations;
  std::map<std::string, std::shared_ptr<state::AppState>> devices;
  std::shared_ptr<state::AppState> state;
  std::vector<std::pair<std::string, Json>> events;
  // The last job's app, which work left behind by a deadline may still emit to.
  std::shared_ptr<desktop::test::FakeApp> app;
};

}  // namespace kestrova::desktop::commands::sync::fixtures
