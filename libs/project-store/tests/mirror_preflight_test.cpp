/*
 * Checks what a remote dataset folder reports before it is copied: a size estimated from a sample
 * of its images, whether a rename works there, and its state. The folders live in temporary
 * directories, and the state tests take one from empty through broken and initialised to
 * committed, asking again after each step. Those steps build on each other and cannot be
 * reordered. Most states are compared as compact JSON text, so key order and left-out keys are
 * part of what is checked.
 */
#include "kestrova/project_store/mirror_preflight.hpp"

#include <gtest/gtest.h>

#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "support/corpus.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::mirror {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_bytes;

std::vector<domain::ImageRecord> records(std::size_t n) {
  std::vector<domain::ImageRecord> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].id = domain::ImageId::generate();
    out[i].relative_path = "f" + std::to_string(i) + ".jpg";
  }
  return out;
}

// The step is n / 24 rounded up, counted from record 0. With 25 records it is 2, so indices 0, 2,
// ... 24 are measured, 13 in total, while 24 records still give a step of 1.
TEST(EstimateImageBytes, SamplesEveryCeilingOfNOver24) {
  struct Case {
    std::size_t n;
    std::size_t step;
    std::size_t samples;
  } cases[] = {{100, 5, 20}, {24, 1, 24}, {25, 2, 13}, {1, 1, 1}};
  for (const Case& c : cases) {
    TempDir r;
    const auto images = records(c.n);
    // File i holds i + 1 bytes, so the estimate shows which records were measured.
    for (std::size_t i = 0; i < c.n; ++i) write_bytes(r / "images" / images[i].relative_path, std::string(i + 1, 'x'));
    std::uint64_t sum = 0, count = 0;
    for (std::size_t i = 0; i < c.n; i += c.step, ++count) sum += i + 1;
    ASSERT_EQ(count, c.samples);
    // The average is rounded down before it is multiplied. For 100 records the samples add up to
    // 970, so 970 / 20 gives 48 and the estimate is 4800; multiplying first would give 4850.
    EXPECT_EQ(estimate_image_bytes(r.path(), "images", images), c.n * (sum / c.samples)) << c.n;
  }
  // An empty list has no samples to divide by and must give zero, even for a folder that does not
  // exist.
  EXPECT_EQ(estimate_image_bytes("/nowhere", "images", {}), 0U);
}

TEST(EstimateImageBytes, MissingSamplesAreLeftOut) {
  TempDir r;
  const auto images = records(10);
  // The tenth file is left unwritten. It drops out of the average but still counts as a record, so
  // the result is 10 * 1500 = 15000, not the 13500 bytes on disk.
  for (std::size_t i = 0; i < 9; ++i) write_bytes(r / "img" / images[i].relative_path, std::string(1500, 'x'));
  EXPECT_EQ(estimate_image_bytes(r.path(), "img", images), 15000U);
  TempDir empty;
  EXPECT_EQ(estimate_image_bytes(empty.path(), "img", images), 0U) << "none measured";
}

TEST(ProbeAtomicRename, TrueAndNothingLeftBehindOrAbsentWithoutTheFolder) {
  TempDir r;
  EXPECT_EQ(probe_atomic_rename(r.path()), std::nullopt);
  fs::create_directories(r / ".kestrova");
  EXPECT_EQ(probe_atomic_rename(r.path()), true);
  // The probe has to remove whatever it created, since it runs inside the project's own folder.
  EXPECT_TRUE(fs::is_empty(r / ".kestrova"));
}

// A stand-alone dataset folder built in two stages, so that a test can look at it between having a
// project file and having a corpus.
struct Share {
  TempDir root;
  domain::ProjectId id = domain::ProjectId::generate();
  // The fatal assertion needs a function returning void, and on failure it leaves this helper, not
  // the test that called it.
  void initialise() {
    project::ProjectFile p;
    p.project_id = id;
    p.created_at = platform::time::now();
    p.source.root = root.path().string();
    p.source.format = "yolo_detection";
    p.source.images_path = "images";
    p.created_by = domain::UserId::generate();
    ASSERT_TRUE(project::write_project_file(root.path(), p));
  }
  void commit(std::size_t images) {
    auto corpus = testing::sample_corpus(images, 1);
    for (const auto& image : corpus.images) write_bytes(root / "images" / image.relative_path, std::string(100, 'x'));
    ASSERT_TRUE(workspace::write_materialized(root.path(), corpus.images, corpus.annotations));
  }
};

MirrorLink link_of(const domain::ProjectId& id, std::string remote) {
  MirrorLink l;
  l.project_id = id;
  l.remote_root = std::move(remote);
  l.local_root = "/local/copy";
  l.created_at = platform::time::now();
  l.pull_state = PullState::Complete;
  return l;
}

TEST(Preflight, StatesAndTheirKeys) {
  TempDir app;
  Share share;
  auto json = [&](const fs::path& root) { return platform::json::to_compact(preflight(app.path(), root, 5s)); };
  const std::string r = share.root.path().string();
  EXPECT_EQ(json(share.root.path()), R"({"remoteRoot":")" + r + R"(","state":"notInitialized","imageCount":0,"estimatedBytes":0})");
  EXPECT_EQ(json(share.root / "missing"),
            R"({"remoteRoot":")" + r + R"(/missing","state":"notInitialized","imageCount":0,"estimatedBytes":0})");

  // A project file that exists but cannot be parsed means repair, which is kept apart from having
  // no project file.
  write_bytes(share.root / ".kestrova/project.json", "{not json");
  EXPECT_EQ(json(share.root.path()), R"({"remoteRoot":")" + r + R"(","state":"needsRepair","imageCount":0,"estimatedBytes":0})");

  share.initialise();
  const std::string id = share.id.to_string();
  EXPECT_EQ(json(share.root.path()),
            R"({"remoteRoot":")" + r + R"(","state":"needsRepair","projectId":")" + id +
                R"(","imageCount":0,"estimatedBytes":0})") << "a project without a corpus";

  share.commit(3);
  auto ready = preflight(app.path(), share.root.path(), 5s);
  EXPECT_EQ(ready.state, RemoteState::Ready);
  EXPECT_EQ(ready.project_id, share.id);
  EXPECT_EQ(ready.image_count, 3U);
  // Three images are few enough that each one is measured: 3 * 100 bytes.
  EXPECT_EQ(ready.estimated_bytes, 300U);
  EXPECT_EQ(ready.atomic_rename_ok, true);
  EXPECT_FALSE(ready.existing_mirror);

  // This computer's copy of the project shows only when it came from this folder; the quick
  // check shows it whatever folder it came from.
  const MirrorLink other = link_of(share.id, "/another/share");
  write_bytes(mirror_dir(app.path(), share.id) / "mirror.json", platform::json::to_pretty(other));
  EXPECT_FALSE(preflight(app.path(), share.root.path(), 5s).existing_mirror);
  EXPECT_EQ(liveness(app.path(), r, 5s).existing_mirror, other);
  // The trailing slash must not make this a different folder, so the link now matches.
  const MirrorLink same = link_of(share.id, r + "/");
  write_bytes(mirror_dir(app.path(), share.id) / "mirror.json", platform::json::to_pretty(same));
  EXPECT_EQ(preflight(app.path(), share.root.path(), 5s).existing_mirror, same);
}

// The quick check has no estimatedBytes key, and it calls a project that was never committed ready
// with zero images, where preflight says needsRepair.
TEST(Liveness, KeysOfEachState) {
  TempDir app;
  Share share;
  const std::string r = share.root.path().string();
  auto json = [&](const std::string& root) { return platform::json::to_compact(liveness(app.path(), root, 5s)); };
  EXPECT_EQ(json(r), R"({"remoteRoot":")" + r + R"(","state":"notInitialized","imageCount":0})");
  // Valid JSON of the wrong shape counts as broken too, not just text that fails to parse.
  write_bytes(share.root / ".kestrova/project.json", "[]");
  EXPECT_EQ(json(r), R"({"remoteRoot":")" + r + R"(","state":"needsRepair","imageCount":0})");
  share.initialise();
  EXPECT_EQ(json(r), R"({"remoteRoot":")" + r + R"(","state":"ready","projectId":")" + share.id.to_string() +
                         R"(","imageCount":0})") << "never committed";
  share.commit(2);
  EXPECT_EQ(liveness(app.path(), r, 5s).image_count, 2U);
}

}  // namespace
}  // namespace kestrova::project_store::mirror
