// Thumbnails: one 12 MP camera-like JPEG through render_thumbnail, and 1,000 images_get_thumbnail
// calls through the dispatcher and application state that kestrova-cmd uses (an open project of
// 1920 × 1080 JPEGs, at most 200 calls in flight, the scheduler's four workers), first with an
// empty asset cache and then with every answer from the cache. The baseline is vipsthumbnail
// (libvips-tools) in the same run: 20 copies in one process, taken per image, and the 1,000
// files in four processes of 250. Every file is generated here.

#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "commands/dispatcher.hpp"
#include "kestrova/image_engine/thumbnail.hpp"
#include "kestrova/project_store/identity.hpp"
#include "kestrova/project_store/review_sets.hpp"
#include "run/app_handle.hpp"
#include "run/product.hpp"
#include "state/app_state.hpp"

namespace {
namespace fs = std::filesystem;
namespace kd = kestrova::desktop;
using kestrova::bench::seconds_since;
using Clock = std::chrono::steady_clock;

// Times thumbnail rendering for a single photo and for a whole project, each beside vipsthumbnail.
// The photo and the project are built on first use, before the timed loop of the benchmark that
// asks for them, so a filtered run generates only what it needs. In the project runs one thread
// issues the calls, a `Window` holds it back while too many are unanswered, and a `Counted`
// responder for each call reports back to that window. Seconds are stored by name and paired in
// `main`, which leaves out any comparison with a missing side.
struct Sizes {
  std::uint32_t photo_width, photo_height;
  int photo_copies;
  std::uint32_t image_width, image_height;
  int images;
  int distinct;  // generated files; the rest are hard links of them
};

Sizes sizes() {
  // `distinct` has to lie between 1 and `images`, since the remaining files link to one of the
  // first `distinct`. With 24 images a small run never fills the window of 200 calls.
  if (kestrova::bench::small_run()) return {1000, 750, 2, 640, 360, 24, 3};
  return {4000, 3000, 20, 1920, 1080, 1000, 8};
}
constexpr int kInFlight = 200;

// Smooth shading with sensor-like noise, written as cameras do: quality 90, 4:2:0.
std::vector<unsigned char> photo_jpeg(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  // The noise depends on the seed alone, so a seed gives the same picture on every run, while
  // different seeds give different pictures.
  std::uint32_t state = seed * 2654435761U + 1;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        // Unsigned arithmetic wraps at 32 bits, which the generator relies on. The noise below
        // uses the top eight bits, because the low bits of such a generator repeat after short
        // periods.
        state = state * 1664525U + 1013904223U;
        const double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
        // The shading lies between 58 (128 - 70) and 228 (128 + 70 + 30), and the noise adds -12.8
        // to 12.7. Values thus stay within about 45 to 241, and the clamp matters only if these
        // numbers are changed.
        const double base = 128 + 70 * std::sin(6.0 * fx + 2.0 * c + seed) * std::cos(4.0 * fy - c) + 30 * fy;
        const double v = base + static_cast<double>(static_cast<int>(state >> 24) - 128) / 10.0;
        rgb[(static_cast<std::size_t>(y) * w + x) * 3 + c] = static_cast<unsigned char>(std::clamp(v, 0.0, 255.0));
      }
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // A pitch of 0 means tightly packed rows. With a null output pointer the library allocates the
  // buffer itself, which is why it is copied into the vector and then released with tjFree.
  tjCompress2(handle, rgb.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
  std::vector<unsigned char> bytes(out, out + size);
  tjFree(out);
  tjDestroy(handle);
  return bytes;
}

void write_file(const fs::path& path, const std::vector<unsigned char>& bytes) {
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // anyone copies, links or reads it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The shell's exit status answers: 0 when the command is found.
bool have_vips() { return std::system("command -v vipsthumbnail >/dev/null 2>&1") == 0; }

// ---- one 12 MP photo -----------------------------------------------------------------------

struct Photo {
  fs::path dir;
  fs::path file;
  // The same bytes under different names, so that one vipsthumbnail process gets many inputs and
  // writes a separate output for each.
  std::vector<fs::path> copies;
};

// The initializer runs once, on the first call; later calls return the same photo.
const Photo& photo() {
  static const Photo p = [] {
    const Sizes s = sizes();
    Photo p;
    p.dir = kestrova::bench::make_scratch_dir("kestrova-bench-photo");
    p.file = p.dir / "photo.jpg";
    write_file(p.file, photo_jpeg(s.photo_width, s.photo_height, 1));
    for (int i = 0; i < s.photo_copies; ++i) {
      p.copies.push_back(p.dir / fmt::format("copy_{:02}.jpg", i));
      fs::copy_file(p.file, p.copies.back());
    }
    fs::create_directories(p.dir / "out");
    return p;
  }();
  return p;
}

using kestrova::bench::median;

void BM_RenderThumbnail(benchmark::State& state) {
  const Photo& p = photo();
  std::vector<double> each;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto bytes = kestrova::image_engine::render_thumbnail(p.file);
    each.push_back(seconds_since(start));
    if (!bytes) state.SkipWithError(bytes.error().message().c_str());
    benchmark::DoNotOptimize(bytes);
  }
  // Stores the median and not the mean, so one disturbed call hardly counts: 10, 11, 12 and 90 ms
  // give 12, where the mean is about 31. The library may call this function several times with
  // growing counts, and the last call's value stays.
  kestrova::bench::seconds_per_iteration()["render"] = median(each);
}
BENCHMARK(BM_RenderThumbnail)->Unit(benchmark::kMillisecond);

void BM_Baseline_VipsthumbnailPerImage(benchmark::State& state) {
  // Without the tool nothing is recorded under "vips", so `main` prints no ratio.
  if (!have_vips()) {
    state.SkipWithError("vipsthumbnail is not installed (libvips-tools)");
    return;
  }
  const Photo& p = photo();
  std::string command = "vipsthumbnail";
  for (const auto& c : p.copies) command += " '" + c.string() + "'";
  // vipsthumbnail replaces %s with the input's base name. The quotes keep the shell from treating
  // the square brackets as a pattern.
  command += fmt::format(" -s 256 -o '{}/%s.jpg[Q=75]'", (p.dir / "out").string());
  std::vector<double> each;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("vipsthumbnail failed");
    // One process handles all copies, which spreads its start-up over them: 1 s for 20 copies
    // counts as 50 ms each.
    each.push_back(seconds_since(start) / static_cast<double>(p.copies.size()));
  }
  kestrova::bench::seconds_per_iteration()["vips"] = median(each);
}
BENCHMARK(BM_Baseline_VipsthumbnailPerImage)->Unit(benchmark::kMillisecond);

// ---- 1,000 thumbnails through the dispatcher -------------------------------------------------

class NoWindow final : public kd::run::AppHandle {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  std::optional<fs::path> log_dir() const override { return std::nullopt; }
  std::optional<fs::path> data_dir() const override { return std::nullopt; }
  std::string version() const override { return std::string(kd::run::kVersion); }
};

// Counts answers and lets at most kInFlight calls be outstanding.
struct Window {
  std::mutex mutex;
  std::condition_variable changed;
  // Both counters are guarded by `mutex`, because answers may arrive on other threads than the one
  // issuing calls.
  int outstanding = 0;
  int failed = 0;
  // Called before each dispatch. It blocks at 200 unanswered calls until one is answered, and
  // every acquire needs exactly one settle or `drain` would wait forever.
  void acquire() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return outstanding < kInFlight; });
    ++outstanding;
  }
  // Waits for the calls still open after the last dispatch, so that the time and the failure count
  // cover every image.
  void drain() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return outstanding == 0; });
  }
};

class Counted final : public kd::commands::Responder {
 public:
  explicit Counted(Window& w) : w_(w) {}
  void settle(std::string text) override {
    {
      std::lock_guard lock(w_.mutex);
      // Looks only at the start of the answer: rfind from position 0 can match nowhere else. Any
      // text that does not begin with the "ok" key counts as failed.
      if (text.rfind("{\"ok\"", 0) != 0) ++w_.failed;
      --w_.outstanding;
    }
    w_.changed.notify_all();
  }

 private:
  Window& w_;
};

struct Project {
  fs::path dir;
  std::vector<fs::path> files;
  std::vector<std::string> ids;
  std::shared_ptr<kd::assets::AssetCache> cache;
  std::shared_ptr<kd::state::AppState> state;
  std::unique_ptr<kd::commands::Dispatcher> dispatcher;
};

Project& project() {
  static Project p = [] {
    const Sizes s = sizes();
    Project p;
    p.dir = kestrova::bench::make_scratch_dir("kestrova-bench-thumbs");
    const fs::path images = p.dir / "dataset" / "images";
    fs::create_directories(images);
    std::vector<kestrova::domain::ImageRecord> records;
    for (int i = 0; i < s.images; ++i) {
      const std::string name = fmt::format("img_{:04}.jpg", i);
      p.files.push_back(images / name);
      // Only the first `distinct` files are encoded. The rest are hard links in turn: with 8 of
      // them, image 13 links to image 5, so it has its own path and record but shares the file
      // data.
      if (i < s.distinct)
        write_file(p.files.back(), photo_jpeg(s.image_width, s.image_height, 10 + i));
      else
        fs::create_hard_link(p.files[i % s.distinct], p.files.back());
      auto record = *kestrova::domain::ImageRecord::make(name, s.image_width, s.image_height);
      p.ids.push_back(record.id.to_string());
      records.push_back(std::move(record));
    }
    fs::create_directories(p.dir / "vips-out");
    // The list for xargs, one path a line. The stream is closed when this initializer returns,
    // before any benchmark reads the file.
    std::ofstream list(p.dir / "files.txt");
    for (const auto& f : p.files) list << f.string() << '\n';

    // Shared with the application state below, so clearing `p.cache` empties the cache that the
    // dispatched calls use. The 64-bit type is needed because 4 << 30 does not fit a 32-bit int.
    p.cache = std::make_shared<kd::assets::AssetCache>(p.dir / "app-data" / "asset-cache", std::uint64_t{4} << 30);
    p.state = std::make_shared<kd::state::AppState>(kestrova::project_store::identity::UserIdentity::make_new(),
                                                    p.dir / "app-data", std::make_shared<kd::assets::AssetRegistry>(),
                                                    p.cache, std::move(*kd::scheduler::WorkScheduler::create()), false);
    // The project is put straight into the state's open project; nothing here writes a project
    // file to disk.
    kestrova::project_store::project::ProjectFile file;
    file.project_id = kestrova::domain::ProjectId::generate();
    file.source.format = "yolo_detection";
    file.source.images_path = "images";
    *p.state->open_project.lock_recover() = kestrova::editing::OpenProject::with_review_sets(
        p.dir / "dataset", file, std::move(records), {}, kestrova::project_store::review_sets::ReviewSets::empty());
    p.dispatcher = std::make_unique<kd::commands::Dispatcher>(kd::commands::build_command_table(),
                                                              std::make_shared<NoWindow>());
    p.dispatcher->manage(p.state);
    return p;
  }();
  return p;
}

// Every image once; the seconds for all of them.
double all_thumbnails(benchmark::State& state, Project& p) {
  Window window;
  // The clock runs from before the first call until the last answer is in, so this is the time for
  // the whole set and not a sum of single calls.
  const auto start = Clock::now();
  for (const auto& id : p.ids) {
    window.acquire();
    kd::commands::Json args = kd::commands::Json::object();
    args["imageId"] = id;
    kd::commands::dispatch_or_refuse(*p.dispatcher, kd::commands::Call{"images_get_thumbnail", std::move(args),
                                                                       std::make_shared<Counted>(window)});
  }
  window.drain();
  const double seconds = seconds_since(start);
  // Read without the lock, since after `drain` no answer is left to be counted.
  if (window.failed > 0) state.SkipWithError(fmt::format("{} thumbnails failed", window.failed).c_str());
  return seconds;
}

void BM_ThumbnailsRendered(benchmark::State& state) {
  Project& p = project();
  double total = 0;
  for (auto _ : state) {
    // Each round has to start with an empty cache, or all rounds after the first would time cached
    // answers. The clearing is left out of both the library's time and `total`.
    state.PauseTiming();
    if (!p.cache->clear()) state.SkipWithError("the asset cache could not be cleared");
    state.ResumeTiming();
    total += all_thumbnails(state, p);
  }
  kestrova::bench::record_seconds(state, "rendered", total);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * p.ids.size()));
}
// Real time, because the issuing thread mostly waits while others do the work, and its own
// processor time would say little.
BENCHMARK(BM_ThumbnailsRendered)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThumbnailsFromCache(benchmark::State& state) {
  Project& p = project();
  // Outside the timed loop, so that every measured round finds its thumbnails already made.
  all_thumbnails(state, p);  // fills the cache
  double total = 0;
  for (auto _ : state) total += all_thumbnails(state, p);
  kestrova::bench::record_seconds(state, "cached", total);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * p.ids.size()));
}
BENCHMARK(BM_ThumbnailsFromCache)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Baseline_VipsthumbnailFourProcesses(benchmark::State& state) {
  if (!have_vips()) {
    state.SkipWithError("vipsthumbnail is not installed (libvips-tools)");
    return;
  }
  Project& p = project();
  // Rounded up, so that no more than four batches result: 1,000 files give 250 each and 24 give 6.
  // Rounding down could leave a fifth, small batch.
  const std::size_t per_process = (p.files.size() + 3) / 4;
  const std::string command =
      fmt::format("xargs -a '{}' -P 4 -n {} vipsthumbnail -s 256 -o '{}/%s.jpg[Q=75]'", (p.dir / "files.txt").string(),
                  per_process, (p.dir / "vips-out").string());
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("vipsthumbnail failed");
    total += seconds_since(start);
  }
  kestrova::bench::record_seconds(state, "vips-1000", total);
}
BENCHMARK(BM_Baseline_VipsthumbnailFourProcesses)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Nothing is prepared up front, as each benchmark builds its own files when it first needs them.
int main(int argc, char** argv) {
  if (!kestrova::bench::run_benchmarks(argc, argv, [] {})) return 1;
  const Sizes s = sizes();
  if (const auto c = kestrova::bench::compare("render", "vips"))
    std::printf("bench_thumbnails %u x %u JPEG: render_thumbnail %.1f ms, vipsthumbnail %.1f ms per image, ratio %.2f\n",
                s.photo_width, s.photo_height, c->measured * 1e3, c->baseline * 1e3, c->ratio());
  // Both sides are seconds for one pass over all images, not for a single one.
  if (const auto c = kestrova::bench::compare("rendered", "vips-1000"))
    std::printf("bench_thumbnails %d thumbnails of %u x %u JPEGs through images_get_thumbnail: %.2f s, vipsthumbnail "
                "in 4 processes %.2f s, ratio %.2f\n",
                s.images, s.image_width, s.image_height, c->measured, c->baseline, c->ratio());
  const auto& seconds = kestrova::bench::seconds_per_iteration();
  // The cached run has no baseline, so it is looked up directly and not through `compare`. The
  // stored seconds are for a full pass: 0.05 s over 1,000 images prints as 50 us per request.
  if (const auto it = seconds.find("cached"); it != seconds.end())
    std::printf("bench_thumbnails %d thumbnails from the cache: %.1f us per request\n", s.images, it->second / s.images * 1e6);
  return 0;
}
