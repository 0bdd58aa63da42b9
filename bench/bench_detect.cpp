// Layout detection of a YOLO folder of 100,000 images with their label files, against
// `find <folder> -type f | wc -l` of the same folder in the same run (ratio; lower is better).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench_support.hpp"
#include "kestrova/project_store/discovery.hpp"

namespace fs = std::filesystem;
namespace discovery = kestrova::project_store::discovery;

namespace {

std::size_t image_count() { return kestrova::bench::small_run() ? 1'000 : 100'000; }

fs::path& folder() {
  static fs::path f;
  return f;
}

void prepare() {
  folder() = kestrova::bench::make_scratch_dir("kestrova-bench-detect");
  const std::size_t n = image_count();
  std::ofstream(folder() / "data.yaml") << "train: images/train\nval: images/val\nnames: [a, b]\n";
  for (std::size_t i = 0; i < n; ++i) {
    const std::string split = i % 10 == 0 ? "val" : "train";
    const std::string stem = fmt::format("{}/batch_{:03}/img_{:07}", split, i / 1000, i);
    const fs::path image = folder() / "images" / (stem + ".jpg");
    const fs::path label = folder() / "labels" / (stem + ".txt");
    if (i % 1000 <= 1) {  // the first of each batch in both splits
      fs::create_directories(image.parent_path());
      fs::create_directories(label.parent_path());
    }
    std::ofstream(image) << "x";
    std::ofstream(label) << "0 0.5 0.5 0.25 0.25\n";
  }
}

void BM_ScanDirectory(benchmark::State& state) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto candidates = discovery::scan_directory(folder());
    if (candidates.empty() || candidates.front().image_count != image_count()) state.SkipWithError("wrong candidates");
    benchmark::DoNotOptimize(candidates);
  }
  kestrova::bench::record_seconds(state, "scan", kestrova::bench::seconds_since(start));
}

void BM_FindTypeF(benchmark::State& state) {
  const std::string command = fmt::format("find '{}' -type f | wc -l > /dev/null", folder().string());
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
  kestrova::bench::record_seconds(state, "find", kestrova::bench::seconds_since(start));
}

BENCHMARK(BM_ScanDirectory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindTypeF)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!kestrova::bench::run_benchmarks(argc, argv, prepare)) return 1;
  if (auto c = kestrova::bench::compare("scan", "find"))
    std::printf("bench_detect: %zu images: scan %.3f s, find %.3f s: ratio %.2f (target <= 1.50)\n", image_count(),
                c->measured, c->baseline, c->ratio());
  std::error_code ec;
  fs::remove_all(folder(), ec);
  return 0;
}
