// A model download from the loopback server: download_model with the HTTP client into an empty
// models folder (the transfer, the digest as it streams, one flush), against the same three
// passes done apart from the same server in the same run: curl -s -o F URL, sha256sum F, sync -d F.
// Also, without a target, a resumed download with half the file already present. Each figure
// is the fastest of the repetitions.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "kestrova/platform/sha256.hpp"
#include "kestrova/segmenter/download.hpp"
#include "kestrova/segmenter/http_fetcher.hpp"
#include "kestrova/testing/build_paths.hpp"
#include "kestrova/testing/loopback_http.hpp"

namespace {

namespace fs = std::filesystem;
namespace dl = kestrova::segmenter::download;
namespace registry = kestrova::segmenter::registry;

// Must stay a whole number of MiB: fixture() writes 1 MiB blocks until it reaches this size, and
// the same number is registered as the file's size.
std::uint64_t file_size() { return kestrova::bench::small_run() ? (8ull << 20) : (512ull << 20); }

struct Fixture {
  fs::path served;
  std::string sha;
  std::unique_ptr<kestrova::test_support::LoopbackServer> server;
  std::string url;
  registry::ModelFile file;
  registry::ModelSpec model;
};

// Writes the model file, hashes it, then starts the server over its folder. The result is kept for
// the whole process, so all the benchmarks fetch the same bytes from the same server.
Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    f.served = kestrova::bench::make_scratch_dir("kestrova-bench-served");
    const std::uint64_t size = file_size();
    std::string block(1 << 20, '\0');
    std::uint32_t x = 7;
    kestrova::platform::Sha256 digest;
    std::ofstream out(f.served / "model.bin", std::ios::binary);
    for (std::uint64_t done = 0; done < size; done += block.size()) {
      for (char& c : block) {
        // A linear congruential generator; unsigned arithmetic wraps at 2^32 by definition. The
        // top byte is used because the low bits of such a generator repeat after short cycles.
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      // Hashing each block as it is written saves reading the file back.
      digest.update(block);
    }
    // Closing flushes the last buffered bytes, so the server started below finds the complete
    // file.
    out.close();
    f.sha = digest.finish_hex();
    f.server = std::make_unique<kestrova::test_support::LoopbackServer>(kestrova::test_support::source_dir(), f.served);
    f.url = f.server->url("range", "model.bin");
    f.file = registry::ModelFile{f.url, "model.bin", f.sha, size};
    f.model.id = "bench";
    f.model.files = std::span<const registry::ModelFile>(&f.file, 1);
    return f;
  }();
  return f;
}

using kestrova::bench::record_best;

// Leaves the start of the real file under the .part name in the model's own folder. The models
// folder must be new, because copy_file throws if the target exists.
void keep_partial(const fs::path& models, std::uint64_t kept_bytes) {
  fs::create_directories(models / "bench");
  fs::copy_file(fixture().served / "model.bin", models / "bench" / "model.bin.part");
  // Cutting a full copy keeps the bytes identical to the served ones. At 512 MiB, half is
  // 268,435,456 bytes.
  fs::resize_file(models / "bench" / "model.bin.part", kept_bytes);
}

void download_into(benchmark::State& state, const fs::path& models) {
  Fixture& f = fixture();
  std::atomic<bool> cancel{false};
  dl::HttpOptions options;
  // Answers every lookup with nothing, so no proxy setting gets in through this hook. The curl
  // command passes --noproxy '*' to the same end.
  options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  dl::HttpFetcher fetcher(std::move(options));
  auto r = dl::download_model(fetcher, models, f.model, [](std::uint64_t, std::uint64_t) {}, cancel);
  // A failed download marks the benchmark as an error with its message and lets the program go on.
  if (!r) state.SkipWithError(r.error().message().c_str());
}

void BM_Download(benchmark::State& state) {
  double seconds = 0;
  for (auto _ : state) {
    // A new folder for each iteration, made before the clock starts and removed after it stops, so
    // no download finds files from the one before.
    const fs::path models = kestrova::bench::make_scratch_dir("kestrova-bench-models");
    const auto start = std::chrono::steady_clock::now();
    download_into(state, models);
    seconds += kestrova::bench::seconds_since(start);
    fs::remove_all(models);
  }
  record_best(state, "download", seconds);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size()));
}
// Real time is used because much of the work is waiting on the network and the disk, which CPU
// time would leave out. Each repetition is one whole download.
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

void BM_CurlSha256sumSync(benchmark::State& state) {
  Fixture& f = fixture();
  double seconds = 0;
  for (auto _ : state) {
    const fs::path dir = kestrova::bench::make_scratch_dir("kestrova-bench-curl");
    // The three tools are joined with &&, so a failure in any of them gives a non-zero status and
    // the run is reported as an error.
    const std::string target = (dir / "model.bin").string();
    const std::string command = "curl -s --noproxy '*' -o '" + target + "' '" + f.url + "' && sha256sum '" +
                                target + "' >/dev/null && sync -d '" + target + "'";
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl, sha256sum or sync failed");
    seconds += kestrova::bench::seconds_since(start);
    fs::remove_all(dir);
  }
  record_best(state, "curl", seconds);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size()));
}
BENCHMARK(BM_CurlSha256sumSync)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

void BM_ResumeFromHalf(benchmark::State& state) {
  double seconds = 0;
  for (auto _ : state) {
    const fs::path models = kestrova::bench::make_scratch_dir("kestrova-bench-resume");
    // The copy is made before the clock starts; only the resumed download is timed.
    keep_partial(models, file_size() / 2);
    const auto start = std::chrono::steady_clock::now();
    download_into(state, models);
    seconds += kestrova::bench::seconds_since(start);
    fs::remove_all(models);
  }
  record_best(state, "resume", seconds);
}
BENCHMARK(BM_ResumeFromHalf)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // fixture() is passed as set-up because download_into() calls it inside the timed span. If it
  // were first built there, that download's time would include writing and hashing the whole file.
  if (!kestrova::bench::run_benchmarks(argc, argv, [] { fixture(); })) return 1;
  if (const auto c = kestrova::bench::compare("download", "curl"))
    std::printf("segmenter download / (curl + sha256sum + sync) = %.3f (%.0f MiB; %.0f ms vs %.0f ms)\n", c->ratio(),
                static_cast<double>(file_size()) / 1048576.0, c->measured * 1e3, c->baseline * 1e3);
  // Compares the resumed download with the whole one measured in this same run, so it is printed
  // only when compare() has a result for the pair.
  if (const auto c = kestrova::bench::compare("resume", "download"))
    std::printf("segmenter download resumed from half / whole download = %.3f (%.0f ms)\n", c->ratio(), c->measured * 1e3);
  return 0;
}
