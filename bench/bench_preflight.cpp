// The preflight of a shared folder holding 1,000,000 images (a committed generation, with the 24
// sampled image files present), against a bare read of the same folder's corpus, in turn in the
// same rounds: the size sample, the rename probe and the share-call deadline must cost nothing
// next to the one corpus read (lower is better; the target is at most 1.2). Also how long the
// probe of a share that stopped answering takes against its deadline, on the test share.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "kestrova/platform/ulid.hpp"
#include "kestrova/project_store/mirror_preflight.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/reachability.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "kestrova/testing/test_share.hpp"

namespace fs = std::filesystem;
namespace store = kestrova::project_store;
namespace domain = kestrova::domain;
using kestrova::platform::Ulid;

namespace {

std::size_t image_count() { return kestrova::bench::small_run() ? 2'000 : 1'000'000; }
constexpr auto kDeadline = std::chrono::milliseconds(1500);

const fs::path& share() {
  static const fs::path r = kestrova::bench::make_scratch_dir("kestrova-bench-preflight");
  return r;
}
const fs::path& app_data() {
  static const fs::path r = kestrova::bench::make_scratch_dir("kestrova-bench-preflight-app");
  return r;
}

void make_share() {
  store::project::ProjectFile p;
  p.project_id = domain::ProjectId(Ulid(0x018F000000000000ULL, 7));
  p.created_at = kestrova::platform::time::now();
  p.source.root = share().string();
  p.source.format = "yolo_detection";
  p.source.images_path = "images";
  p.created_by = domain::UserId(Ulid(0x018F000000000000ULL, 1));
  if (!store::project::write_project_file(share(), p)) std::abort();
  const std::size_t n = image_count();
  std::vector<domain::ImageRecord> images(n);
  std::vector<domain::Annotation> annotations(n);
  for (std::size_t i = 0; i < n; ++i) {
    images[i].id = domain::ImageId(Ulid(0x018F000000010000ULL, i));
    images[i].relative_path = fmt::format("train/batch_{:04}/frame_{:07}.jpg", i / 1000, i);
    images[i].width = 1920;
    images[i].height = 1080;
    images[i].revision = i % 4;
    annotations[i].id = domain::AnnotationId(Ulid(0x018F000000020000ULL, i));
    annotations[i].image_id = images[i].id;
    annotations[i].geometry = domain::geometry::Box{10.5, 20.25, 120.0, 64.5};
    annotations[i].created_by = p.created_by;
    annotations[i].updated_by = p.created_by;
  }
  if (!store::workspace::write_materialized(share(), images, annotations)) std::abort();
  const std::size_t step = (n + store::mirror::kEstimateSamples - 1) / store::mirror::kEstimateSamples;
  for (std::size_t i = 0; i < n; i += step) {
    const fs::path file = share() / "images" / images[i].relative_path;
    fs::create_directories(file.parent_path());
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) std::abort();
    std::fputs(std::string(250'000, 'x').c_str(), f);
    std::fclose(f);
  }
}

using kestrova::bench::record_seconds;
using kestrova::bench::seconds_since;

// Rounds of both, taken in turn, so that the page cache and the machine's load treat them alike.
void BM_PreflightAgainstCorpusRead(benchmark::State& state) {
  double preflight = 0, read = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto corpus = store::workspace::read_materialized(share());
    read += seconds_since(start);
    if (!corpus || !*corpus) state.SkipWithError("the corpus could not be read");
    benchmark::DoNotOptimize(corpus);
    start = std::chrono::steady_clock::now();
    auto answer = store::mirror::preflight(app_data(), share(), kDeadline);
    preflight += seconds_since(start);
    if (answer.state != store::mirror::RemoteState::Ready || answer.image_count != image_count())
      state.SkipWithError("the preflight did not answer ready");
    benchmark::DoNotOptimize(answer);
  }
  record_seconds(state, "preflight", preflight);
  record_seconds(state, "read", read);
  state.counters["images"] = static_cast<double>(image_count());
}
BENCHMARK(BM_PreflightAgainstCorpusRead)->Unit(benchmark::kMillisecond);

// A probe of the test share while it stalls every call: answered at about the deadline.
void BM_ProbeOfAStalledShare(benchmark::State& state) {
  kestrova::test_support::TestShare stalled;
  if (!stalled.unavailable().empty()) {
    state.SkipWithError(stalled.unavailable().c_str());
    for (auto _ : state) {
    }
    return;
  }
  stalled.set_rules("stall *\n");
  const auto deadline = std::chrono::milliseconds(500);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = store::mirror::preflight(app_data(), stalled.path(), deadline);
    seconds += seconds_since(start);
    if (answer.state != store::mirror::RemoteState::Unreachable) state.SkipWithError("the stalled share answered");
  }
  state.counters["deadline_ms"] = 500;
  record_seconds(state, "stalled", seconds);
}
BENCHMARK(BM_ProbeOfAStalledShare)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (!kestrova::bench::run_benchmarks(argc, argv, [] { make_share(); })) return 1;
  if (const auto c = kestrova::bench::compare("preflight", "read"))
    std::printf("preflight / corpus read = %.2f (preflight %.0f ms, read %.0f ms; %zu images)\n", c->ratio(),
                c->measured * 1e3, c->baseline * 1e3, image_count());
  const auto& seconds = kestrova::bench::seconds_per_iteration();
  if (auto it = seconds.find("stalled"); it != seconds.end())
    std::printf("probe of a stalled share: %.0f ms against a deadline of 500 ms\n", it->second * 1e3);
  return 0;
}
