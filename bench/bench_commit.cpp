// Committing one changed image of a project of 10,000 and of 1,000,000 images (two annotations
// each). The fast path is compared with a bare write of the same generation: what the commit
// adds must follow what changed, not the project's size. The merge path (another device
// committed meanwhile) is compared with a bare read plus write of the corpus. Each round takes
// the commit and its baseline in turn, each first in every other round, each in a folder of its
// own on the same file system; medians of the rounds are compared. Beside each commit: how long
// a call from the window waits for the open-project lock. Last, the peak memory of a merge-path
// commit in a process that holds only the open project, against a bare read and write in a
// fresh process.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "commands/workspace/commit.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "state/app_state.hpp"

namespace fs = std::filesystem;
namespace ws = kestrova::project_store::workspace;
namespace domain = kestrova::domain;
namespace editing = kestrova::editing;
namespace state = kestrova::desktop::state;
using kestrova::platform::Ulid;
using kestrova::bench::cpu_seconds;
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

// One dataset folder per size, with its project file and a first generation, and a folder of the
// same corpus for the baselines.
struct Dataset {
  fs::path root;
  fs::path bare_root;
  ws::Corpus corpus;
  kestrova::project_store::project::ProjectFile file;
};

Dataset& dataset(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Dataset>> made;
  auto& slot = made[n];
  if (!slot) {
    slot = std::make_unique<Dataset>();
    slot->root = kestrova::bench::make_scratch_dir("kestrova-bench-commit");
    slot->bare_root = slot->root / "bare";
    slot->corpus = make_corpus(n);
    slot->file.project_id = domain::ProjectId::generate();
    slot->file.source.format = "yolo_detection";
    slot->file.source.images_path = "images";
    (void)kestrova::project_store::project::write_project_file(slot->root, slot->file);
    (void)ws::write_materialized(slot->root, slot->corpus.images, slot->corpus.annotations);
    (void)ws::write_materialized(slot->bare_root, slot->corpus.images, slot->corpus.annotations);
  }
  return *slot;
}

std::shared_ptr<state::AppState> make_state(const fs::path& app_data) {
  auto scheduler = kestrova::desktop::scheduler::WorkScheduler::create();
  return std::make_shared<state::AppState>(kestrova::project_store::identity::UserIdentity::make_new(), app_data,
                                           nullptr, nullptr, std::move(*scheduler), false);
}

std::shared_ptr<state::AppState> open_state(Dataset& d, const fs::path& app_data) {
  auto s = make_state(app_data);
  auto p = editing::OpenProject::with_review_sets(d.root, d.file, d.corpus.images, d.corpus.annotations,
                                                kestrova::project_store::review_sets::ReviewSets::empty());
  p.last_commit_generation = (*ws::read_generation_manifest(d.root))->generation_id;
  *s->open_project.lock_recover() = std::move(p);
  return s;
}

void change_one_image(state::AppState& s, std::size_t i) {
  auto open = s.open_project.lock_recover();
  editing::OpenProject& p = **open;
  const domain::ImageId id = p.image_records[i % p.image_records.size()].id;
  p.record(id)->split = domain::DatasetSplit::Validation;
  p.touch_image(id);
}

struct Round {
  double commit = 0;
  double baseline = 0;
  double lock_wait = 0;  // how long a second caller waited for the open-project lock
  double commit_cpu = 0;  // processor seconds of the whole process, every thread
  double baseline_cpu = 0;
};


std::map<std::string, std::vector<Round>>& rounds() {
  static std::map<std::string, std::vector<Round>> kept;
  return kept;
}

std::string label(std::int64_t n) { return n == static_cast<std::int64_t>(large()) ? "large" : "small"; }

// The commit, timed, with a second thread that asks for the open-project lock soon after the
// commit started, as a call from the window would, and notes when it gets it.
bool timed_commit(state::AppState& s, Round& round) {
  std::atomic<bool> started{false};
  std::chrono::steady_clock::time_point start;
  std::thread caller([&] {
    while (!started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto open = s.open_project.lock_recover();
    round.lock_wait = seconds_since(start);
  });
  const double cpu = cpu_seconds();
  start = std::chrono::steady_clock::now();
  started.store(true);
  auto done = kestrova::desktop::commands::workspace::commit(s);
  round.commit = seconds_since(start);
  round.commit_cpu = cpu_seconds() - cpu;
  caller.join();
  return done.has_value();
}

// Each side starts after a pause: on a virtual machine that hands freed memory back to its host,
// a side started at once reuses what the other just let go or not, depending on when the host
// took it back.
void settle() {
  if (!kestrova::bench::small_run()) std::this_thread::sleep_for(std::chrono::seconds(3));
}

// Rounds of the commit and of `bare` (the baseline, in the dataset's bare folder) in turn, each
// first in every other round; `merging` makes every commit take the merge path.
template <class Bare>
void commit_rounds(benchmark::State& state, const std::string& key, bool merging, const Bare& bare) {
  Dataset& d = dataset(static_cast<std::size_t>(state.range(0)));
  const fs::path app_data = kestrova::bench::make_scratch_dir("kestrova-bench-commit-app");
  auto s = open_state(d, app_data);
  auto& kept = rounds()[key + label(state.range(0))];
  for (auto _ : state) {
    Round round;
    change_one_image(*s, kept.size());
    if (merging) s->open_project.lock_recover()->value().last_commit_generation.reset();
    const auto baseline = [&] {
      settle();
      const double cpu = cpu_seconds();
      const auto start = std::chrono::steady_clock::now();
      const bool ok = bare(d);
      round.baseline = seconds_since(start);
      round.baseline_cpu = cpu_seconds() - cpu;
      return ok;
    };
    const auto commit = [&] {
      settle();
      return timed_commit(*s, round);
    };
    const bool ok = kept.size() % 2 == 0 ? commit() && baseline() : baseline() && commit();
    if (!ok) return state.SkipWithError("a read or write failed");
    state.SetIterationTime(round.commit);
    kept.push_back(round);
  }
  fs::remove_all(app_data);
}

void BM_CommitOneChange(benchmark::State& state) {
  commit_rounds(state, "fast-", false, [](Dataset& d) {
    auto id = ws::write_materialized(d.bare_root, d.corpus.images, d.corpus.annotations);
    ws::prune_generations(d.bare_root);
    return id.has_value();
  });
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
  kestrova::bench::record_seconds(state, ("lines-" + label(state.range(0))).c_str(), seconds);
}

// Another device committed meanwhile: the commit reads the disk corpus and merges. Its baseline
// reads the same corpus from its own folder and writes it back there.
void BM_CommitMerging(benchmark::State& state) {
  commit_rounds(state, "merge-", true, [](Dataset& d) {
    auto corpus = ws::read_materialized(d.bare_root);
    if (!corpus || !*corpus) return false;
    auto id = ws::write_materialized(d.bare_root, (*corpus)->images, (*corpus)->annotations);
    ws::prune_generations(d.bare_root);
    return id.has_value();
  });
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(static_cast<std::int64_t>(small()))->Arg(static_cast<std::int64_t>(large()))->Iterations(3);
  b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_CommitOneChange)->Apply(sizes)->UseManualTime();
BENCHMARK(BM_ChangedLinesAlone)->Apply(sizes);
BENCHMARK(BM_CommitMerging)->Arg(static_cast<std::int64_t>(large()))->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

using kestrova::bench::median;

// Medians of the kept rounds of `name`; false when it did not run.
struct Medians {
  Round of;
  std::string each;  // the rounds' ratios
};

std::optional<Medians> medians(const std::string& name) {
  const auto found = rounds().find(name);
  if (found == rounds().end() || found->second.empty()) return std::nullopt;
  std::vector<double> c, b, w, cc, bc;
  Medians out;
  for (const Round& r : found->second) {
    c.push_back(r.commit);
    b.push_back(r.baseline);
    w.push_back(r.lock_wait);
    cc.push_back(r.commit_cpu);
    bc.push_back(r.baseline_cpu);
    out.each += fmt::format("{}{:.2f}", out.each.empty() ? "" : " / ", r.commit / r.baseline);
  }
  out.of = Round{median(c), median(b), median(w), median(cc), median(bc)};
  return out;
}

void report_rounds(const std::string& what, const std::string& name, const char* baseline_name) {
  const auto m = medians(name);
  if (!m) return;
  const Round& r = m->of;
  std::printf("%s: %.0f ms vs %s %.0f ms, ratio %.2f (rounds %s); open-project lock held %.0f ms; processor time "
              "%.2f s vs %.2f s\n",
              what.c_str(), r.commit * 1e3, baseline_name, r.baseline * 1e3, r.commit / r.baseline, m->each.c_str(),
              r.lock_wait * 1e3, r.commit_cpu, r.baseline_cpu);
}

void report_lines(const std::string& what, const std::string& name, const char* lines) {
  const auto m = medians(name);
  const auto& seconds = kestrova::bench::seconds_per_iteration();
  const auto found = seconds.find(lines);
  if (!m || found == seconds.end()) return;
  std::printf("%s: %.0f ms vs %.1f ms, ratio %.0f\n", what.c_str(), m->of.commit * 1e3, found->second * 1e3,
              m->of.commit / found->second);
}

// ---- peak memory, each in a process of its own ------------------------------------------------

long status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return 0;
}

// The peak so far starts again from what is resident now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// "merge": the process holds the open project as an open leaves it, then commits one change
// along the merge path. "bare": a fresh process reads the corpus and writes it back. Prints the
// resident KiB before and the peak KiB during that work.
int peak_child(std::string_view mode, const fs::path& root) {
  if (mode == "merge") {
    auto file = kestrova::project_store::project::open_project(root);
    auto corpus = ws::read_materialized(root);
    if (!file || !*file || !corpus || !*corpus) return 1;
    const fs::path app_data = kestrova::bench::make_scratch_dir("kestrova-bench-commit-app");
    auto s = make_state(app_data);
    auto p = editing::OpenProject::with_review_sets(root, std::move(**file), std::move((*corpus)->images),
                                                  std::move((*corpus)->annotations),
                                                  kestrova::project_store::review_sets::ReviewSets::empty());
    corpus->reset();
    *s->open_project.lock_recover() = std::move(p);
    change_one_image(*s, 1);
    reset_peak();
    const long before = status_kib("VmRSS:");
    if (!kestrova::desktop::commands::workspace::commit(*s)) return 1;
    std::printf("%ld %ld\n", before, status_kib("VmHWM:"));
    return 0;
  }
  reset_peak();
  const long before = status_kib("VmRSS:");
  auto corpus = ws::read_materialized(root);
  if (!corpus || !*corpus) return 1;
  if (!ws::write_materialized(root, (*corpus)->images, (*corpus)->annotations)) return 1;
  ws::prune_generations(root);
  std::printf("%ld %ld\n", before, status_kib("VmHWM:"));
  return 0;
}

// {resident before, peak} in KiB from a child run of `mode`; none when it failed.
std::optional<std::pair<long, long>> peak_of(std::string_view mode, const fs::path& root) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const std::string command = fmt::format("'{}' --peak-child={} '{}'", self.string(), mode, root.string());
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return std::nullopt;
  long before = 0, peak = 0;
  const bool read = std::fscanf(out, "%ld %ld", &before, &peak) == 2;
  if (::pclose(out) != 0 || !read) return std::nullopt;
  return std::pair{before, peak};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]).starts_with("--peak-child="))
    return peak_child(std::string_view(argv[1]).substr(13), argv[2]);
  if (!kestrova::bench::run_benchmarks(argc, argv, [] {
        dataset(small());
        dataset(large());
      }))
    return 1;
  const auto n = fmt::format("{}", large());
  report_rounds("commit of one change at " + n + " images", "fast-large", "bare write_materialized");
  report_rounds("commit of one change at the small size", "fast-small", "bare write_materialized");
  report_lines("commit at " + n + " images vs writing the changed lines alone", "fast-large", "lines-large");
  report_lines("commit at the small size vs writing the changed lines alone", "fast-small", "lines-small");
  report_rounds("merge-path commit at " + n + " images", "merge-large", "bare read plus write");
  const Dataset& d = dataset(large());
  const auto merge = peak_of("merge", d.root);
  const auto bare = peak_of("bare", d.bare_root);
  if (merge && bare)
    std::printf("peak memory: merge-path commit %.0f MB (of which the open project before it %.0f MB), bare read "
                "plus write %.0f MB in a fresh process\n",
                static_cast<double>(merge->second) / 1024.0, static_cast<double>(merge->first) / 1024.0,
                static_cast<double>(bare->second) / 1024.0);
  return 0;
}
