// Opening a project of 1,000,000 images and 1,000,000 boxes whose local index is reused, against
// reading the same committed corpus alone, which the open does by design and so is its floor
// (ratio open / corpus read; lower is better), in rounds that take the two in turn. A bare count
// of the index plus reading project.json is reported beside them.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "commands/project/local_index.hpp"
#include "commands/project/open.hpp"
#include "kestrova/project_store/identity.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/sqlite.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "state/app_state.hpp"

namespace fs = std::filesystem;
namespace domain = kestrova::domain;
namespace store = kestrova::project_store;
namespace project = kestrova::desktop::commands::project;
using kestrova::platform::Ulid;

namespace {

std::size_t image_count() { return kestrova::bench::small_run() ? 1'000 : 1'000'000; }

struct Fixture {
  fs::path root;
  fs::path app_data;
  std::shared_ptr<kestrova::desktop::state::AppState> state;
  domain::ProjectId project_id;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void prepare() {
  Fixture& f = fixture();
  const fs::path scratch = kestrova::bench::make_scratch_dir("kestrova-bench-open");
  f.root = scratch / "dataset";
  f.app_data = scratch / "app";
  std::vector<domain::ImageRecord> images;
  std::vector<domain::Annotation> boxes;
  const std::size_t n = image_count();
  images.reserve(n);
  boxes.reserve(n);
  const domain::UserId user(Ulid(0x0190000000000000ULL, 1));
  for (std::size_t i = 0; i < n; ++i) {
    domain::ImageRecord r;
    r.id = domain::ImageId(Ulid(0x0190000000010000ULL, i));
    r.relative_path = fmt::format("train/batch_{:04}/frame_{:07}.jpg", i / 1000, i);
    r.width = 1920;
    r.height = 1080;
    r.split = i % 10 == 0 ? domain::DatasetSplit::Validation : domain::DatasetSplit::Train;
    images.push_back(std::move(r));
    domain::Annotation a;
    a.id = domain::AnnotationId(Ulid(0x0190000000020000ULL, i));
    a.image_id = images.back().id;
    a.class_id = static_cast<domain::ClassId>(i % 8);
    a.geometry = domain::geometry::Box{static_cast<double>(i % 1700), 100.25, 120.5, 80.0};
    a.created_by = user;
    a.updated_by = user;
    boxes.push_back(std::move(a));
  }
  if (!store::workspace::write_materialized(f.root, images, boxes)) std::abort();
  store::project::ProjectFile file;
  file.project_id = domain::ProjectId(Ulid(0x0190000000030000ULL, 1));
  file.created_by = user;
  file.source = {".", "yolo_detection", "images", "labels", std::nullopt, std::nullopt};
  for (domain::ClassId c = 0; c < 8; ++c) file.classes.push_back({c, fmt::format("class_{}", c), "#808080"});
  file.capabilities = {domain::Capability::Box};
  if (!store::project::write_project_file(f.root, file)) std::abort();
  f.project_id = file.project_id;
  auto scheduler = kestrova::desktop::scheduler::WorkScheduler::create();
  f.state = std::make_shared<kestrova::desktop::state::AppState>(store::identity::UserIdentity::make_new(), f.app_data,
                                                                 nullptr, nullptr, std::move(*scheduler), false);
  // The untimed first open builds the index that the timed ones reuse.
  if (!project::project_open_from(f.root.string(), *f.state, [] { return false; })) std::abort();
}

struct Round {
  double open = 0;
  double corpus = 0;
  double open_cpu = 0;  // processor seconds, every thread
  double corpus_cpu = 0;
};

void settle() {
  if (!kestrova::bench::small_run()) std::this_thread::sleep_for(std::chrono::seconds(3));
}

std::vector<Round>& rounds() {
  static std::vector<Round> kept;
  return kept;
}

// Each round takes the open and the corpus read in turn, each first in every other round. Both
// start with no project open: dropping a previous one is the close's cost, not the open's, and a
// read beside an open project would start with less free memory than the open it is set against.
// Both also start after a pause: on a virtual machine that hands freed memory back to its host,
// a side started at once reuses what the other just let go or not, depending on when the host
// took it back; after the pause each meets memory as an open after a while of other work does.
void BM_OpenBesideCorpusRead(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    Round round;
    const auto open = [&] {
      f.state->open_project.lock_recover()->reset();
      settle();
      const double cpu = kestrova::bench::cpu_seconds();
      const auto start = std::chrono::steady_clock::now();
      auto opened = project::project_open_from(f.root.string(), *f.state, [] { return false; });
      round.open = kestrova::bench::seconds_since(start);
      round.open_cpu = kestrova::bench::cpu_seconds() - cpu;
      return opened && std::holds_alternative<project::outcome::AlreadyOpen>(*opened);
    };
    const auto corpus = [&] {
      f.state->open_project.lock_recover()->reset();
      settle();
      const double cpu = kestrova::bench::cpu_seconds();
      const auto start = std::chrono::steady_clock::now();
      auto read = store::workspace::read_materialized_cached(f.root, project::corpus_cache_dir(f.app_data, f.project_id));
      round.corpus = kestrova::bench::seconds_since(start);
      round.corpus_cpu = kestrova::bench::cpu_seconds() - cpu;
      return read && *read;
    };
    if (!(rounds().size() % 2 == 0 ? open() && corpus() : corpus() && open())) return state.SkipWithError("open failed");
    state.SetIterationTime(round.open);
    rounds().push_back(round);
  }
}

double median_of_three(const auto& run) {
  std::vector<double> s;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    s.push_back(kestrova::bench::seconds_since(start));
  }
  std::sort(s.begin(), s.end());
  return s[1];
}

void BM_CountAndProjectFile(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path index = project::index_path(f.app_data, f.project_id);
  double total = 0;
  for (auto _ : state) {
    const double t = median_of_three([&] {
      auto db = store::index::ProjectIndex::connect(index);
      if (!db) return state.SkipWithError("no index");
      auto stmt = db->prepare("SELECT count(*) FROM images");
      if (!stmt || !stmt->step()) return state.SkipWithError("count failed");
      auto count = stmt->column_u64(0);
      auto file = store::project::open_project(f.root);
      benchmark::DoNotOptimize(count);
      benchmark::DoNotOptimize(file);
    });
    state.SetIterationTime(t);
    total += t;
  }
  kestrova::bench::record_seconds(state, "count", total);
}

BENCHMARK(BM_OpenBesideCorpusRead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kestrova::bench::small_run() ? 1 : 5);
BENCHMARK(BM_CountAndProjectFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

using kestrova::bench::median;

}  // namespace

int main(int argc, char** argv) {
  if (!kestrova::bench::run_benchmarks(argc, argv, prepare)) return 1;
  if (!rounds().empty()) {
    std::vector<double> open, corpus, open_cpu, corpus_cpu;
    std::string each;
    double worst = 0;
    for (const Round& r : rounds()) {
      open.push_back(r.open);
      corpus.push_back(r.corpus);
      open_cpu.push_back(r.open_cpu);
      corpus_cpu.push_back(r.corpus_cpu);
      worst = std::max(worst, r.open / r.corpus);
      each += fmt::format("{}{:.2f} ({:.2f} vs {:.2f} s)", each.empty() ? "" : " / ", r.open / r.corpus, r.open, r.corpus);
    }
    std::printf("bench_open: %zu images: open %.3f s, corpus read %.3f s (medians of %zu rounds): ratio %.2f, rounds %s, "
                "highest %.2f (target <= 1.30 in every round); processor time %.2f s vs %.2f s\n",
                image_count(), median(open), median(corpus), rounds().size(), median(open) / median(corpus),
                each.c_str(), worst, median(open_cpu), median(corpus_cpu));
  }
  if (auto c = kestrova::bench::seconds_per_iteration().find("count"); c != kestrova::bench::seconds_per_iteration().end())
    std::printf("bench_open: count(*) and project.json %.4f s\n", c->second);
  std::error_code ec;
  fs::remove_all(fixture().root.parent_path(), ec);
  return 0;
}
