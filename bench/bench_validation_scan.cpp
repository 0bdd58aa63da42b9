// A validation scan of a generated project: 100,000 small distinct image files (a few hundred
// identical pairs among them, some across splits) with 1,000,000 boxes, open as the open project.
//  - hashing: hash_files over every file against sha256sum of the same files, as many sha256sum
//    processes over equal parts of the list as hash_files starts threads, both on files already
//    in the page cache, rounds taken in turn; medians.
//  - a rescan (every hash cached, every stamp unchanged) from validation_start to the completed
//    event against run_validation_summarised alone on the same records and facts; medians.
// Beside them, once each: the first scan (every file hashed), the snapshot's copy under the lock
// and the HTML report of the scan's findings.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_app.hpp"
#include "bench_support.hpp"
#include "commands/validation/commands.hpp"
#include "commands/validation/snapshot.hpp"
#include "commands/validation/validation_jobs.hpp"
#include "kestrova/editing/open_project.hpp"
#include "kestrova/project_store/identity.hpp"
#include "kestrova/validator/lib.hpp"
#include "kestrova/validator/scan/scan_rules.hpp"
#include "state/app_state.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace domain = kestrova::domain;
namespace editing = kestrova::editing;
namespace state = kestrova::desktop::state;
namespace validation = kestrova::desktop::commands::validation;
namespace scan = kestrova::validator::scan;
namespace jobs = kestrova::desktop::commands::validation_jobs;
using Clock = std::chrono::steady_clock;

std::size_t image_count() { return kestrova::bench::small_run() ? 2'000 : 100'000; }
constexpr std::size_t kPerImage = 10;
int rounds() { return kestrova::bench::small_run() ? 1 : 5; }

struct Setup {
  fs::path root;
  std::vector<fs::path> paths;
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<kestrova::bench::WaitingApp> app = std::make_shared<kestrova::bench::WaitingApp>();
};

Setup& setup() {
  static Setup s = [] {
    Setup s;
    s.root = kestrova::bench::make_scratch_dir("kestrova-bench-validation");
    std::mt19937_64 random(7);
    std::vector<domain::ImageRecord> images;
    std::vector<domain::Annotation> annotations;
    const std::size_t n = image_count();
    const std::size_t pairs = n / 300;  // 333 identical pairs at full size
    std::string previous;
    for (std::size_t i = 0; i < n; ++i) {
      domain::ImageRecord r;
      r.id = domain::ImageId::generate();
      const bool val = i % 5 == 0;
      r.relative_path = fmt::format("{}/b{:03}/img_{:06}.jpg", val ? "val" : "train", i % 500, i);
      r.width = 640;
      r.height = 480;
      r.split = val ? domain::DatasetSplit::Validation : domain::DatasetSplit::Train;
      std::string bytes(2048 + random() % 4096, '\0');
      for (auto& b : bytes) b = static_cast<char>(random());
      // Every 300th file repeats the one before it (the odd ones across splits).
      if (i % 300 == 1 && i / 300 < pairs) bytes = previous;
      previous = bytes;
      const fs::path path = s.root / "images" / r.relative_path;
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      s.paths.push_back(path);
      for (std::size_t k = 0; k < kPerImage; ++k) {
        domain::Annotation a;
        a.id = domain::AnnotationId::generate();
        a.image_id = r.id;
        a.class_id = static_cast<domain::ClassId>(k % 8);
        a.geometry = domain::geometry::Box{static_cast<double>(random() % 500), static_cast<double>(random() % 380),
                                           20.0 + static_cast<double>(random() % 100), 30.0};
        annotations.push_back(std::move(a));
      }
      images.push_back(std::move(r));
    }
    kestrova::project_store::project::ProjectFile file;
    file.project_id = domain::ProjectId::generate();
    file.source.format = "yolo_detection";
    file.source.images_path = "images";
    for (std::uint32_t k = 0; k < 8; ++k) file.classes.push_back({k, fmt::format("class {}", k), "#336699"});
    s.state = std::make_shared<state::AppState>(kestrova::project_store::identity::UserIdentity::make_new(),
                                                s.root / "app", nullptr, nullptr,
                                                std::move(*kestrova::desktop::scheduler::WorkScheduler::create()), false);
    *s.state->open_project.lock_recover() = editing::OpenProject::with_review_sets(
        s.root, std::move(file), std::move(images), std::move(annotations),
        kestrova::project_store::review_sets::ReviewSets::empty());
    return s;
  }();
  return s;
}

using kestrova::bench::median;

std::map<std::string, std::vector<double>>& samples() {
  static std::map<std::string, std::vector<double>> all;
  return all;
}

// `count` sha256sum runs (through xargs) over equal parts of the list, side by side.
void sha256sum_in_parts(const std::vector<fs::path>& paths, std::size_t count, const fs::path& dir) {
  std::vector<pid_t> children;
  for (std::size_t part = 0; part < count; ++part) {
    const fs::path list = dir / fmt::format("part{}.list", part);
    {
      std::ofstream out(list, std::ios::binary);
      for (std::size_t i = part; i < paths.size(); i += count) out << paths[i].string() << '\0';
    }
    const std::string list_text = list.string();
    const char* argv[] = {"xargs", "-0", "-a", list_text.c_str(), "sha256sum", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xargs", &actions, nullptr, const_cast<char**>(argv), environ) == 0) children.push_back(pid);
    posix_spawn_file_actions_destroy(&actions);
  }
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
}

void BM_HashingVsSha256sum(benchmark::State& st) {
  auto& s = setup();
  const kestrova::platform::work::Controls controls;
  const std::size_t workers = scan::hash_worker_count(s.paths.size(), scan::available_threads());
  (void)scan::hash_files(s.paths, controls);  // into the page cache
  for (auto _ : st) {
    for (int r = 0; r < rounds(); ++r) {
      auto start = Clock::now();
      auto results = scan::hash_files(s.paths, controls);
      benchmark::DoNotOptimize(results);
      samples()["hash_files"].push_back(kestrova::bench::seconds_since(start));
      start = Clock::now();
      sha256sum_in_parts(s.paths, workers, s.root);
      samples()["sha256sum"].push_back(kestrova::bench::seconds_since(start));
    }
  }
  st.counters["workers"] = static_cast<double>(workers);
}
BENCHMARK(BM_HashingVsSha256sum)->Iterations(1)->Unit(benchmark::kMillisecond);

void scan_once(const char* name) {
  auto& s = setup();
  const auto start = Clock::now();
  auto started = jobs::start(s.app, s.state);
  if (!std::holds_alternative<kestrova::desktop::commands::Json>(started) || s.app->wait() != "completed") std::abort();
  samples()[name].push_back(kestrova::bench::seconds_since(start));
  // The job releases its copy after the completed event; what is timed next must not run beside it.
  while (s.state->validation_jobs.size() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BM_FirstScanThenRescansVsRulesAlone(benchmark::State& st) {
  auto& s = setup();
  for (auto _ : st) {
    scan_once("first scan");
    // The same records and facts the rescan hands the validator.
    auto snapshot = [&] {
      auto open = s.state->open_project.lock_recover();
      const auto start = Clock::now();
      auto taken = validation::take_snapshot(**open);
      samples()["snapshot copy"].push_back(kestrova::bench::seconds_since(start));
      return taken;
    }();
    scan::ScanFacts facts;
    facts.content_hashes = snapshot.cached_hashes;
    for (int r = 0; r < rounds(); ++r) {
      scan_once("rescan");
      const auto start = Clock::now();
      auto findings = kestrova::validator::run_validation_summarised(scan::validation_input(snapshot, facts));
      benchmark::DoNotOptimize(findings);
      samples()["rules alone"].push_back(kestrova::bench::seconds_since(start));
    }
    const auto start = Clock::now();
    if (!validation::generate_report(*s.state, validation::ReportFormat::Html)) std::abort();
    samples()["report html"].push_back(kestrova::bench::seconds_since(start));
  }
}
BENCHMARK(BM_FirstScanThenRescansVsRulesAlone)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!kestrova::bench::run_benchmarks(argc, argv, [] {})) return 1;
  const double hashing = median(samples()["hash_files"]), sums = median(samples()["sha256sum"]);
  if (sums > 0)
    std::printf("hashing %zu files: hash_files %.2f s vs sha256sum %.2f s, ratio %.2f (target <= 1.1)\n", image_count(),
                hashing, sums, hashing / sums);
  const double rescan = median(samples()["rescan"]), rules = median(samples()["rules alone"]);
  if (rules > 0)
    std::printf("rescan of %zu images and %zu annotations: %.2f s vs the rules alone %.2f s, ratio %.2f (target <= 2.0)\n",
                image_count(), image_count() * kPerImage, rescan, rules, rescan / rules);
  std::printf("first scan %.2f s; snapshot copy under the lock %.3f s; reports_generate html %.2f s\n",
              median(samples()["first scan"]), median(samples()["snapshot copy"]), median(samples()["report html"]));
  std::fflush(stdout);
  return 0;
}
