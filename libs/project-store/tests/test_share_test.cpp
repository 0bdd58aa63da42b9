// The store's share work on a share that stalls or fails: kestrova-test-share, a FUSE
// pass-through steered by rules.

#include <gtest/gtest.h>

#include <mutex>

#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/leases.hpp"
#include "kestrova/project_store/mirror_preflight.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/reachability.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "kestrova/testing/test_share.hpp"
#include "support/corpus.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// For work the share answers at once: no load on the machine makes one call this slow.
constexpr auto kPatient = 60s;
using Clock = std::chrono::steady_clock;
using test_support::TestShare;

struct Captured : platform::log::Sink {
  std::mutex mutex;
  std::vector<platform::log::Event> events;
  void write(const platform::log::Event& e) override {
    std::lock_guard lock(mutex);
    events.push_back(e);
  }
};

// A committed project of three images in the share's backing folder.
void make_project(const fs::path& root) {
  project::ProjectFile p;
  p.project_id = domain::ProjectId::generate();
  p.created_at = platform::time::now();
  p.source.root = root.string();
  p.source.format = "yolo_detection";
  p.source.images_path = "images";
  p.created_by = domain::UserId::generate();
  ASSERT_TRUE(project::write_project_file(root, p));
  auto corpus = testing::sample_corpus(3, 1);
  ASSERT_TRUE(workspace::write_materialized(root, corpus.images, corpus.annotations));
}

TEST(TestShare, AFailedRenameGivesFalseOneWarningAndNoProbeFile) {
  TestShare share;
  KESTROVA_REQUIRE_TEST_SHARE(share);
  fs::create_directories(share.backing() / ".kestrova");
  share.set_rules("fail EIO always /.kestrova/.kestrova-rename-probe.*\n");
  auto sink = std::make_shared<Captured>();
  auto previous = platform::log::set_sink(sink);
  const auto answer = mirror::probe_atomic_rename(share.path());
  platform::log::set_sink(previous);
  EXPECT_EQ(answer, false);
  std::size_t warnings = 0;
  for (const auto& e : sink->events) warnings += e.message == mirror::kRenameProbeWarning ? 1 : 0;
  EXPECT_EQ(warnings, 1U);
  share.set_rules("");
  EXPECT_TRUE(fs::is_empty(share.backing() / ".kestrova"));
}

TEST(TestShare, AStalledShareIsUnreachableAtTheDeadlineAndHealthyRootsStayQuick) {
  TestShare share;
  KESTROVA_REQUIRE_TEST_SHARE(share);
  testing::TempDir healthy;
  make_project(healthy.path());
  make_project(share.backing());
  share.set_rules("stall *\n");
  testing::TempDir app;
  for (int i = 0; i < 40; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(reachability::probe(share.path(), 100ms), reachability::Reachability::Unreachable);
    EXPECT_LT(Clock::now() - start, 2s);
  }
  const auto start = Clock::now();
  EXPECT_EQ(mirror::preflight(app.path(), share.path(), 300ms).state, mirror::RemoteState::Unreachable);
  EXPECT_EQ(mirror::preflight(app.path(), healthy.path(), 300ms).state, mirror::RemoteState::Ready);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_LE(reachability::Flights::process().outstanding(), 3U) << "forty probes of one root, one thread";
}

TEST(TestShare, AShareThatStallsAfterTheProbeIsUnreachableWithinAFewDeadlines) {
  TestShare share;
  KESTROVA_REQUIRE_TEST_SHARE(share);
  make_project(share.backing());
  testing::TempDir app;
  share.set_rules("stall /.kestrova/workspace*\n");
  for (auto* check : {+[](const fs::path& a, const fs::path& r) { return mirror::preflight(a, r, 300ms).state; },
                      +[](const fs::path& a, const fs::path& r) { return mirror::liveness(a, r.string(), 300ms).state; }}) {
    const auto start = Clock::now();
    EXPECT_EQ(check(app.path(), share.path()), mirror::RemoteState::Unreachable);
    EXPECT_LT(Clock::now() - start, 2s);
  }
  share.set_rules("");
  EXPECT_EQ(mirror::preflight(app.path(), share.path(), kPatient).state, mirror::RemoteState::Ready);
}

TEST(TestShare, ASlowButHealthyShareNeverTripsTheDeadline) {
  TestShare share;
  KESTROVA_REQUIRE_TEST_SHARE(share);
  make_project(share.backing());
  testing::TempDir app;
  // Each call of the workspace waits 25 ms against a 250 ms deadline, and the preflight's many
  // calls take far longer than the deadline in all. The probe before them, whose deadline holds
  // for all its calls together, is left quick, so that no load on the machine decides it.
  share.set_rules("delay 25 /.kestrova/workspace*\n");
  const auto start = Clock::now();
  const auto answer = mirror::preflight(app.path(), share.path(), 250ms);
  EXPECT_EQ(answer.state, mirror::RemoteState::Ready);
  EXPECT_EQ(answer.atomic_rename_ok, true);
  EXPECT_GT(Clock::now() - start, 500ms);
}

TEST(TestShare, LeaseReadsOnAStalledFolderAnswerNothingInTime) {
  TestShare share;
  KESTROVA_REQUIRE_TEST_SHARE(share);
  const std::string key = domain::ImageId::generate().to_string();
  auto lease = leases::acquire(share.path(), key, domain::UserId::generate(), domain::DeviceId::generate(), "Ana");
  ASSERT_TRUE(std::holds_alternative<leases::Acquired>(lease));
  share.set_rules("stall /.kestrova/leases*\n");
  const auto start = Clock::now();
  auto held = reachability::run_on_share<std::optional<leases::Lease>>(
      200ms, [root = share.path(), key] { return leases::current_holder(root, key); });
  EXPECT_FALSE(held);
  EXPECT_LT(Clock::now() - start, 2s);
  share.set_rules("");
  auto again = reachability::run_on_share<std::optional<leases::Lease>>(
      kPatient, [root = share.path(), key] { return leases::current_holder(root, key); });
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->display_name, "Ana");
}

// A share that serves other bytes when a file is read a second time: the corpus read is the one
// whose digest was checked, on the direct read and through the corpus copy alike, and the copy
// holds the true bytes afterwards.
TEST(TestShare, AGenerationIsKeptAsItWasDigestedWhenASecondReadWouldDiffer) {
  TestShare share;
  KESTROVA_REQUIRE_TEST_SHARE(share);
  auto corpus = testing::sample_corpus(30, 1);
  ASSERT_TRUE(workspace::write_materialized(share.backing(), corpus.images, corpus.annotations));
  share.set_rules("reread \"classId\":0 \"classId\":1 *.jsonl\n");
  testing::TempDir copies;
  const auto manifest = workspace::read_generation_manifest(share.path());
  ASSERT_TRUE(manifest && *manifest);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "the share's files" : "the corpus copy");
    auto read = workspace::read_materialized_cached(share.path(), copies.path());
    ASSERT_TRUE(read && *read) << (read ? "no corpus" : read.error().to_string());
    ASSERT_EQ((*read)->annotations.size(), 30u);
    for (const auto& a : (*read)->annotations) EXPECT_EQ(a.class_id, 0u);
  }
  share.set_rules("");
  auto honest = workspace::read_materialized(share.path());
  ASSERT_TRUE(honest && *honest);
  EXPECT_EQ((*honest)->annotations, corpus.annotations);
}

}  // namespace
}  // namespace kestrova::project_store
