// Two writers replacing the manifest from the same generation: only one may succeed, however
// their steps fall.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../src/workspace_claim.hpp"
#include "kestrova/platform/fault_injection.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "kestrova/testing/test_share.hpp"
#include "support/corpus.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::workspace {
namespace {

namespace fs = std::filesystem;
using testing::list_names;
using testing::sample_corpus;
using testing::TempDir;
using testing::write_bytes;

fs::path claims(const fs::path& root) { return workspace_folder(root) / "claims"; }

std::string current(const fs::path& root) {
  auto manifest = read_generation_manifest(root);
  return manifest && *manifest ? (**manifest).generation_id : std::string();
}

// Puts a file's modification time `age` into the past (a negative age: into the future).
void age_file(const fs::path& file, std::chrono::seconds age) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec - age.count(), st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// A process id no process can have here: above the largest the kernel gives.
std::string pid_never_given() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  long most = 4194304;
  in >> most;
  return std::to_string(most + 1);
}

// A claim's text as a writer of this version writes it: the generation, then "{boot} {pid}
// {start} {pid namespace}".
std::string claim_text(const claim::WriterIdentity& who) {
  return "01J0000000000000000000000B\n" + who.boot + " " + who.pid + " " + who.start + " " + who.pid_namespace + "\n";
}

class Claims : public ::testing::Test {
 protected:
  void SetUp() override {
    auto written = write_materialized(dir.path(), sample.images, sample.annotations);
    ASSERT_TRUE(written);
    base = *written;
  }
  std::expected<std::optional<std::string>, ProjectStoreError> write_over(const std::optional<std::string>& on) {
    return write_prepared_over(dir.path(), prepare_generation(sample.images, sample.annotations), on);
  }
  TempDir dir;
  const testing::SampleCorpus sample = sample_corpus(4, 2);
  std::string base;
};

TEST_F(Claims, WritersOnOneBaseAtOnceNeverBothReplaceTheManifest) {
  constexpr int kRounds = 60;
  constexpr int kWriters = 4;
  for (int round = 0; round < kRounds; ++round) {
    const std::string on = current(dir.path());
    std::vector<PreparedGeneration> texts;
    for (int w = 0; w < kWriters; ++w) texts.push_back(prepare_generation(sample.images, sample.annotations));
    std::vector<std::optional<std::string>> won(kWriters);
    std::atomic<int> ready{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&, w] {
        ++ready;
        while (ready.load() < kWriters) std::this_thread::yield();
        auto written = write_prepared_over(dir.path(), texts[w], on);
        ASSERT_TRUE(written) << written.error().to_string();
        won[w] = *written;
      });
    for (auto& t : writers) t.join();
    std::vector<std::string> winners;
    for (const auto& w : won)
      if (w) winners.push_back(*w);
    ASSERT_EQ(winners.size(), 1u) << "round " << round;
    EXPECT_EQ(current(dir.path()), winners.front()) << "round " << round;
    prune_generations(dir.path());
  }
}

TEST_F(Claims, AClaimHeldByAWriterAtWorkRefusesAndOneLeftBehindIsPassedOver) {
  // Another writer has claimed the base and not yet renamed.
  write_bytes(claims(dir.path()) / (base + ".1.claim"), "01J0000000000000000000000B\n");
  auto refused = write_over(base);
  ASSERT_TRUE(refused) << refused.error().to_string();
  EXPECT_FALSE(*refused);
  EXPECT_EQ(current(dir.path()), base);

  // Still there long after: that writer stopped, and the next one takes the following slot.
  age_file(claims(dir.path()) / (base + ".1.claim"), std::chrono::minutes(3));
  auto written = write_over(base);
  ASSERT_TRUE(written) << written.error().to_string();
  ASSERT_TRUE(*written);
  EXPECT_EQ(current(dir.path()), **written);
  EXPECT_TRUE(fs::exists(claims(dir.path()) / (base + ".2.claim")));
}

TEST_F(Claims, TheFirstGenerationIsClaimedToo) {
  TempDir fresh;
  write_bytes(claims(fresh.path()) / "first.1.claim", "01J0000000000000000000000B\n");
  auto refused = write_prepared_over(fresh.path(), prepare_generation(sample.images, {}), std::nullopt);
  ASSERT_TRUE(refused) << refused.error().to_string();
  EXPECT_FALSE(*refused);
  EXPECT_EQ(current(fresh.path()), "");
}

TEST_F(Claims, APruneKeepsOnlyTheClaimsOnTheCurrentGeneration) {
  auto next = write_over(base);
  ASSERT_TRUE(next && *next);
  write_bytes(claims(dir.path()) / (**next + ".1.claim"), "in flight\n");
  write_bytes(claims(dir.path()) / "notes.txt", "kept");
  prune_generations(dir.path());
  EXPECT_EQ(list_names(claims(dir.path())), (std::vector<std::string>{**next + ".1.claim", "notes.txt"}));
  // A writer still holding the old base after the prune cannot publish on it.
  auto late = write_over(base);
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  EXPECT_EQ(current(dir.path()), **next);
}

TEST_F(Claims, ClaimsAreNeverMadeThroughALinkOutOfTheDataset) {
  TempDir outside;
  fs::create_symlink(outside.path(), claims(dir.path()));
  auto written = write_over(base);
  EXPECT_FALSE(written);
  EXPECT_EQ(current(dir.path()), base);
  EXPECT_TRUE(list_names(outside.path()).empty());
  prune_generations(dir.path());
  EXPECT_TRUE(fs::exists(outside.path()));
}

// Who a left claim names decides whether it is passed over at once: only a claim that proves its
// writer gone (this boot, this PID namespace, no such process) is; any other waits for its age.
TEST_F(Claims, AClaimIsPassedOverAtOnceOnlyWhenItProvesItsWriterGone) {
  const claim::WriterIdentity me = claim::own_identity();
  ASSERT_FALSE(me.boot.empty());
  ASSERT_FALSE(me.pid_namespace.empty()) << "this test's /proc is not of its own PID namespace";
  const std::string gone = pid_never_given();
  struct Case {
    const char* what;
    std::string text;
    bool passed_over;
  };
  const auto with = [&](auto change) {
    claim::WriterIdentity who{me.boot, me.pid_namespace, gone, "1"};
    change(who);
    return claim_text(who);
  };
  const std::vector<Case> cases = {
      {"a process of this boot and namespace that is gone", with([](auto&) {}), true},
      {"this process's id given again to another", with([&](auto& w) { w.pid = me.pid; }), true},
      {"this very process", with([&](auto& w) { w = me; }), false},
      {"a process of another PID namespace", with([&](auto& w) { w.pid_namespace += "7"; }), false},
      {"a namespace the writer did not know", with([&](auto& w) { w.pid_namespace = "-"; }), false},
      {"a process of another boot", with([&](auto& w) { w.boot = "5f1c3a7e-0d55-4b7e-9c56-1f2e3d4c5b6a"; }), false},
      {"an older copy, which names no namespace", "01J0000000000000000000000B\n" + me.boot + " " + gone + " 1\n", false},
      {"no writer at all", "01J0000000000000000000000B\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string on = current(dir.path());
    const fs::path left = claims(dir.path()) / (on + ".1.claim");
    write_bytes(left, c.text);
    auto written = write_over(on);
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(written->has_value(), c.passed_over);
    if (!c.passed_over) {
      EXPECT_EQ(current(dir.path()), on);
      // Fresh, it is waited for; old, it was left behind.
      age_file(left, std::chrono::minutes(3));
      auto later = write_over(on);
      ASSERT_TRUE(later) << later.error().to_string();
      EXPECT_TRUE(later->has_value());
    }
    EXPECT_TRUE(fs::exists(claims(dir.path()) / (on + ".2.claim")));
  }
}

// A claim's age is read on the share's clock, and one dated ahead of it is fresh only within a
// small margin: a planted or mis-stamped claim an hour ahead never holds a share.
TEST_F(Claims, AClaimDatedAheadIsFreshOnlyWithinTheMargin) {
  struct Case {
    std::chrono::seconds age;
    bool passed_over;
  };
  const std::vector<Case> cases = {{std::chrono::seconds(-3600), true},
                                   {-claim::kFutureClaimMargin - std::chrono::seconds(2), true},
                                   {-claim::kFutureClaimMargin + std::chrono::seconds(2), false},
                                   {std::chrono::seconds(0), false},
                                   {claim::kStaleClaimAge - std::chrono::seconds(2), false},
                                   {claim::kStaleClaimAge + std::chrono::seconds(2), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age.count());
    const std::string on = current(dir.path());
    const fs::path left = claims(dir.path()) / (on + ".1.claim");
    write_bytes(left, "01J0000000000000000000000B\n");
    age_file(left, c.age);
    auto written = write_over(on);
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(written->has_value(), c.passed_over);
    if (!c.passed_over) {
      fs::remove(left);
      ASSERT_TRUE(write_over(on));
    }
  }
}

// However many writers stopped before their rename, the next one goes through: slots are not
// bounded, and a writer starts at the last one taken.
TEST_F(Claims, ClaimsLeftBehindNeverUseUpTheSlots) {
  const claim::WriterIdentity me = claim::own_identity();
  const std::string gone = pid_never_given();
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "sixteen writers killed" : "sixteen claims planted long ago");
    const std::string on = current(dir.path());
    for (int slot = 1; slot <= 16; ++slot) {
      const fs::path left = claims(dir.path()) / (on + "." + std::to_string(slot) + ".claim");
      write_bytes(left, claim_text({me.boot, me.pid_namespace, gone, "1"}));
      if (!killed) {
        write_bytes(left, "01J0000000000000000000000B\n");
        age_file(left, std::chrono::minutes(5));
      }
    }
    auto written = write_over(on);
    ASSERT_TRUE(written) << written.error().to_string();
    ASSERT_TRUE(written->has_value());
    EXPECT_EQ(current(dir.path()), **written);
    EXPECT_TRUE(fs::exists(claims(dir.path()) / (on + ".17.claim")));
  }
  // One planted far up the slots is where the next writer starts.
  const std::string on = current(dir.path());
  const fs::path far = claims(dir.path()) / (on + ".4000000000.claim");
  write_bytes(far, "01J0000000000000000000000B\n");
  age_file(far, std::chrono::minutes(5));
  auto written = write_over(on);
  ASSERT_TRUE(written && *written);
  EXPECT_TRUE(fs::exists(claims(dir.path()) / (on + ".4000000001.claim")));
}

// The last check before the rename: a later writer that took this writer's claim for one left
// behind has taken the next slot, and this writer must not replace the manifest.
TEST_F(Claims, AWriterWhoseNextSlotIsTakenBeforeItsRenameDoesNotWrite) {
  namespace fault = platform::fault::testing;
  const fs::path mine = claims(dir.path()) / (base + ".1.claim");
  const fs::path next = claims(dir.path()) / (base + ".2.claim");
  // Just before this writer's claim is put in place: its text is written aside.
  const auto claiming = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(claims(dir.path()), ec))
      if (entry.path().filename().string().starts_with("." + base + ".1.claim")) return true;
    return false;
  };
  fault::observe([&] {
    if (claiming() && !fs::exists(next)) write_bytes(next, "01J0000000000000000000000C\n");
  });
  fault::arm(fault::Action::Count);
  auto written = write_over(base);
  fault::disarm();
  fault::observe({});
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_FALSE(*written) << "not written";
  EXPECT_EQ(current(dir.path()), base);
  EXPECT_FALSE(fs::exists(mine)) << "a claim whose write did not land is given up";
}

// A writer whose process entry cannot be read (hidepid, EACCES, EMFILE) may still run: only the
// kernel's "no such process" proves it gone, and otherwise its claim is judged by its age.
TEST_F(Claims, AWriterWhoseProcessCannotBeLookedAtIsNotTakenForGone) {
  const claim::WriterIdentity me = claim::own_identity();
  ASSERT_FALSE(me.pid_namespace.empty()) << "this test's /proc is not of its own PID namespace";
  TempDir unreadable;  // a /proc in which no process can be looked at
  struct Case {
    const char* what;
    std::string pid;
    bool passed_over;
  };
  const std::vector<Case> cases = {{"a process that runs", std::to_string(::getppid()), false},
                                   {"a process the kernel does not know", pid_never_given(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string on = current(dir.path());
    write_bytes(claims(dir.path()) / (on + ".1.claim"), claim_text({me.boot, me.pid_namespace, c.pid, "1"}));
    claim::testing::use_proc_on_this_thread(unreadable.path());
    auto written = write_over(on);
    claim::testing::use_proc_on_this_thread(std::nullopt);
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(written->has_value(), c.passed_over);
    if (!c.passed_over) fs::remove(claims(dir.path()) / (on + ".1.claim"));
  }
}

// Every listed slot is looked at: a writer at work in a lower one holds the next writer back
// however many slots above it were left behind.
TEST_F(Claims, AWriterAtWorkInAnySlotHoldsTheNextOneBack) {
  const claim::WriterIdentity me = claim::own_identity();
  ASSERT_FALSE(me.pid_namespace.empty()) << "this test's /proc is not of its own PID namespace";
  const std::string at_work = claim_text(me);
  const std::string left = claim_text({me.boot, me.pid_namespace, pid_never_given(), "1"});
  struct Case {
    const char* what;
    std::vector<std::string> slots;  // from slot 1 up
    bool passed_over;
  };
  const std::vector<Case> cases = {
      {"at work below one left behind", {at_work, left}, false},
      {"at work below two left behind", {left, at_work, left, left}, false},
      {"at work in the last slot", {left, at_work}, false},
      {"all left behind", {left, left, left}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string on = current(dir.path());
    for (std::size_t i = 0; i < c.slots.size(); ++i)
      write_bytes(claims(dir.path()) / (on + "." + std::to_string(i + 1) + ".claim"), c.slots[i]);
    auto written = write_over(on);
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(written->has_value(), c.passed_over);
    if (!c.passed_over) {
      EXPECT_EQ(current(dir.path()), on);
      for (std::size_t i = 0; i < c.slots.size(); ++i)
        fs::remove(claims(dir.path()) / (on + "." + std::to_string(i + 1) + ".claim"));
    }
  }
}

// On a share without hard links a claim is created, then written: a writer stopped between the
// two leaves it empty, and the next writer waits only as long as that step can take.
TEST_F(Claims, AnEmptyClaimHoldsTheNextWriterBackOnlyBriefly) {
  struct Case {
    const char* what;
    bool empty;
    std::chrono::seconds age;
    bool passed_over;
  };
  const std::vector<Case> cases = {{"empty, just made", true, std::chrono::seconds(0), false},
                                   {"empty, two seconds old", true, std::chrono::seconds(2), false},
                                   {"empty, thirty seconds old", true, std::chrono::seconds(30), true},
                                   {"written, thirty seconds old", false, std::chrono::seconds(30), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string on = current(dir.path());
    const fs::path claim = claims(dir.path()) / (on + ".1.claim");
    write_bytes(claim, c.empty ? "" : "01J0000000000000000000000B\n");
    age_file(claim, c.age);
    auto written = write_over(on);
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(written->has_value(), c.passed_over);
    if (!c.passed_over) fs::remove(claim);
  }
}

// The share's own writes date the claims, so its clock dates "now" too: a client whose clock
// runs behind the share's, and stamps a time asked for as "now" by it, must not take a fresh
// claim for one dated ahead.
TEST(ClaimsOnAShare, AClientClockBehindTheSharesNeverMakesAFreshClaimLookPlanted) {
  test_support::TestShare share;
  KESTROVA_REQUIRE_TEST_SHARE(share);
  const testing::SampleCorpus sample = sample_corpus(4, 2);
  auto base = write_materialized(share.backing(), sample.images, sample.annotations);
  ASSERT_TRUE(base);
  write_bytes(claims(share.backing()) / (*base + ".1.claim"), claim_text(claim::own_identity()));
  share.set_rules(fmt::format("clock-behind {} *\n", (claim::kFutureClaimMargin + std::chrono::seconds(1)).count()));
  auto written = write_prepared_over(share.path(), prepare_generation(sample.images, sample.annotations), *base);
  share.set_rules("");
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_FALSE(written->has_value()) << "a fresh claim was passed over";
  EXPECT_EQ(current(share.backing()), *base);
}

}  // namespace
}  // namespace kestrova::project_store::workspace
