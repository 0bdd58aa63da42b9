// Importing a YOLO detection dataset of 100,000 small JPEGs (1 to 8 label lines each, 80 named
// classes) through the import engine, with the project job's throttled progress. The baseline
// in the same run opens every image file, reads up to its first 64 KiB and closes it, on one
// thread: the ratio import / baseline says how much of the raw header-read rate the import keeps
// (target at most 2.0). Both run after one untimed pass that warms the page cache, five times in
// turn, and each figure is the median of its five.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "bench_support.hpp"
#include "bench_files.hpp"
#include "kestrova/formats/import/dispatch.hpp"
#include "jobs/throttle.hpp"

namespace fs = std::filesystem;
namespace idp = kestrova::desktop::jobs;

namespace {

using kestrova::bench::encode_jpeg;
using kestrova::bench::write_file;

std::size_t image_count() { return kestrova::bench::small_run() ? 1'000 : 100'000; }

const fs::path& root() {
  static const fs::path r = kestrova::bench::make_scratch_dir("kestrova-bench-import");
  return r;
}

std::vector<fs::path> g_images;

void generate() {
  const std::array<std::string, 4> jpegs = {encode_jpeg(64, 48, 1), encode_jpeg(96, 64, 2), encode_jpeg(128, 96, 3),
                                            encode_jpeg(80, 80, 4)};
  std::string yaml = "train: images/train\nval: images/val\nnames:\n";
  for (int c = 0; c < 80; ++c) yaml += fmt::format("  {}: class {}\n", c, c);
  write_file(root() / "data.yaml", yaml);
  for (const char* split : {"train", "val"}) {
    fs::create_directories(root() / "images" / split);
    fs::create_directories(root() / "labels" / split);
  }
  std::mt19937 rng(7);
  const std::size_t n = image_count();
  g_images.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const char* split = i % 10 == 9 ? "val" : "train";
    const std::string stem = fmt::format("img_{:06}", i);
    const fs::path image = root() / "images" / split / (stem + ".jpg");
    write_file(image, jpegs[i % jpegs.size()]);
    g_images.push_back(image);
    std::string labels;
    const int lines = 1 + static_cast<int>(rng() % 8);
    for (int l = 0; l < lines; ++l)
      labels += fmt::format("{} {:.6f} {:.6f} {:.6f} {:.6f}\n", rng() % 80, 0.2 + (rng() % 600) / 1000.0,
                            0.2 + (rng() % 600) / 1000.0, 0.05 + (rng() % 100) / 1000.0, 0.05 + (rng() % 100) / 1000.0);
    write_file(root() / "labels" / split / (stem + ".txt"), labels);
  }
}

// Opens, reads up to 64 KiB and closes every image file, on this thread; the bytes read.
std::uint64_t read_headers(const std::vector<fs::path>& files) {
  static thread_local std::vector<char> buffer(64 * 1024);
  std::uint64_t total = 0;
  for (const auto& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    if (got < 0) std::abort();
    total += static_cast<std::uint64_t>(got);
  }
  return total;
}

void warm() {
  // Written-back before timing: the kernel writing 200,000 new files behind the runs would
  // take its time out of whichever of them it overlaps.
  ::sync();
  read_headers(g_images);
  std::vector<fs::path> labels;
  for (const auto& entry : fs::recursive_directory_iterator(root() / "labels"))
    if (entry.is_regular_file()) labels.push_back(entry.path());
  read_headers(labels);
}

const kestrova::domain::ProjectSource kSource{".", "yolo_detection", "images", "labels", std::nullopt, "data.yaml"};

// One import, timed; empty when it went wrong (the benchmark is then skipped with the reason).
std::optional<double> timed_import(benchmark::State& state, std::uint64_t& reports, std::uint64_t& last_processed,
                                   std::uint64_t& last_total) {
  static const auto creator = kestrova::domain::UserId::generate();
  reports = 0;
  kestrova::platform::work::Controls controls;
  controls.on_progress = idp::throttled_progress([&](const kestrova::platform::work::Progress& p) {
    ++reports;
    last_processed = p.done;
    last_total = p.total;
  });
  controls.is_cancelled = [] { return false; };
  const auto start = std::chrono::steady_clock::now();
  auto result = kestrova::formats::import::import_with_progress(root(), kSource, creator, controls);
  const double took = kestrova::bench::seconds_since(start);
  if (!result || result->images.size() != image_count() || !result->diagnostics.empty()) {
    state.SkipWithError(result ? "the import lost images or made remarks" : result.error().message.c_str());
    return std::nullopt;
  }
  const auto allowed = static_cast<std::uint64_t>(took / 0.1) + 2;
  if (reports > allowed || last_processed != last_total) {
    state.SkipWithError("progress was not throttled");
    return std::nullopt;
  }
  benchmark::DoNotOptimize(result);
  return took;
}

using kestrova::bench::median;

// Rounds of the baseline and the import taken in turn, each figure the median of its rounds: a
// shared machine's slow spell then weighs on both sides, and on one round only.
void BM_ImportAgainstHeaderReads(benchmark::State& state) {
  constexpr int kRounds = 5;
  std::vector<double> imports, baselines;
  std::uint64_t reports = 0, last_processed = 0, last_total = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(read_headers(g_images));
      baselines.push_back(kestrova::bench::seconds_since(start));
      const auto took = timed_import(state, reports, last_processed, last_total);
      if (!took) return;
      imports.push_back(*took);
      std::printf("round %d: header reads %.0f ms, import %.0f ms\n", round + 1, baselines.back() * 1e3, *took * 1e3);
    }
  }
  state.counters["images_per_s"] = static_cast<double>(image_count()) / median(imports);
  state.counters["progress_reports"] = static_cast<double>(reports);
  kestrova::bench::record_seconds(state, "import", median(imports));
  kestrova::bench::record_seconds(state, "baseline", median(baselines));
  std::printf("progress reports: %llu, the last at %llu / %llu\n", static_cast<unsigned long long>(reports),
              static_cast<unsigned long long>(last_processed), static_cast<unsigned long long>(last_total));
}
BENCHMARK(BM_ImportAgainstHeaderReads)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const bool ran = kestrova::bench::run_benchmarks(argc, argv, [] {
    generate();
    warm();
  });
  if (ran) {
    if (const auto c = kestrova::bench::compare("import", "baseline"))
      std::printf("bench_import ratio %.2f (import %.0f ms, %.0f images/s; header reads %.0f ms; %zu images)\n",
                  c->ratio(), c->measured * 1e3, static_cast<double>(image_count()) / c->measured, c->baseline * 1e3,
                  image_count());
  }
  std::error_code ec;
  fs::remove_all(root(), ec);
  return ran ? 0 : 1;
}
