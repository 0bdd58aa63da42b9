// Downloading a shared project of 10,000 images of about 50 KB in 10 folders, with their label
// files and a committed generation, into an empty local root: plan, sweep, parallel copy,
// publish, read-back and baseline. Each round also copies the same dataset folder with `cp -r`
// followed by `sync -f` (the download makes every file durable, `cp -r` alone does not), and
// with `cp -r` alone. A second download with everything in place is set against a bare `stat`
// of every file of the copy.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/project_store/mirror_baseline.hpp"
#include "kestrova/project_store/mirror_copy.hpp"
#include "kestrova/project_store/mirror_execute.hpp"
#include "kestrova/project_store/mirror_pull.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/workspace.hpp"

namespace fs = std::filesystem;
namespace mirror = kestrova::project_store::mirror;
namespace ws = kestrova::project_store::workspace;
namespace domain = kestrova::domain;
using kestrova::platform::Ulid;

namespace {

std::size_t image_count() { return kestrova::bench::small_run() ? 200 : 10'000; }
// With 10,000 images this makes 10,000 * 51,200 = 512,000,000 bytes of image data in the shared
// folder, and each round writes it three times: the download and the two `cp -r` copies.
constexpr std::size_t kImageBytes = 50 * 1024;

// The directory is made on the first call and the same path is returned afterwards, so the shared
// folder, every round's copies and the baseline folder lie under one scratch directory.
const fs::path& root() {
  static const fs::path r = kestrova::bench::make_scratch_dir("kestrova-bench-pull");
  return r;
}
fs::path shared() { return root() / "shared"; }

// Aborts on a short write, so that no round can measure a dataset smaller than the report says.
// Parent folders are made here because fopen does not create them.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

// A fixed id, since the shared project file and the baseline rows written by download must name
// the same project.
domain::ProjectId file_project() { return domain::ProjectId(Ulid(0x0190000000000000ULL, 1)); }

// The generator has a fixed seed, so every run copies the same image bytes.
void make_shared() {
  std::mt19937_64 random(7);
  std::string bytes(kImageBytes, '\0');
  kestrova::project_store::project::ProjectFile file;
  file.project_id = file_project();
  file.source.format = "yolo_detection";
  file.source.images_path = "images";
  file.source.labels_path = "labels";
  std::vector<domain::ImageRecord> images;
  for (std::size_t i = 0; i < image_count(); ++i) {
    // The one buffer is refilled for each image, so contents differ between files; the cast keeps
    // the low 8 bits of each random number.
    for (auto& c : bytes) c = static_cast<char>(random());
    domain::ImageRecord r;
    r.id = domain::ImageId(Ulid(0x0190000000010000ULL, i));
    // Image 23 becomes part3/img00023.jpg, and its label below has the same stem,
    // part3/img00023.txt.
    r.relative_path = fmt::format("part{}/img{:05}.jpg", i % 10, i);
    r.width = 640;
    r.height = 480;
    write_file(shared() / "images" / r.relative_path, bytes);
    write_file(shared() / "labels" / fmt::format("part{}/img{:05}.txt", i % 10, i), "0 0.5 0.5 0.25 0.25\n");
    images.push_back(std::move(r));
  }
  if (!kestrova::project_store::project::write_project_file(shared(), file) ||
      !ws::write_materialized(shared(), images, {}))
    std::abort();
}

// The steps run in a fixed order: the plan is made before the sweep and the copy, and the corpus
// is read back only once the copy has succeeded. Any failed step returns false, which ends the
// benchmark with an error.
bool download(const fs::path& local) {
  auto plan = mirror::plan_pull(shared(), local);
  if (!plan) return false;
  std::uint64_t swept = 0;
  mirror::clean_partials::sweep(local, swept);
  if (!mirror::execute_pull(*plan, local, 3, false, {}, {})) return false;
  auto corpus = ws::read_materialized(local);
  // The first test catches a failed read, the second a read that found no corpus.
  if (!corpus || !*corpus) return false;
  std::vector<mirror::BaselineEntry> rows;
  // The baseline takes its revisions from the corpus read back from the local root, not from the
  // plan, so it describes what arrived.
  for (const auto& image : (*corpus)->images) rows.push_back({image.id, image.revision});
  return mirror::write_baseline_rows(root() / "app", file_project(), rows).has_value();
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Each step adds to its own total, and the report is built from those. The time the library shows
// for an iteration covers all five steps and the cleanup, so it is not the time of a download.
void BM_PullRounds(benchmark::State& state) {
  double pull = 0, cp_sync = 0, cp_only = 0, again = 0, stat_all = 0;
  int round = 0;
  for (auto _ : state) {
    const fs::path local = root() / fmt::format("local{}", round);
    const fs::path copied = root() / fmt::format("cp{}", round);
    // The increment sits in the last of the three names, so one round shares a number: local0, cp0
    // and plain0, then local1, cp1 and plain1.
    const fs::path plain = root() / fmt::format("plain{}", round++);
    auto start = std::chrono::steady_clock::now();
    if (!download(local)) return state.SkipWithError("the download failed");
    pull += kestrova::bench::seconds_since(start);

    start = std::chrono::steady_clock::now();
    // The sync lies inside the timed span and runs only if the copy succeeded.
    if (!shell(fmt::format("cp -r '{}' '{}' && sync -f '{}'", shared().string(), copied.string(), copied.string())))
      return state.SkipWithError("cp -r failed");
    cp_sync += kestrova::bench::seconds_since(start);

    start = std::chrono::steady_clock::now();
    if (!shell(fmt::format("cp -r '{}' '{}'", shared().string(), plain.string())))
      return state.SkipWithError("cp -r failed");
    cp_only += kestrova::bench::seconds_since(start);

    // The local root from the first download must still be in place here, so the cleanup waits
    // until the end of the round.
    start = std::chrono::steady_clock::now();
    if (!download(local)) return state.SkipWithError("the second download failed");
    again += kestrova::bench::seconds_since(start);

    start = std::chrono::steady_clock::now();
    std::size_t files = 0;
    // The walk yields directories as well as files, and its own cost is part of the measured time.
    for (const auto& entry : fs::recursive_directory_iterator(local)) {
      struct stat st{};
      files += ::stat(entry.path().c_str(), &st) == 0;
    }
    benchmark::DoNotOptimize(files);
    stat_all += kestrova::bench::seconds_since(start);

    // Removed outside every timed span, which limits the disk space in use to one round's three
    // copies.
    for (const fs::path& p : {local, copied, plain}) kestrova::bench::remove_tree(p);
  }
  // These names are the keys that main passes to compare and must match them exactly.
  kestrova::bench::record_seconds(state, "pull", pull);
  kestrova::bench::record_seconds(state, "cp+sync", cp_sync);
  kestrova::bench::record_seconds(state, "cp", cp_only);
  kestrova::bench::record_seconds(state, "pull again", again);
  kestrova::bench::record_seconds(state, "stat", stat_all);
}
BENCHMARK(BM_PullRounds)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // The generated folder is written back first, so that no round's sync pays for it.
  if (!kestrova::bench::run_benchmarks(argc, argv, [] {
        make_shared();
        if (!shell(fmt::format("sync -f '{}'", root().string()))) std::abort();
      }))
    return 1;
  const auto vs_sync = kestrova::bench::compare("pull", "cp+sync");
  const auto vs_cp = kestrova::bench::compare("pull", "cp");
  // One printf uses both comparisons, so both must be present.
  if (vs_sync && vs_cp)
    std::printf("pull / (cp -r + sync -f) = %.2f (pull %.0f ms, cp -r + sync -f %.0f ms; pull / cp -r alone = %.2f, "
                "cp -r %.0f ms; %zu images)\n",
                vs_sync->ratio(), vs_sync->measured * 1e3, vs_sync->baseline * 1e3, vs_cp->ratio(),
                vs_cp->baseline * 1e3, image_count());
  if (const auto skip = kestrova::bench::compare("pull again", "stat"))
    std::printf("pull with everything in place / stat of every file = %.2f (%.0f ms, %.0f ms)\n", skip->ratio(),
                skip->measured * 1e3, skip->baseline * 1e3);
  return 0;
}
