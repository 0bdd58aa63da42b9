// Display tiles of a 16-bit 8192 × 8192 grey TIFF (a smooth pattern plus noise, deflate), once
// written in 256 × 256 tiles and once in strips.
//
// First picture: tile (0, 0) of level 5 with the default single preset, rendered by a fresh
// process (an empty raster cache), against `vips subsample FILE out.png 32 32` in the same run,
// which reads the whole image the same way and keeps the top-left pixel of each 32 × 32 block.
// Median of 5 runs of each, whole processes. The child also reports its peak resident memory.
// Warm tiles: 64 level-0 tiles at distinct positions once the raster is cached, per tile, against
// `vips extract_area` of one 256 × 256 region.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "kestrova/image_engine/scientific/raster_cache.hpp"
#include "kestrova/image_engine/scientific/render.hpp"

// Compares our tile renderer with the vips command line on two generated TIFFs in a scratch
// directory. For a first picture the program starts itself again with a flag, and that child
// prints its peak memory, which the parent reads back through a pipe. Warm tiles are rendered in
// this process after one untimed render. Times are reported manually and the vips figures go into
// counters. The scratch directory and the path of this executable are shared state, set from main.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace sci = kestrova::image_engine::scientific;
using kestrova::bench::seconds_since;
using kestrova::bench::rounds_of;

constexpr int kRuns = 5;
constexpr std::uint32_t kTile = 256;

// Side and first level belong together: 8192 >> 5 and 1024 >> 2 are both 256, so one kTile tile
// holds the whole picture at that level. Change one and the other has to follow.
std::uint32_t side() { return kestrova::bench::small_run() ? 1024 : 8192; }
std::uint32_t first_level() { return kestrova::bench::small_run() ? 2 : 5; }

fs::path& scratch() {
  static fs::path dir;
  return dir;
}
fs::path file_of(bool tiled) { return scratch() / (tiled ? "tiled.tif" : "striped.tif"); }
std::string self_path;

// The noise generator restarts from the same seed on every call, so each file is reproducible.
// Tiles and strips visit the pixels in different orders, though, so the two files share the smooth
// pattern but not the exact values. The side must be a multiple of 256 and of 16, because neither
// branch handles a partial tile or strip.
void write_tiff(const fs::path& path, bool tiled) {
  const std::uint32_t n = side();
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) std::abort();
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, n);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, n);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  std::uint32_t state = 2463534242U;
  // Noise adds -500 to 500 to a smooth part between 8000 and about 36096, so the clamp cuts
  // nothing at present; it keeps the 16-bit cast in range if the pattern changes.
  auto value = [&](std::uint32_t x, std::uint32_t y) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const double smooth = 20000.0 + 12000.0 * std::sin(x / 517.0) * std::cos(y / 733.0) + 0.5 * x;
    return static_cast<std::uint16_t>(std::clamp(smooth + static_cast<double>(state % 1001) - 500.0, 0.0, 65535.0));
  };
  if (tiled) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, kTile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, kTile);
    std::vector<std::uint16_t> tile(kTile * kTile);
    for (std::uint32_t ty = 0; ty < n; ty += kTile)
      for (std::uint32_t tx = 0; tx < n; tx += kTile) {
        for (std::uint32_t y = 0; y < kTile; ++y)
          for (std::uint32_t x = 0; x < kTile; ++x) tile[y * kTile + x] = value(tx + x, ty + y);
        // libtiff takes the pixel position of the tile here, 256 for the second column, while the
        // strip call below takes a strip index and a byte count, 8192 * 16 * 2 = 262144 at full
        // size.
        TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0);
      }
  } else {
    constexpr std::uint32_t kRows = 16;
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kRows);
    std::vector<std::uint16_t> strip(std::size_t{n} * kRows);
    for (std::uint32_t s = 0; s < n / kRows; ++s) {
      for (std::uint32_t y = 0; y < kRows; ++y)
        for (std::uint32_t x = 0; x < n; ++x) strip[std::size_t{y} * n + x] = value(x, s * kRows + y);
      TIFFWriteEncodedStrip(tif, s, strip.data(), static_cast<tmsize_t>(strip.size() * 2));
    }
  }
  TIFFClose(tif);
}

// Runs a whole process and waits for it; its standard output when asked.
double run_process(const std::vector<std::string>& args, std::string* output = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  // The clock covers spawn, output and exit, so start-up cost counts for both programs alike.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  // read returns 0 only once every write end is closed, so without the parent's close above this
  // loop would not end. Draining before waitpid also keeps a child with much output from blocking
  // on a full pipe.
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  // A signal or a non-zero exit ends the whole benchmark, so a failed run cannot pass as a fast
  // one.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  if (output) *output = text;
  return seconds;
}

using kestrova::bench::median;

const sci::ChannelViewPreset kDefault{sci::ChannelViewPreset::Single{0, {}}};

// The child: one first picture, then its peak resident memory in KiB on standard output.
int first_picture_child(const char* path) {
  auto tile = sci::render_display_tile(path, kDefault, first_level(), 0, 0);
  if (!tile) {
    std::fprintf(stderr, "%s\n", tile.error().message().c_str());
    return 1;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%ld\n", usage.ru_maxrss);
  return 0;
}

void first_picture(benchmark::State& state, bool tiled) {
  const fs::path file = file_of(tiled);
  const fs::path out = scratch() / "vips.png";
  double ours = 0, baseline = 0, peak_mib = 0;
  for (auto _ : state) {
    std::vector<double> mine, theirs;
    for (int i = 0; i < rounds_of(kRuns); ++i) {
      std::string rss;
      mine.push_back(run_process({self_path, "--first-picture-child", file.string()}, &rss));
      // Keeps the highest peak of all rounds, not the median; stod stops at the newline after the
      // number.
      peak_mib = std::max(peak_mib, std::stod(rss) / 1024.0);
      const std::string factor = std::to_string(1U << first_level());
      theirs.push_back(run_process({"vips", "subsample", file.string(), out.string(), factor, factor}));
    }
    ours = median(mine);
    baseline = median(theirs);
    state.SetIterationTime(ours);
  }
  // The yardstick is four bytes per pixel: 8192 * 8192 * 4 bytes is 256 MiB, so a peak of 384 MiB
  // gives 1.5.
  const double raster_mib = static_cast<double>(side()) * side() * 4 / 1048576.0;
  state.counters["vips_s"] = baseline;
  state.counters["ratio"] = ours / baseline;
  state.counters["peak_MiB"] = peak_mib;
  state.counters["peak_over_raster"] = peak_mib / raster_mib;
}

void warm_tiles(benchmark::State& state, bool tiled) {
  const fs::path file = file_of(tiled);
  // Fills the raster cache outside the timed part.
  if (!sci::render_display_tile(file, kDefault, first_level(), 0, 0)) std::abort();
  const std::uint32_t grid = side() / kTile;
  double per_tile = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < 64; ++i) {
      // 7 shares no factor with the grid width, so x visits every column before repeating, and i /
      // grid moves the next pass down a row: with a grid of 32, i = 0 gives (0, 0) and i = 32
      // gives (0, 1). The small run has only 16 tiles, so each comes up four times.
      const std::uint32_t x = (i * 7) % grid, y = (i * 13 + i / grid) % grid;
      auto tile = sci::render_display_tile(file, kDefault, 0, x, y);
      if (!tile) std::abort();
      benchmark::DoNotOptimize(tile->png.data());
    }
    // Overwritten on each iteration, so the ratio below uses the last one.
    per_tile = seconds_since(start) / 64;
    state.SetIterationTime(per_tile);
  }
  std::vector<double> theirs;
  const std::string out = (scratch() / "region.png").string();
  // The region is the tile at column 2, row 3. It ends at row 1024, so it just fits the small
  // image, and each sample includes starting vips.
  for (int i = 0; i < rounds_of(kRuns); ++i)
    theirs.push_back(run_process({"vips", "extract_area", file.string(), out, "512", "768", "256", "256"}));
  state.counters["vips_extract_s"] = median(theirs);
  state.counters["ratio"] = per_tile / median(theirs);
}

void BM_FirstPictureTiled(benchmark::State& s) { first_picture(s, true); }
void BM_FirstPictureStriped(benchmark::State& s) { first_picture(s, false); }
void BM_WarmTilesTiled(benchmark::State& s) { warm_tiles(s, true); }
void BM_WarmTilesStriped(benchmark::State& s) { warm_tiles(s, false); }
BENCHMARK(BM_FirstPictureTiled)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPictureStriped)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmTilesTiled)->UseManualTime()
    ->Iterations(rounds_of(3))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WarmTilesStriped)->UseManualTime()
    ->Iterations(rounds_of(3))->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Checked first, so that a child renders its tile without writing the TIFFs or starting the
  // benchmarks again.
  if (argc == 3 && std::strcmp(argv[1], "--first-picture-child") == 0) return first_picture_child(argv[2]);
  self_path = fs::read_symlink("/proc/self/exe").string();
  const bool ok = kestrova::bench::run_benchmarks(argc, argv, [] {
    scratch() = kestrova::bench::make_scratch_dir("kestrova-bench-tiles");
    write_tiff(file_of(true), true);
    write_tiff(file_of(false), false);
  });
  std::error_code ec;
  if (!scratch().empty()) fs::remove_all(scratch(), ec);
  return ok ? 0 : 1;
}
