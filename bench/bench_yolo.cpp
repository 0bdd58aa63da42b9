// Reading YOLO label files as the import reads them (whole file, UTF-8 check, lines cut at line
// feeds, blank lines skipped, every line through its dialect's parser against 80 classes),
// against a baseline over the same files that only cuts the bytes into lines and fields and
// converts every field with std::from_chars. `wc -l` over the same files is the I/O floor.
// Detection: 10 lines a file; segmentation: 20 points a line; pose: 17 keypoints a line.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "kestrova/formats/yolo/detection.hpp"
#include "kestrova/formats/yolo/file_bytes.hpp"
#include "kestrova/formats/yolo/pose.hpp"
#include "kestrova/formats/yolo/segmentation.hpp"
#include "kestrova/platform/utf8.hpp"

namespace {

namespace fs = std::filesystem;
namespace yolo = kestrova::formats::yolo;

// With 100,000 detection files this makes 1,000,000 lines; segmentation and pose have 100,000 each
// in a full run.
constexpr std::size_t kLinesPerFile = 10;
constexpr std::uint32_t kKeypoints = 17;

struct Corpus {
  fs::path root;
  std::vector<fs::path> detection, segmentation, pose;
  yolo::line_rules::ClassSet classes;
};

std::size_t files_of(std::string_view kind) {
  const bool small = kestrova::bench::small_run();
  if (kind == "detection") return small ? 1'000 : 100'000;
  return small ? 200 : 10'000;
}

// Steps the seed with arithmetic that wraps modulo 2^64, then keeps its top 53 bits and divides by
// 2^53. The result is at least 0 and always below 1, and 53 bits fit a double exactly. The seed is
// changed in place, so the order of calls decides the values.
double frac(std::uint64_t& seed) {
  seed = seed * 6364136223846793005ull + 1442695040888963407ull;
  return static_cast<double>(seed >> 11) / 9007199254740992.0;
}

// Writes the files of one kind and returns their paths in order. The seed is a copy, so each kind
// has its own sequence and the same seed gives the same text in every run.
std::vector<fs::path> write_files(const fs::path& dir, std::string_view kind, std::uint64_t seed) {
  fs::create_directories(dir);
  std::vector<fs::path> out;
  std::string text;
  for (std::size_t f = 0; f < files_of(kind); ++f) {
    text.clear();
    for (std::size_t l = 0; l < kLinesPerFile; ++l) {
      // Truncation gives a class from 0 to 79, which is exactly the set corpus() fills in.
      text += fmt::to_string(static_cast<std::uint32_t>(frac(seed) * 80));
      // Numbers after the class: 4 for a box, 40 for 20 points of x and y, and 4 + 3 * 17 = 55 for
      // a box with 17 keypoints.
      const std::size_t numbers = kind == "detection" ? 4 : kind == "segmentation" ? 40 : 4 + 3 * kKeypoints;
      for (std::size_t k = 0; k < numbers; ++k) {
        // Keypoints start at k = 4 in groups of three, and the third of each group is its
        // visibility: k = 6, 9, and so on up to 54. These get a constant and do not advance the
        // seed. The four pose box values before them stay between 0.2 and 0.3, so a box given by
        // centre and size lies inside the image: 0.2 - 0.15 = 0.05 at the least.
        const bool visibility = kind == "pose" && k >= 4 && (k - 4) % 3 == 2;
        if (visibility)
          text += " 2";
        else
          text += fmt::format(" {:.6f}", kind == "pose" && k < 4 ? 0.2 + 0.1 * frac(seed) : frac(seed));
      }
      text += "\n";
    }
    out.push_back(dir / fmt::format("{:06}.txt", f));
    std::FILE* file = std::fopen(out.back().c_str(), "wb");
    // Without the complete set of files the timings would mean nothing, so the process ends here.
    if (!file) std::abort();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
  return out;
}

Corpus& corpus() {
  // Built on the first call, which main makes through run_benchmarks, and shared by all benchmarks
  // afterwards. The three seeds differ so that the kinds do not repeat each other's numbers.
  static Corpus c = [] {
    Corpus c;
    c.root = kestrova::bench::make_scratch_dir("kestrova-bench-yolo");
    c.detection = write_files(c.root / "detection", "detection", 1);
    c.segmentation = write_files(c.root / "segmentation", "segmentation", 2);
    c.pose = write_files(c.root / "pose", "pose", 3);
    for (std::uint32_t id = 0; id < 80; ++id) c.classes.insert(id);
    return c;
  }();
  return c;
}

// The import's way: every non-blank line through the dialect's parser.
template <class Parse>
std::size_t read_as_import(const std::vector<fs::path>& files, Parse parse) {
  // Counts the lines the parser accepted; parse returns 1 or 0 for each. A file that cannot be
  // read or is not valid UTF-8 adds nothing and the loop goes on.
  std::size_t parsed = 0;
  for (const fs::path& path : files) {
    auto text = yolo::file_bytes::read_all(path);
    if (!text || !kestrova::platform::utf8::is_valid(*text)) continue;
    yolo::line_rules::for_each_label_line(*text, [&](std::uint64_t, std::string_view line) { parsed += parse(line); });
  }
  return parsed;
}

// Lines and ASCII fields only, every field through from_chars.
std::size_t read_baseline(const std::vector<fs::path>& files) {
  std::size_t fields = 0;
  double sink = 0;
  for (const fs::path& path : files) {
    auto text = yolo::file_bytes::read_all(path);
    if (!text) continue;
    // A view into text, which has to stay alive until the last line has been cut.
    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t lf = rest.find('\n');
      // With no line feed left, find returns npos and substr takes all that remains, so an
      // unterminated last line is still read; the next statement then empties rest and ends the
      // loop.
      std::string_view line = rest.substr(0, lf);
      rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
      std::size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        // Only separators were left on the line. For "3 0.5\r" the two fields are counted, the
        // carriage return is skipped and the loop stops here without counting an empty field.
        if (i == start) break;
        double v = 0;
        std::from_chars(line.data() + start, line.data() + i, v);
        // The sum has no meaning of its own; passed to DoNotOptimize below, it keeps the compiler
        // from dropping the conversions.
        sink += v;
        ++fields;
      }
    }
  }
  benchmark::DoNotOptimize(sink);
  return fields;
}

// Measures the whole loop with one pair of clock readings, so the seconds cover all iterations.
// body must return a value, which DoNotOptimize keeps alive so that the work is really done.
template <class F>
void timed(benchmark::State& state, const char* name, F body) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(body());
  kestrova::bench::record_seconds(state, name, kestrova::bench::seconds_since(start));
}

void BM_Baseline_Detection(benchmark::State& state) {
  timed(state, "baseline detection", [] { return read_baseline(corpus().detection); });
}
void BM_ImportRead_Detection(benchmark::State& state) {
  timed(state, "detection", [] {
    return read_as_import(corpus().detection, [](std::string_view line) {
      return yolo::detection::parse_detection_line(line, corpus().classes).has_value() ? 1 : 0;
    });
  });
}
void BM_WcL_Detection(benchmark::State& state) {
  // The doubled braces come out of fmt as the {} that find expects. The closing + hands many paths
  // to each wc process, so the time includes the directory walk and few process starts.
  const std::string command =
      fmt::format("find '{}' -name '*.txt' -exec wc -l {{}} + > /dev/null", (corpus().root / "detection").string());
  timed(state, "wc -l detection", [&] { return std::system(command.c_str()); });
}
void BM_Baseline_Segmentation(benchmark::State& state) {
  timed(state, "baseline segmentation", [] { return read_baseline(corpus().segmentation); });
}
void BM_ImportRead_Segmentation(benchmark::State& state) {
  timed(state, "segmentation", [] {
    return read_as_import(corpus().segmentation, [](std::string_view line) {
      return yolo::segmentation::parse_segmentation_line(line, corpus().classes).has_value() ? 1 : 0;
    });
  });
}
void BM_Baseline_Pose(benchmark::State& state) {
  timed(state, "baseline pose", [] { return read_baseline(corpus().pose); });
}
void BM_ImportRead_Pose(benchmark::State& state) {
  timed(state, "pose", [] {
    return read_as_import(corpus().pose, [](std::string_view line) {
      // kKeypoints also sets how many keypoints write_files puts on a line, so the count asked for
      // here fits the files.
      return yolo::pose::parse_pose_line(line, corpus().classes, kKeypoints, 640, 480).has_value() ? 1 : 0;
    });
  });
}

BENCHMARK(BM_Baseline_Detection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportRead_Detection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WcL_Detection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_Segmentation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportRead_Segmentation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_Pose)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportRead_Pose)->Unit(benchmark::kMillisecond);

// Prints measured over baseline, with the times turned from seconds into milliseconds. Both names
// must be the ones given to timed(); with no result from compare() nothing is printed.
void report(const char* measured, const char* baseline, const char* what) {
  if (const auto c = kestrova::bench::compare(measured, baseline))
    std::printf("yolo %s = %.3f (%.1f ms / %.1f ms)\n", what, c->ratio(), c->measured * 1e3, c->baseline * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  if (!kestrova::bench::run_benchmarks(argc, argv, [] { corpus(); })) return 1;
  // The target is only part of the printed label: a higher ratio does not change the exit code.
  report("detection", "baseline detection", "detection: import read / baseline (target <= 1.5)");
  report("wc -l detection", "baseline detection", "detection files: wc -l / baseline");
  report("segmentation", "baseline segmentation", "segmentation, 20 points a line: import read / baseline");
  report("pose", "baseline pose", "pose, 17 keypoints a line: import read / baseline");
  std::error_code ec;
  fs::remove_all(corpus().root, ec);
  return 0;
}
