// Layout detection of a YOLO folder of 100,000 images with their label files, against
// `find <folder> -type f | wc -l` of the same folder in the same run (ratio; lower is better).

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// Rounds of the scan and of `find` taken in turn, each first in every other round, after the
// fixture is made durable: the side that ran first would otherwise share the disk with the
// write-back of 200,000 new files.
struct Round {
  double scan = 0, find = 0;
};
std::vector<Round>& rounds() {
  static std::vector<Round> kept;
  return kept;
}

void BM_ScanAndFind(benchmark::State& state) {
  ::sync();
  const std::string command = fmt::format("find '{}' -type f | wc -l > /dev/null", folder().string());
  for (auto _ : state) {
    Round round;
    const auto scan = [&] {
      const auto start = std::chrono::steady_clock::now();
      auto candidates = discovery::scan_directory(folder());
      round.scan = kestrova::bench::seconds_since(start);
      return !candidates.empty() && candidates.front().image_count == image_count();
    };
    const auto find = [&] {
      const auto start = std::chrono::steady_clock::now();
      const bool ok = std::system(command.c_str()) == 0;
      round.find = kestrova::bench::seconds_since(start);
      return ok;
    };
    const bool ok = rounds().size() % 2 == 0 ? scan() && find() : find() && scan();
    if (!ok) return state.SkipWithError("the scan or find failed");
    state.SetIterationTime(round.scan);
    rounds().push_back(round);
  }
}
BENCHMARK(BM_ScanAndFind)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kestrova::bench::rounds_of(7));

}  // namespace

int main(int argc, char** argv) {
  if (!kestrova::bench::run_benchmarks(argc, argv, prepare)) return 1;
  if (!rounds().empty()) {
    std::vector<double> scan, find;
    std::string each;
    for (const Round& r : rounds()) {
      scan.push_back(r.scan);
      find.push_back(r.find);
      each += fmt::format("{}{:.3f} / {:.3f}", each.empty() ? "" : ", ", r.scan, r.find);
    }
    const double s = kestrova::bench::median(scan), f = kestrova::bench::median(find);
    std::printf("bench_detect: %zu images: scan %.3f s, find %.3f s (medians of %zu rounds): ratio %.2f (target <= 1.50); "
                "rounds %s s\n",
                image_count(), s, f, rounds().size(), f > 0 ? s / f : 0.0, each.c_str());
  }
  std::error_code ec;
  fs::remove_all(folder(), ec);
  return 0;
}
