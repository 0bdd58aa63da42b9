// Reading a COCO detection file from memory: the lenient reader followed by keep_good of both
// lists, against nlohmann::json::parse of the same text. Reports the ratio reader / nlohmann
// (lower is better), the peak memory of each side in a child process of its own, and the time
// to write as many annotations by the export's writing rules.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "kestrova/formats/coco/detection.hpp"
#include "kestrova/formats/coco/export.hpp"

namespace {

namespace coco = kestrova::formats::coco;

// Both counts follow from this one, so the readers' size checks and the loops that build the data
// agree: 1,000 images and 10,000 annotations in a small run, 100,000 and 1,000,000 otherwise.
std::size_t image_count() { return kestrova::bench::small_run() ? 1'000 : 100'000; }
std::size_t annotation_count() { return image_count() * 10; }

// A detection file as real ones come: "info" and "licenses" first, then the three lists.
std::string make_corpus() {
  std::string text;
  // Room for the whole text up front, so that appending does not regrow a string that passes 150
  // MB in a full run. An image entry takes about 92 characters and an annotation at most 149, so
  // both estimates leave some slack.
  text.reserve(annotation_count() * 150 + image_count() * 120);
  text += R"({"info": {"description": "synthetic", "version": "1.0", "year": 2026, "contributor": "bench",)"
          R"( "date_created": "2026/12/15"}, "licenses": [{"url": "http://example.org/license", "id": 1,)"
          R"( "name": "Example License"}], "images": [)";
  for (std::size_t i = 0; i < image_count(); ++i) {
    // Doubled braces come out as literal ones, and the separator goes before every entry but the
    // first, which leaves no trailing comma. Ids start at 1, and image 1 is named
    // 000000000001.jpg.
    fmt::format_to(std::back_inserter(text),
                   R"({}{{"license": 1, "file_name": "{:012}.jpg", "height": 480, "width": 640, "id": {}}})",
                   i ? ", " : "", i + 1, i + 1);
  }
  text += R"(], "annotations": [)";
  for (std::size_t a = 0; a < annotation_count(); ++a) {
    // The boxes stay inside the 640 x 480 image: the right edge reaches at most 599.25 + 28.75 =
    // 628 and the bottom edge 439.5 + 20.125 = 459.625. The fractions are exact in binary, so the
    // numbers print short.
    const double x = static_cast<double>(a % 600) + 0.25;
    const double y = static_cast<double>(a % 440) + 0.5;
    const double w = 12.75 + static_cast<double>(a % 17);
    const double h = 8.125 + static_cast<double>(a % 13);
    // Ten annotations in a row share an image. For a = 25 the image id is 3, the category 26, the
    // annotation id 26, the box [25.25, 25.5, 20.75, 20.125] and the area 417.59375.
    fmt::format_to(std::back_inserter(text),
                   R"({}{{"segmentation": [], "area": {}, "iscrowd": 0, "image_id": {}, "bbox": [{}, {}, {}, {}],)"
                   R"( "category_id": {}, "id": {}}})",
                   a ? ", " : "", w * h, a / 10 + 1, x, y, w, h, a % 80 + 1, a + 1);
  }
  text += R"(], "categories": [)";
  // Ids 1 to 80, the same range that a % 80 + 1 gives the annotations, so no annotation names an
  // absent category.
  for (int c = 1; c <= 80; ++c)
    fmt::format_to(std::back_inserter(text), R"({}{{"supercategory": "thing", "id": {}, "name": "class_{}"}})",
                   c > 1 ? ", " : "", c, c);
  text += "]}";
  return text;
}

// Built on the first call and kept, so that both readers are timed on the same text.
const std::string& corpus() {
  static const std::string text = make_corpus();
  return text;
}

// True only for a complete read: a single diagnostic or a missing entry fails it, so a fast run
// that dropped records cannot pass as a good result. The parsed lists are freed before it returns,
// so that cost falls within the caller's timing.
bool read_with_reader(const std::string& text) {
  auto parsed = coco::detection::parse_coco_detection_file(text);
  if (!parsed) return false;
  std::vector<kestrova::formats::ImportDiagnostic> diagnostics;
  auto images = coco::keep_good(std::move(parsed->images), "instances.json", diagnostics);
  auto annotations = coco::keep_good(std::move(parsed->annotations), "instances.json", diagnostics);
  benchmark::DoNotOptimize(images.data());
  benchmark::DoNotOptimize(annotations.data());
  return diagnostics.empty() && images.size() == image_count() && annotations.size() == annotation_count();
}

bool read_with_nlohmann(const std::string& text) {
  // With exceptions off, a syntax error gives a discarded value instead of a throw. That must be
  // tested before at(), which throws on anything but an object.
  auto j = nlohmann::json::parse(text, nullptr, false);
  benchmark::DoNotOptimize(j);
  return !j.is_discarded() && j.at("annotations").size() == annotation_count();
}

template <class Read>
void time_reading(benchmark::State& state, const char* name, Read read) {
  // Fetched before the clock starts, so building the text is never part of the measured time.
  const std::string& text = corpus();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = read(text);
    seconds += kestrova::bench::seconds_since(start);
    if (!ok) state.SkipWithError("the file was not read whole");
  }
  // main looks the total up again by this name, so the names passed in below must match the ones
  // it compares.
  kestrova::bench::record_seconds(state, name, seconds);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_CocoReader(benchmark::State& state) { time_reading(state, "reader", read_with_reader); }
BENCHMARK(BM_CocoReader)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) { time_reading(state, "nlohmann", read_with_nlohmann); }
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_CocoWrite(benchmark::State& state) {
  // The document is filled once, outside the timed loop, with the same boxes and areas as the text
  // corpus. Category ids run from 0 to 79 here, in the annotations and in the category list alike.
  coco::export_::CocoDetectionFileOut document;
  for (std::size_t i = 0; i < image_count(); ++i)
    document.images.push_back({static_cast<std::uint32_t>(i + 1), fmt::format("train/{:012}.jpg", i + 1), 640, 480});
  for (std::size_t a = 0; a < annotation_count(); ++a) {
    const double w = 12.75 + static_cast<double>(a % 17);
    const double h = 8.125 + static_cast<double>(a % 13);
    document.annotations.push_back({static_cast<std::uint32_t>(a + 1), static_cast<std::uint32_t>(a / 10 + 1),
                                    static_cast<std::uint32_t>(a % 80), {static_cast<double>(a % 600) + 0.25,
                                    static_cast<double>(a % 440) + 0.5, w, h}, w * h, 0});
  }
  for (std::uint32_t c = 0; c < 80; ++c) document.categories.push_back({c, fmt::format("class_{}", c)});
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Only the making of the text in memory is timed: nothing goes to disk, and the string is
    // freed after the clock has been read.
    const std::string text = coco::export_::to_json(document);
    seconds += kestrova::bench::seconds_since(start);
    benchmark::DoNotOptimize(text.data());
  }
  kestrova::bench::record_seconds(state, "write", seconds);
}
BENCHMARK(BM_CocoWrite)->Unit(benchmark::kMillisecond);

// Peak resident memory in KiB of a child that builds the text and reads it one way; 0 on failure.
template <class Read>
long peak_kib(Read read) {
  // The child makes its own text rather than calling corpus(), so each side's peak includes one
  // copy of the file's text as well as what the reader allocates.
  return kestrova::bench::child_peak_kib([&] { return read(make_corpus()); });
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is built in this process, so that each child starts small.
  const long reader_peak = peak_kib(read_with_reader);
  const long nlohmann_peak = peak_kib(read_with_nlohmann);
  if (!kestrova::bench::run_benchmarks(argc, argv, [] { corpus(); })) return 1;
  // Millions of bytes, whereas the peaks printed below are KiB divided by 1024, so their unit is
  // about 5% larger.
  const double mb = static_cast<double>(corpus().size()) / 1e6;
  if (const auto c = kestrova::bench::compare("reader", "nlohmann"))
    std::printf("coco reader + keep_good / nlohmann::json::parse = %.3f (%zu images, %zu annotations, %.1f MB)\n",
                c->ratio(), image_count(), annotation_count(), mb);
  std::printf("peak memory: coco reader %.1f MB, nlohmann %.1f MB, file %.1f MB\n", reader_peak / 1024.0,
              nlohmann_peak / 1024.0, mb);
  const auto& seconds = kestrova::bench::seconds_per_iteration();
  // The entry is absent when the write benchmark did not run, for example under a name filter, and
  // the line is then left out.
  if (const auto w = seconds.find("write"); w != seconds.end())
    std::printf("writing %zu annotations by the export's rules: %.3f s\n", annotation_count(), w->second);
  return 0;
}
