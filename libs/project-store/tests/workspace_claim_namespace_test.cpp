// Two copies of the application on one machine, in different PID namespaces (a sandboxed copy
// beside a plain one), replacing the manifest from the same generation while the share is slow
// to rename: the copy that comes second cannot see the first one's process, and must wait for
// its claim rather than take it for one left behind. Each round, only one of them may be told
// its generation was written, and it is the one the manifest names.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../src/workspace_claim.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "kestrova/testing/test_share.hpp"
#include "support/corpus.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kestrova::project_store::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TestShare;

// What the writer in the other namespace is told, through its environment.
constexpr const char* kRootVariable = "KESTROVA_CLAIM_TEST_ROOT";
constexpr const char* kBaseVariable = "KESTROVA_CLAIM_TEST_BASE";
constexpr const char* kAnswerVariable = "KESTROVA_CLAIM_TEST_ANSWER";
constexpr const char* kRefused = "refused";

std::string named_generation(const fs::path& root) {
  auto manifest = read_generation_manifest(root);
  return manifest && *manifest ? (**manifest).generation_id : std::string();
}

// The generation written over `base`, or "refused"; an error's text otherwise.
std::string write_as_copy(const fs::path& root, const std::string& base) {
  const auto sample = testing::sample_corpus(3, 1);
  auto written = write_prepared_over(root, prepare_generation(sample.images, sample.annotations), base);
  if (!written) return "error: " + written.error().to_string();
  return *written ? **written : std::string(kRefused);
}

bool appears_within(const fs::path& file, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The writer in the other namespace: run by the test below through `unshare`, skipped otherwise.
TEST(ClaimWriterInAnotherNamespace, WritesOverTheBaseItIsGiven) {
  const char* root = std::getenv(kRootVariable);
  const char* base = std::getenv(kBaseVariable);
  const char* answer = std::getenv(kAnswerVariable);
  if (root == nullptr || base == nullptr || answer == nullptr) GTEST_SKIP() << "run by the namespace tests only";
  std::ofstream(answer) << write_as_copy(root, base);
}

// The share reached through two mounts of its own, one for each copy, so that the first copy's
// rename, held back on its mount, holds up none of the second copy's calls.
class SlowRename : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!share.unavailable().empty()) GTEST_SKIP() << share.unavailable();
    if (!second.unavailable().empty()) GTEST_SKIP() << second.unavailable();
    const auto sample = testing::sample_corpus(3, 1);
    ASSERT_TRUE(write_materialized(share.backing(), sample.images, sample.annotations));
  }
  fs::path first_claim(const std::string& base) const {
    return workspace_folder(share.backing()) / claim::kClaimsFolderName / (base + ".1.claim");
  }
  // One round: `first` starts on the first mount and claims; while its rename is held back by
  // `delay`, this process writes over the same base through the second. Edits lost: 1 when both
  // were told they were written, or the one told so is not what the manifest names.
  template <class First>
  int round(std::chrono::milliseconds delay, First first) {
    const std::string base = named_generation(share.path());
    share.set_rules("delay-rename " + std::to_string(delay.count()) + " /.kestrova/workspace/manifest.json\n");
    std::string theirs;
    std::thread other([&] { theirs = first(base); });
    const bool claimed = appears_within(first_claim(base), 20s);
    const std::string mine = claimed ? write_as_copy(second.path(), base) : std::string(kRefused);
    other.join();
    share.set_rules("");
    EXPECT_TRUE(claimed) << "the first writer made no claim";
    EXPECT_FALSE(theirs.starts_with("error")) << theirs;
    EXPECT_FALSE(mine.starts_with("error")) << mine;
    std::vector<std::string> told;
    for (const std::string& answer : {theirs, mine})
      if (answer != kRefused && !answer.starts_with("error")) told.push_back(answer);
    prune_generations(share.path());
    if (told.size() > 1) return 1;
    return told.size() == 1 && named_generation(share.path()) != told.front() ? 1 : 0;
  }

  TestShare share;
  TestShare second{share.backing()};
};

const std::vector<std::chrono::milliseconds> kDelays = {300ms, 450ms, 600ms, 800ms, 300ms, 500ms, 700ms, 400ms, 800ms};

// The first copy is another namespace's as its claim names it: a process id this one cannot see.
TEST_F(SlowRename, AWriterOfAnotherNamespaceNamedInItsClaimIsWaitedFor) {
  const claim::WriterIdentity me = claim::own_identity();
  const claim::WriterIdentity sandboxed{me.boot, me.pid_namespace + "1", "4194305", "1"};
  int lost = 0;
  for (const auto delay : kDelays)
    lost += round(delay, [&](const std::string& base) {
      claim::testing::use_identity_on_this_thread(sandboxed);
      const std::string answer = write_as_copy(share.path(), base);
      claim::testing::use_identity_on_this_thread(std::nullopt);
      return answer;
    });
  EXPECT_EQ(lost, 0);
}

// The first copy runs in a PID namespace of its own, with its own /proc, as a sandbox runs it.
TEST_F(SlowRename, ACopyInAPidNamespaceOfItsOwnIsWaitedFor) {
  if (std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "this machine makes no PID namespace for this test (unshare needs CAP_SYS_ADMIN)";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  testing::TempDir answers;
  int rounds = 0, lost = 0;
  for (const auto delay : kDelays) {
    const fs::path answer = answers / std::to_string(rounds++);
    lost += round(delay, [&](const std::string& base) {
      const std::string filter = "--gtest_filter=ClaimWriterInAnotherNamespace.*";
      std::vector<std::string> args = {"unshare", "--pid", "--fork", "--mount-proc", self.string(), filter};
      std::vector<std::string> env = {std::string(kRootVariable) + "=" + share.path().string(),
                                      std::string(kBaseVariable) + "=" + base,
                                      std::string(kAnswerVariable) + "=" + answer.string()};
      // The writer runs alone: a shard's variables would leave it out of its own run.
      for (char** e = environ; *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with("GTEST_")) env.emplace_back(*e);
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      for (auto& e : env) envp.push_back(e.data());
      argv.push_back(nullptr);
      envp.push_back(nullptr);
      posix_spawn_file_actions_t quiet;
      posix_spawn_file_actions_init(&quiet);
      posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
      pid_t pid = -1;
      const int spawned = ::posix_spawnp(&pid, "unshare", &quiet, nullptr, argv.data(), envp.data());
      posix_spawn_file_actions_destroy(&quiet);
      if (spawned != 0) return std::string("error: unshare could not be started");
      int status = 0;
      ::waitpid(pid, &status, 0);
      std::string said;
      std::ifstream(answer) >> said;
      return said.empty() ? std::string("error: no answer (PID namespaces unavailable?)") : said;
    });
    if (HasFailure()) break;
  }
  EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace kestrova::project_store::workspace
