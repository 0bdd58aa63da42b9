// The refresh and the send on a shared folder that stalls or fails calls: kestrova-test-share, a
// FUSE pass-through steered by rules, with a 500 ms deadline and three attempts.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/reachability.hpp"
#include "kestrova/project_store/review_sets.hpp"
#include "kestrova/testing/test_share.hpp"
#include "support/share_calls.hpp"
#include "support/sync_exchange.hpp"

namespace kestrova::desktop::commands::sync {
namespace {
namespace fs = std::filesystem;
namespace mirror = project_store::mirror;
namespace ws = project_store::workspace;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using testing::mask_on;
using testing::read_text;
using testing::write_text;

constexpr auto kDeadline = 500ms;
// For work the share answers at once: no load on the machine makes one call this slow, so only
// the fault a test plants decides how it ends.
constexpr auto kPatient = 60s;

enum class Op { Refresh, Send };

std::string name_of(Op op) { return op == Op::Refresh ? "refresh" : "send"; }

// Each wait is the next step of the backoff, and there is one for at least the first failed
// read and at most one a failure; how many of them a failed open makes is the kernel's affair.
void expect_backoff_for(const std::vector<std::chrono::milliseconds>& waits, int failures) {
  EXPECT_GE(waits.size(), 1u);
  EXPECT_LE(waits.size(), static_cast<std::size_t>(failures));
  auto step = 250ms;
  for (const auto w : waits) {
    EXPECT_EQ(w, step);
    step *= 2;
  }
}

class ShareFaults : public fixtures::ExchangeFixture {
 protected:
  explicit ShareFaults(test_support::TestShare::Caching caching = test_support::TestShare::Caching::Off)
      : share(caching) {}
  void SetUp() override {
    KESTROVA_REQUIRE_TEST_SHARE(share);
    make_share();
  }
  void TearDown() override {
    share.set_rules("");
    drain();
  }
  fs::path remote() const override { return share.path(); }

  // A change for each operation to carry: one on the share for a refresh, one here for a send.
  void change_for(Op op, std::uint32_t width = 111) {
    if (op == Op::Refresh) change(remote(), 1, width);
    else change(local(), 1, width);
  }
  void expect_carried(std::uint32_t width = 111) {
    EXPECT_EQ(corpus(local()).images[1].width, width);
    EXPECT_EQ(corpus(share.backing()).images[1].width, width);
  }
  // Runs the operation with three attempts, noting the waits it asked for between them.
  Json start(Op op, std::vector<std::chrono::milliseconds>& waits, std::chrono::nanoseconds deadline = kDeadline) {
    const Sleep note = [&](std::chrono::milliseconds w) { waits.push_back(w); };
    return op == Op::Refresh ? refresh(request(3, deadline), note) : push(request(3, deadline), note);
  }
  std::string_view unreachable_message(Op op) const {
    return op == Op::Refresh ? kRefreshUnreachableMessage : kPushUnreachableMessage;
  }
  static void drain() { desktop::test::drain_share_calls(); }

  // One and two failed opens of the manifest, each within the three attempts: both operations
  // end as they would have, after waits that follow the backoff.
  void connection_resets_are_retried() {
    for (const int failures : {1, 2}) {
      for (const Op op : {Op::Refresh, Op::Send}) {
        SCOPED_TRACE(fmt::format("{}, {} failed opens", name_of(op), failures));
        change_for(op, 111 + failures);
        // The share counts failures by the rule's line, so each case names itself.
        share.set_rules(fmt::format("fail-open ECONNRESET {} /.kestrova/workspace/manifest.json {}-{}\n", failures,
                                    name_of(op), failures));
        std::vector<std::chrono::milliseconds> waits;
        const Json end = start(op, waits, kPatient);
        EXPECT_EQ(end["type"], op == Op::Refresh ? "refreshed" : "pushed") << end.dump();
        expect_backoff_for(waits, failures);
        expect_carried(111 + failures);
        EXPECT_TRUE(link().baseline_verified);
        share.set_rules("");
      }
    }
  }
  bool slot_free() { return SyncSlot::acquire(state, file.project_id).has_value(); }

  test_support::TestShare share;
};

TEST_F(ShareFaults, AStalledShareIsProbedThreeTimesThenUnreachable) {
  for (const Op op : {Op::Refresh, Op::Send}) {
    SCOPED_TRACE(name_of(op));
    share.set_rules("stall *\n");
    std::vector<std::chrono::milliseconds> waits;
    const Json end = start(op, waits);
    ASSERT_EQ(end["type"], "failed") << end.dump();
    EXPECT_EQ(end["error"]["code"], std::string(kUnreachableCode));
    EXPECT_EQ(end["error"]["message"], std::string(unreachable_message(op)));
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{250ms, 500ms}));
    EXPECT_TRUE(slot_free());
    share.set_rules("");
    drain();
  }
}

TEST_F(ShareFaults, AWorkspaceThatStallsAfterTheProbeGivesUpAndFreesTheSlot) {
  for (const Op op : {Op::Refresh, Op::Send}) {
    SCOPED_TRACE(name_of(op));
    change_for(op);
    const std::string before = (*ws::read_generation_manifest(local()))->generation_id;
    share.set_rules("stall /.kestrova/workspace*\n");
    std::vector<std::chrono::milliseconds> waits;
    const auto started = Clock::now();
    const Json end = start(op, waits);
    // Three attempts, each given up after one deadline; nothing had been written, so each retried.
    EXPECT_LT(Clock::now() - started, 40 * kDeadline) << "an attempt waited for the share";
    ASSERT_EQ(end["type"], "failed") << end.dump();
    EXPECT_EQ(end["error"]["code"], std::string(kUnreachableCode));
    EXPECT_EQ(end["error"]["message"], std::string(unreachable_message(op)));
    EXPECT_EQ(waits.size(), 2u);
    EXPECT_TRUE(slot_free());
    share.set_rules("");
    drain();
    EXPECT_EQ((*ws::read_generation_manifest(local()))->generation_id, before) << "the copy was not touched";

    waits.clear();
    const Json again = start(op, waits, kPatient);
    EXPECT_EQ(again["type"], op == Op::Refresh ? "refreshed" : "pushed") << again.dump();
    EXPECT_TRUE(waits.empty());
    expect_carried();
  }
}

TEST_F(ShareFaults, WorkThatAnswersAfterTheJobGaveUpSaysNothingMore) {
  for (const Op op : {Op::Refresh, Op::Send}) {
    SCOPED_TRACE(name_of(op));
    change_for(op);
    share.set_rules("stall /.kestrova/workspace*\n");
    std::vector<std::chrono::milliseconds> waits;
    const Json end = start(op, waits);
    ASSERT_EQ(end["type"], "failed") << end.dump();
    const auto at_end = events.size();
    share.set_rules("");
    drain();
    const auto later = app->emitted();
    ASSERT_GE(later.size(), at_end);
    for (auto it = later.begin() + static_cast<std::ptrdiff_t>(at_end); it != later.end(); ++it)
      ADD_FAILURE() << "after the end: " << it->second.dump();
  }
}

TEST_F(ShareFaults, ARefreshThatGaveUpWritesNothingOnceTheShareAnswers) {
  project_store::review_sets::ReviewSets sets;
  sets.revision = 1;
  project_store::review_sets::ReviewSet set;
  set.id = domain::ReviewSetId::generate();
  set.name = "A";
  sets.sets.push_back(std::move(set));
  write_text(project_store::review_sets::review_sets_path(share.backing()), platform::json::to_pretty(sets));
  share.set_rules("stall /.kestrova/workspace/manifest.json\n");
  const Json end = refresh(request(1, kDeadline));
  ASSERT_EQ(end["type"], "failed") << end.dump();
  EXPECT_EQ(end["error"]["code"], std::string(kUnreachableCode));
  // The stalled read answers after the job ended; what follows it must not write.
  share.set_rules("");
  drain();
  EXPECT_FALSE(fs::exists(project_store::review_sets::review_sets_path(local())));
  EXPECT_EQ(refresh(request(1, kPatient))["outcome"]["reviewSetsUpdated"], true);
}

TEST_F(ShareFaults, AConnectionResetOnTheFirstManifestReadIsRetried) { connection_resets_are_retried(); }

// The same with entries and attributes kept by the kernel, as a network share's client does.
class CachedShareFaults : public ShareFaults {
 protected:
  CachedShareFaults() : ShareFaults(test_support::TestShare::Caching::On) {}
};

TEST_F(CachedShareFaults, AConnectionResetOnTheFirstManifestReadIsRetried) { connection_resets_are_retried(); }

// A share that serves other bytes when a file is read again: a refresh keeps only what matched
// the share's digests, and the send after it publishes no change that nobody made.
TEST_F(ShareFaults, AShareWhoseSecondReadDiffersGivesNoDeviceAChangeNobodyMade) {
  auto shared = corpus(share.backing());
  ASSERT_FALSE(shared.annotations.empty());
  for (auto& a : shared.annotations) a.class_id = 0;
  shared.images[0].revision += 1;
  ASSERT_TRUE(ws::write_materialized(share.backing(), shared.images, shared.annotations));
  share.set_rules("reread \"classId\":0 \"classId\":1 *.jsonl\n");
  const auto all_class_zero = [](const ws::Corpus& c) {
    return std::all_of(c.annotations.begin(), c.annotations.end(), [](const auto& a) { return a.class_id == 0; });
  };
  const Json fetched = refresh(request(3, kDeadline));
  ASSERT_EQ(fetched["type"], "refreshed") << fetched.dump();
  EXPECT_TRUE(all_class_zero(corpus(local())));
  change(local(), 1, 222);
  const Json sent = push(request(3, kDeadline));
  ASSERT_EQ(sent["type"], "pushed") << sent.dump();
  share.set_rules("");
  const auto published = corpus(share.backing());
  EXPECT_EQ(published.images[1].width, 222u);
  EXPECT_EQ(published.annotations.size(), shared.annotations.size());
  EXPECT_TRUE(all_class_zero(published));
}

TEST_F(ShareFaults, AMaskTileThatFailsToReadLeavesTheBaselineUnverified) {
  auto annotated = corpus(share.backing());
  annotated.annotations.push_back(mask_on(images[0].id, "m1"));
  write_text(share.backing() / ".kestrova/workspace/masks/m1/0_0.bin", "tile a");
  write_text(share.backing() / ".kestrova/workspace/masks/m1/0_1.bin", "tile b");
  ASSERT_TRUE(ws::write_materialized(share.backing(), annotated.images, annotated.annotations));
  share.set_rules("fail EIO always /.kestrova/workspace/masks/m1/0_1.bin\n");
  const Json end = refresh(request(3, kPatient));
  ASSERT_EQ(end["type"], "refreshed") << end.dump();
  EXPECT_EQ(end["outcome"]["conflictedImageIds"], Json::array());
  EXPECT_FALSE(link().baseline_verified);
  EXPECT_EQ(read_text(local() / ".kestrova/workspace/masks/m1/0_0.bin"), "tile a");

  share.set_rules("");
  const Json again = refresh(request(3, kPatient));
  ASSERT_EQ(again["type"], "refreshed") << again.dump();
  EXPECT_EQ(again["outcome"]["alreadyCurrent"], false) << "an unverified baseline merges again";
  EXPECT_EQ(read_text(local() / ".kestrova/workspace/masks/m1/0_1.bin"), "tile b");
  EXPECT_TRUE(link().baseline_verified);
}

TEST_F(ShareFaults, ASendWhoseMaskTileFailsToWritePublishesNothing) {
  auto painted = corpus(local());
  painted.annotations.push_back(mask_on(images[0].id, "m1"));
  painted.images[0].revision += 1;
  write_text(local() / ".kestrova/workspace/masks/m1/0_0.bin", "tile a");
  write_text(local() / ".kestrova/workspace/masks/m1/0_1.bin", "tile b");
  ASSERT_TRUE(ws::write_materialized(local(), painted.images, painted.annotations));
  const std::string before = (*ws::read_generation_manifest(share.backing()))->generation_id;
  share.set_rules("fail EIO always /.kestrova/workspace/masks/m1/0_1.bin*\n");
  std::vector<std::chrono::milliseconds> waits;
  const Json end = start(Op::Send, waits, kPatient);
  ASSERT_EQ(end["type"], "failed") << end.dump();
  EXPECT_EQ(end["error"]["code"], std::string(kMaskCopyFailedCode));
  EXPECT_TRUE(waits.empty()) << "sending had begun";
  EXPECT_EQ((*ws::read_generation_manifest(share.backing()))->generation_id, before);
  EXPECT_EQ(link().baseline_generation_id, before);

  share.set_rules("");
  const Json again = start(Op::Send, waits, kPatient);
  ASSERT_EQ(again["type"], "pushed") << again.dump();
  EXPECT_EQ(read_text(share.backing() / ".kestrova/workspace/masks/m1/0_1.bin"), "tile b");
  const auto shared = corpus(share.backing());
  EXPECT_EQ(shared.images[0].revision, painted.images[0].revision);
  EXPECT_EQ(shared.annotations.size(), painted.annotations.size());
}

// The share takes longer than the deadline to rename the manifest, then does: the send cannot
// say "could not reach the shared folder", as its work may well be there; it says the outcome is
// known at the next refresh, which then finds it.
TEST_F(ShareFaults, ASendWhoseManifestRenameOutlivesTheDeadlineSaysItsOutcomeIsOpen) {
  change(local(), 1, 111);
  share.set_rules("delay-rename 1500 /.kestrova/workspace/manifest.json\n");
  std::vector<std::chrono::milliseconds> waits;
  const Json end = start(Op::Send, waits);
  ASSERT_EQ(end["type"], "failed") << end.dump();
  EXPECT_EQ(end["error"]["code"], std::string(kUnreachableCode));
  EXPECT_EQ(end["error"]["message"], std::string(kPushOutcomeUnknownMessage));
  EXPECT_TRUE(waits.empty()) << "sending had begun";
  share.set_rules("");
  drain();
  EXPECT_EQ(corpus(share.backing()).images[1].width, 111u) << "the rename landed";
  const Json fetched = refresh(request(3, kPatient));
  ASSERT_EQ(fetched["type"], "refreshed") << fetched.dump();
  EXPECT_EQ(fetched["outcome"]["conflictedImageIds"], Json::array());
  EXPECT_EQ(corpus(local()).images[1].width, 111u);
}

TEST_F(ShareFaults, ACancelDuringAStallEndsWithinAboutOneDeadline) {
  for (const Op op : {Op::Refresh, Op::Send}) {
    SCOPED_TRACE(name_of(op));
    change_for(op);
    share.set_rules("stall /.kestrova/workspace*\n");
    std::vector<std::chrono::milliseconds> waits;
    const Sleep note = [&](std::chrono::milliseconds w) { waits.push_back(w); };
    std::promise<std::shared_ptr<std::atomic<bool>>> flag;
    Json end;
    std::thread worker([&] {
      end = run([&](jobs::Report& job) {
        flag.set_value(job.cancel_flag());
        if (op == Op::Refresh) run_refresh(job, request(3, kDeadline), note);
        else push_to_remote(job, request(3, kDeadline), note);
      });
    });
    auto cancel = flag.get_future().get();
    // The job waits on the share (its probe, then the stalled workspace).
    for (int i = 0; i < 10'000 && project_store::reachability::Flights::process().waiting() == 0; ++i)
      std::this_thread::sleep_for(1ms);
    const auto cancelled = Clock::now();
    cancel->store(true);
    worker.join();
    EXPECT_LT(Clock::now() - cancelled, 3 * kDeadline);
    // The give-up is a transient failure, and a cancel after one ends the job with it.
    EXPECT_EQ(end["type"], "failed") << end.dump();
    EXPECT_EQ(end["error"]["code"], std::string(kUnreachableCode));
    EXPECT_TRUE(waits.empty());
    share.set_rules("");
    drain();
  }
}

// A share whose link(2) answers EINVAL has no hard links: claims are made without them, and two
// devices sending at once, round after round, each get every change onto the share.
TEST_F(ShareFaults, OnAShareWithoutHardLinksSendsAtOnceLoseNothing) {
  constexpr int kRounds = 5;
  download("other");
  const std::string names[2] = {"app", "other"};
  const std::size_t changed[2] = {1, 2};
  share.set_rules("fail-link EINVAL always *\n");
  int pushed = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::uint32_t widths[2] = {static_cast<std::uint32_t>(100 + round), static_cast<std::uint32_t>(200 + round)};
    for (int i = 0; i < 2; ++i) change(local(names[i]), changed[i], widths[i]);
    const auto send = [&](int i) {
      auto fake = run_job([&](jobs::Report& job) { push_to_remote(job, request(1, kPatient, names[i]), no_wait); },
                          device(names[i]));
      return fake && !fake->emitted().empty() ? fake->emitted().back().second : Json();
    };
    std::atomic<int> ready{0};
    Json answers[2];
    std::thread sends[2];
    for (int i = 0; i < 2; ++i)
      sends[i] = std::thread([&, i] {
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        answers[i] = send(i);
      });
    for (auto& t : sends) t.join();
    for (int i = 0; i < 2; ++i) {
      // One that lost the race says so, and goes through when sent again.
      for (int again = 0; again < 3 && answers[i]["type"] == "failed" &&
                          answers[i]["error"]["message"] == std::string(kLostRaceMessage);
           ++again)
        answers[i] = send(i);
      EXPECT_EQ(answers[i]["type"], "pushed") << names[i] << ": " << answers[i].dump();
      if (answers[i]["type"] == "pushed") ++pushed;
    }
    const auto shared = corpus(share.backing());
    for (int i = 0; i < 2; ++i) EXPECT_EQ(shared.images[changed[i]].width, widths[i]) << names[i];
  }
  EXPECT_EQ(pushed, 2 * kRounds);
}

}  // namespace
}  // namespace kestrova::desktop::commands::sync
