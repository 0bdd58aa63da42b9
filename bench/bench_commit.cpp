// Committing one changed image of a project of 10,000 and of 1,000,000 images (two annotations
// each). The fast path is compared with a bare write of the same generation: what the commit
// adds must follow what changed, not the project's size. The merge path (another device
// committed meanwhile) is compared with a bare read plus write of the corpus.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "commands/workspace_commit.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "kestrova/platform/json.hpp"
#include "state/app_state.hpp"

namespace fs = std::filesystem;
namespace ws = kestrova::project_store::workspace;
namespace domain = kestrova::domain;
namespace state = kestrova::desktop::state;
using kestrova::platform::Ulid;
using kestrova::bench::seconds_since;

namespace {

std::size_t large() { return kestrova::bench::small_run() ? 2'000 : 1'000'000; }
std::size_t small() { return kestrova::bench::small_run() ? 500 : 10'000; }

ws::Corpus make_corpus(std::size_t n) {
  ws::Corpus out;
  out.images.reserve(n);
  out.annotations.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    domain::ImageRecord image;
    image.id = domain::ImageId(Ulid(0x018F000000010000ULL, i));
    image.relative_path = fmt::format("images/train/batch_{:04}/frame_{:07}.jpg", i / 1000, i);
    image.width = 1920;
    image.height = 1080;
    image.revision = 1;
    out.images.push_back(std::move(image));
    for (std::size_t k = 0; k < 2; ++k) {
      domain::Annotation a;
      a.id = domain::AnnotationId(Ulid(0x018F000000020000ULL, i * 2 + k));
      a.image_id = out.images.back().id;
      a.class_id = static_cast<domain::ClassId>(k);
      a.geometry = domain::geometry::Box{static_cast<double>(i % 1700), 200.0 + static_cast<double>(k), 120.0, 64.5};
      a.revision = 1;
      out.annotations.push_back(std::move(a));
    }
  }
  return out;
}

// One dataset folder per size, with its project file and a first generation.
struct Dataset {
  fs::path root;
  ws::Corpus corpus;
  kestrova::project_store::project::ProjectFile file;
};

Dataset& dataset(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Dataset>> made;
  auto& slot = made[n];
  if (!slot) {
    slot = std::make_unique<Dataset>();
    slot->root = kestrova::bench::make_scratch_dir("kestrova-bench-commit");
    slot->corpus = make_corpus(n);
    slot->file.project_id = domain::ProjectId::generate();
    slot->file.source.format = "yolo_detection";
    slot->file.source.images_path = "images";
    (void)kestrova::project_store::project::write_project_file(slot->root, slot->file);
    (void)ws::write_materialized(slot->root, slot->corpus.images, slot->corpus.annotations);
  }
  return *slot;
}

std::shared_ptr<state::AppState> open_state(Dataset& d, const fs::path& app_data) {
  auto scheduler = kestrova::desktop::scheduler::WorkScheduler::create();
  auto s = std::make_shared<state::AppState>(kestrova::project_store::identity::UserIdentity::make_new(), app_data,
                                             nullptr, nullptr, std::move(*scheduler), false);
  auto p = state::OpenProject::with_review_sets(d.root, d.file, d.corpus.images, d.corpus.annotations,
                                                kestrova::project_store::review_sets::ReviewSets::empty());
  p.last_commit_generation = (*ws::read_generation_manifest(d.root))->generation_id;
  *s->open_project.lock_recover() = std::move(p);
  return s;
}

void change_one_image(state::AppState& s, std::size_t i) {
  auto open = s.open_project.lock_recover();
  state::OpenProject& p = **open;
  const domain::ImageId id = p.image_records[i % p.image_records.size()].id;
  p.record(id)->split = domain::DatasetSplit::Validation;
  p.touch_image(id);
}

void BM_CommitOneChange(benchmark::State& state) {
  Dataset& d = dataset(static_cast<std::size_t>(state.range(0)));
  const fs::path app_data = kestrova::bench::make_scratch_dir("kestrova-bench-commit-app");
  auto s = open_state(d, app_data);
  double seconds = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    change_one_image(*s, i++);
    const auto start = std::chrono::steady_clock::now();
    auto done = kestrova::desktop::commands::workspace::commit(*s);
    seconds += seconds_since(start);
    if (!done) state.SkipWithError(done.error().message.c_str());
  }
  kestrova::bench::record_seconds(state, state.range(0) == static_cast<std::int64_t>(large()) ? "commit-large" : "commit-small", seconds);
  fs::remove_all(app_data);
}

void BM_BareWrite(benchmark::State& state) {
  Dataset& d = dataset(static_cast<std::size_t>(state.range(0)));
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto id = ws::write_materialized(d.root, d.corpus.images, d.corpus.annotations);
    ws::prune_generations(d.root);
    seconds += seconds_since(start);
    if (!id) state.SkipWithError(id.error().to_string().c_str());
  }
  kestrova::bench::record_seconds(state, state.range(0) == static_cast<std::int64_t>(large()) ? "write-large" : "write-small", seconds);
}

// Only the changed image's annotation lines, written as a file of their own.
void BM_ChangedLinesAlone(benchmark::State& state) {
  Dataset& d = dataset(static_cast<std::size_t>(state.range(0)));
  std::string lines;
  for (std::size_t k = 0; k < 2; ++k) {
    kestrova::platform::json::append_compact(lines, d.corpus.annotations[k]);
    lines += '\n';
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto written = kestrova::project_store::atomic::write_replacing(d.root / "changed.jsonl", lines,
                                                                    kestrova::project_store::atomic::Durability::durable);
    seconds += seconds_since(start);
    if (!written) state.SkipWithError("write failed");
  }
  kestrova::bench::record_seconds(state, state.range(0) == static_cast<std::int64_t>(large()) ? "lines-large" : "lines-small", seconds);
}

// Another device committed meanwhile: the commit reads the disk corpus and merges.
void BM_CommitMerging(benchmark::State& state) {
  Dataset& d = dataset(static_cast<std::size_t>(state.range(0)));
  const fs::path app_data = kestrova::bench::make_scratch_dir("kestrova-bench-commit-app");
  auto s = open_state(d, app_data);
  double seconds = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    change_one_image(*s, i++);
    s->open_project.lock_recover()->value().last_commit_generation.reset();
    const auto start = std::chrono::steady_clock::now();
    auto done = kestrova::desktop::commands::workspace::commit(*s);
    seconds += seconds_since(start);
    if (!done) state.SkipWithError(done.error().message.c_str());
  }
  kestrova::bench::record_seconds(state, "merge-large", seconds);
  fs::remove_all(app_data);
}

void BM_BareReadWrite(benchmark::State& state) {
  Dataset& d = dataset(static_cast<std::size_t>(state.range(0)));
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto corpus = ws::read_materialized(d.root);
    if (!corpus || !*corpus) {
      state.SkipWithError("read failed");
      break;
    }
    auto id = ws::write_materialized(d.root, (*corpus)->images, (*corpus)->annotations);
    ws::prune_generations(d.root);
    seconds += seconds_since(start);
    if (!id) state.SkipWithError(id.error().to_string().c_str());
  }
  kestrova::bench::record_seconds(state, "readwrite-large", seconds);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(static_cast<std::int64_t>(small()))->Arg(static_cast<std::int64_t>(large()))->Iterations(3);
  b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_CommitOneChange)->Apply(sizes);
BENCHMARK(BM_BareWrite)->Apply(sizes);
BENCHMARK(BM_ChangedLinesAlone)->Apply(sizes);
BENCHMARK(BM_CommitMerging)->Arg(static_cast<std::int64_t>(large()))->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareReadWrite)->Arg(static_cast<std::int64_t>(large()))->Iterations(3)->Unit(benchmark::kMillisecond);

void report(const char* what, const char* measured, const char* baseline) {
  if (const auto c = kestrova::bench::compare(measured, baseline))
    std::printf("%s: %.0f ms vs %.1f ms, ratio %.2f\n", what, c->measured * 1e3, c->baseline * 1e3, c->ratio());
}

}  // namespace

int main(int argc, char** argv) {
  if (!kestrova::bench::run_benchmarks(argc, argv, [] {
        dataset(small());
        dataset(large());
      }))
    return 1;
  const auto n = fmt::format("{}", large());
  report(("commit of one change at " + n + " images vs bare write_materialized").c_str(), "commit-large", "write-large");
  report("commit of one change at the small size vs bare write_materialized", "commit-small", "write-small");
  report(("commit at " + n + " images vs writing the changed lines alone").c_str(), "commit-large", "lines-large");
  report("commit at the small size vs writing the changed lines alone", "commit-small", "lines-small");
  report(("merge-path commit at " + n + " images vs bare read plus write").c_str(), "merge-large", "readwrite-large");
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory: %.0f MB (the open-project lock is held for the whole commit)\n",
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
