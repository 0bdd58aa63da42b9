// Committing and reading back a workspace generation of 1,000,000 image records and 2,000,000
// annotations. The read (digest check, UTF-8 check and parse of both files) is reported against
// `sha256sum` of the same two files in the same run: the ratio is how much the read costs
// beyond merely hashing the bytes once (lower is better).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "bench_support.hpp"
#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/project_store/workspace.hpp"

namespace fs = std::filesystem;
namespace ws = kestrova::project_store::workspace;
namespace domain = kestrova::domain;
using kestrova::platform::Ulid;

namespace {

// A small run shrinks the corpus to 2,000 images and so 4,000 annotations; the code that builds
// and checks it is the same.
std::size_t image_count() { return kestrova::bench::small_run() ? 2'000 : 1'000'000; }
constexpr std::size_t kAnnotationsPerImage = 2;

// Mostly boxes, with a polygon on every tenth image, as a detection dataset with some masks
// turned into outlines would hold.
const ws::Corpus& corpus() {
  // A function-local static, so the records are built on the first call and every later call
  // returns the same object. Every value comes from the index i, which makes the corpus identical
  // from run to run.
  static const ws::Corpus c = [] {
    ws::Corpus out;
    const std::size_t n = image_count();
    out.images.reserve(n);
    out.annotations.reserve(n * kAnnotationsPerImage);
    const domain::UserId user(Ulid(0x018F000000000000ULL, 1));
    for (std::size_t i = 0; i < n; ++i) {
      domain::ImageRecord image;
      image.id = domain::ImageId(Ulid(0x018F000000010000ULL, i));
      // Images are grouped a thousand to a folder: i = 12345 gives batch_0012/frame_0012345.jpg.
      image.relative_path = fmt::format("images/train/batch_{:04}/frame_{:07}.jpg", i / 1000, i);
      image.width = 1920;
      image.height = 1080;
      // The product wraps modulo 2^64, and since the multiplier is odd, different i still give
      // different values. The result fills at most 16 hex digits; the rest of the 64 are leading
      // zeros.
      image.content_hash = fmt::format("{:064x}", i * 0x9E3779B97F4A7C15ULL);
      image.split = i % 10 == 0 ? domain::DatasetSplit::Validation : domain::DatasetSplit::Train;
      image.workflow_status = i % 7 == 0 ? domain::WorkflowStatus::InReview : domain::WorkflowStatus::Unreviewed;
      if (i % 13 == 0) image.qc_tags.push_back(domain::QcTag::Kind::Blurry);
      image.revision = i % 4;
      out.images.push_back(std::move(image));
      for (std::size_t k = 0; k < kAnnotationsPerImage; ++k) {
        domain::Annotation a;
        // Numbering by i * 2 + k keeps ids unique over the whole corpus: image 3 owns 6 and 7.
        a.id = domain::AnnotationId(Ulid(0x018F000000020000ULL, i * kAnnotationsPerImage + k));
        // The image was moved into the list above, so its id is read from there and not from the
        // local.
        a.image_id = out.images.back().id;
        a.class_id = static_cast<domain::ClassId>((i + k) % 12);
        // x runs from 0.5 to 1699.5, so the polygon's rightmost point, x + 80.5, is at most 1780
        // and stays within the 1920-pixel width.
        const double x = static_cast<double>(i % 1700) + 0.5;
        // Only the first annotation of such an image is a polygon, so one annotation in twenty is:
        // 100,000 of the 2,000,000.
        if (i % 10 == 0 && k == 0) {
          domain::geometry::Polygon polygon;
          polygon.rings.push_back({{x, 100.25}, {x + 80.5, 110.0}, {x + 60.0, 190.75}, {x + 5.0, 170.5}});
          a.geometry = std::move(polygon);
        } else {
          a.geometry = domain::geometry::Box{x, 200.125 + static_cast<double>(k), 120.0, 64.5};
        }
        a.source_format = domain::SourceFormat::YoloDetection;
        a.created_by = user;
        a.updated_by = user;
        a.revision = 1;
        out.annotations.push_back(std::move(a));
      }
    }
    return out;
  }();
  return c;
}

const fs::path& root() {
  static const fs::path r = kestrova::bench::make_scratch_dir("kestrova-bench-workspace");
  return r;
}

// Size of the two generation files together, set by the write benchmark and used by every
// throughput figure and by the summary in main. The write therefore has to run before the others,
// which also need the files it leaves under root().
std::uintmax_t g_bytes = 0;
using kestrova::bench::seconds_since;

// Takes the seconds summed over all iterations. Each iteration handles both files once, so the
// bytes processed are iterations times g_bytes.
void record(benchmark::State& state, const char* name, double seconds) {
  kestrova::bench::record_seconds(state, name, seconds);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(g_bytes));
}

// Finds the current images and annotations files through the manifest, whose paths are relative to
// the workspace folder. A failed read and an absent manifest both give an empty list.
std::vector<fs::path> generation_files() {
  auto manifest = ws::read_generation_manifest(root());
  if (!manifest || !*manifest) return {};
  const fs::path folder = ws::workspace_folder(root());
  return {folder / (*manifest)->images.path, folder / (*manifest)->annotations.path};
}

void BM_WriteGeneration(benchmark::State& state) {
  const ws::Corpus& c = corpus();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto id = ws::write_materialized(root(), c.images, c.annotations);
    if (!id) state.SkipWithError(id.error().to_string().c_str());
    // Pruning sits inside the timed span, so the write figure covers it as well.
    ws::prune_generations(root());
    seconds += seconds_since(start);
  }
  g_bytes = 0;
  // Sizes are taken after the clock has stopped, from the files as they lie on disk.
  for (const auto& f : generation_files()) g_bytes += fs::file_size(f);
  record(state, "write", seconds);
}
// Fixed at a single write; otherwise the library would repeat it until it had run long enough.
BENCHMARK(BM_WriteGeneration)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ReadGeneration(benchmark::State& state) {
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto read = ws::read_materialized(root());
    // The clock stops here, so the checks below and the freeing of the records at the end of each
    // pass are not part of the recorded seconds.
    seconds += seconds_since(start);
    // Two cases end the run: an error, reported with its own text, and a successful read that
    // found nothing. The break is needed because the lines below dereference the result.
    if (!read || !*read) {
      state.SkipWithError(read ? "no corpus" : read.error().to_string().c_str());
      break;
    }
    // Compares the counts only, as a cheap sign that the whole corpus came back; the contents are
    // not compared.
    if ((*read)->images.size() != corpus().images.size() ||
        (*read)->annotations.size() != corpus().annotations.size())
      state.SkipWithError("the corpus read back differs in size");
    benchmark::DoNotOptimize(read);
  }
  state.counters["images"] = static_cast<double>(corpus().images.size());
  state.counters["annotations"] = static_cast<double>(corpus().annotations.size());
  record(state, "read", seconds);
}
BENCHMARK(BM_ReadGeneration)->Unit(benchmark::kMillisecond);

// The baseline: the system's own tool hashing the same two files once.
void BM_Sha256sumBaseline(benchmark::State& state) {
  std::string command = "sha256sum";
  // The command is put together before the clock starts, and the quotes keep a path with spaces as
  // one argument.
  for (const auto& f : generation_files()) command += " '" + f.string() + "'";
  command += " > /dev/null";
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
    seconds += seconds_since(start);
  }
  record(state, "sha256sum", seconds);
}
BENCHMARK(BM_Sha256sumBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!kestrova::bench::run_benchmarks(argc, argv, [] { corpus(); })) return 1;  // corpus built once
  // The two names must match those passed to record(); the line is printed only when compare()
  // returns a result.
  if (const auto c = kestrova::bench::compare("read", "sha256sum"))
    std::printf("workspace read / sha256sum = %.2f (read %.0f ms, sha256sum %.0f ms; %zu images, %zu annotations, %.1f MB)\n",
                c->ratio(), c->measured * 1e3, c->baseline * 1e3, corpus().images.size(), corpus().annotations.size(),
                static_cast<double>(g_bytes) / 1e6);
  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing, so it does not change the exit
  // code.
  fs::remove_all(root(), ec);
  return 0;
}
