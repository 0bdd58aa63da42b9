// Sending and refreshing a local copy of a shared folder of 100,000 images with two boxes each
// and 1,000 masks of four tiles each, the copy made as a download leaves one (dataset folder
// with its image files, link record, baseline).
//   send: one image's class changed and one tile of one mask painted, committed, then the send
//     job until "pushed", set against a bare write of the same corpus into a folder beside the
//     share plus `cp` of the changed tile (the least a send writes, since every generation holds
//     the whole corpus), and against that `cp` alone; again at 10,000 images.
//   refresh with nothing changed: the refresh job until "refreshed" (already current), set
//     against a `stat` of the shared manifest plus plain reads of the files the already-current
//     test reads; again at 100 images.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "commands/sync/exchange.hpp"
#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/project_store/exports.hpp"
#include "kestrova/project_store/identity.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "kestrova/project_store/mirror_baseline.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/review_sets.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "run/app_handle.hpp"
#include "run/product.hpp"
#include "scheduler/work_scheduler.hpp"
#include "state/app_state.hpp"

namespace fs = std::filesystem;
namespace mirror = kestrova::project_store::mirror;
namespace ws = kestrova::project_store::workspace;
namespace domain = kestrova::domain;
namespace ksync = kestrova::desktop::commands::sync;
using Json = nlohmann::ordered_json;

namespace {

// Builds three setups under one scratch folder and times whole sync jobs on them, each run
// directly on the calling thread. `make` writes one in-memory corpus to the share, copies it to a
// comparison folder and to the local copy, and records the link and the baseline. Each send round
// edits that corpus, commits it to the copy, runs the job and then does the comparison writes.
// Setups keep their state between rounds and benchmarks, so a refresh of the large one starts from
// whatever the sends left. Seconds are kept by name, and `main` pairs the names for its closing
// lines.
constexpr std::size_t kTilesPerMask = 4;
constexpr std::size_t kTileBytes = 8 * 1024;

// The masks go to the first images, so there can be no more of them than images. A setup that is
// sent needs at least one, because commit_change takes a remainder by this count.
struct Shape {
  std::size_t images;
  std::size_t masks;
};
// The project the figures are for, and the one set beside it.
Shape large() { return kestrova::bench::small_run() ? Shape{2'000, 20} : Shape{100'000, 1'000}; }
Shape medium() { return kestrova::bench::small_run() ? Shape{200, 2} : Shape{10'000, 100}; }
// The same in a small run and a full one, as it is already small.
Shape tiny() { return {100, 1}; }

const fs::path& root() {
  static const fs::path r = kestrova::bench::make_scratch_dir("kestrova-bench-sync");
  return r;
}

// Keeps only the payload of the latest event, whatever the event's name. What remains once a job
// has returned is its closing event, which run_job hands back for the checks.
class LastEvent final : public kestrova::desktop::run::AppHandle {
 public:
  void emit(std::string_view, const Json& payload) override { last = payload; }
  std::optional<fs::path> log_dir() const override { return std::nullopt; }
  std::optional<fs::path> data_dir() const override { return std::nullopt; }
  std::string version() const override { return std::string(kestrova::desktop::run::kVersion); }
  Json last;
};

// Takes the low byte of each 64-bit draw, so the same generator state gives the same bytes.
std::string random_bytes(std::mt19937_64& random, std::size_t n) {
  std::string bytes(n, '\0');
  for (auto& c : bytes) c = static_cast<char>(random());
  return bytes;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) std::abort();
}

// A file that cannot be opened gives an empty string, so a path with no file behind it adds
// nothing to the byte count in refresh_rounds.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A shared folder, a copy of it as a download leaves it, and the corpus the copy commits.
struct Setup {
  std::string name;
  Shape shape;
  // `beside` receives the comparison writes. `app` is the app-data folder: it holds the link
  // record, the baseline and, under "mirrors", the local copy.
  fs::path share, beside, app;
  domain::ProjectId project;
  // The current contents, edited in place by commit_change. The copy and `beside` are both written
  // from it, so the send and its comparison handle the same data.
  ws::Corpus corpus;
  std::shared_ptr<kestrova::desktop::state::AppState> state;
  // Commits made so far. It picks the image to change and seeds the painted tile, and it runs on
  // if a benchmark is run again.
  std::size_t round = 0;

  // Depends on the project id, so `make` sets `project` before its first use.
  fs::path local() const { return mirror::mirror_dataset_root(app / "mirrors", project); }
  // Works for the share, the copy and `beside` alike. The file name has to match the first tile
  // `make` writes (t = 0): mask 7 gives masks/mask0007/0_0.bin.
  fs::path tile(const fs::path& dataset, std::size_t mask) const {
    return dataset / ".kestrova/workspace/masks" / fmt::format("mask{:04}", mask) / "0_0.bin";
  }
  ksync::SyncRequest request() const {
    return ksync::SyncRequest{project, local(), share, std::chrono::seconds(30), 3};
  }
};

void make(Setup& s) {
  // A fixed seed gives the same tile bytes on every run; the generated ids still differ.
  std::mt19937_64 random(11);
  const fs::path base = root() / s.name;
  s.share = base / "share";
  s.beside = base / "beside";
  s.app = base / "app";
  kestrova::project_store::project::ProjectFile file;
  file.project_id = domain::ProjectId::generate();
  file.created_at = kestrova::platform::time::now();
  file.source.root = s.share.string();
  file.source.format = "yolo_segmentation";
  file.source.images_path = "images";
  file.created_by = domain::UserId::generate();
  s.project = file.project_id;
  if (!kestrova::project_store::project::write_project_file(s.share, file)) std::abort();
  const domain::UserId user = file.created_by;
  for (std::size_t i = 0; i < s.shape.images; ++i) {
    domain::ImageRecord r;
    r.id = domain::ImageId::generate();
    // Spreads the images over 100 folders, 1,000 in each at full size: image 12345 becomes
    // batch045/frame_012345.jpg.
    r.relative_path = fmt::format("batch{:03}/frame_{:06}.jpg", i % 100, i);
    r.width = 1280;
    r.height = 720;
    r.revision = 1;
    for (int k = 0; k < 2; ++k) {
      domain::Annotation a;
      a.id = domain::AnnotationId::generate();
      a.image_id = r.id;
      // The two boxes get neighbouring classes out of ten: image 9 gets classes 9 and 0.
      a.class_id = static_cast<domain::ClassId>((i + k) % 10);
      a.geometry = domain::geometry::Box{10.0 + k, 20.0, 300.0, 200.0};
      a.created_by = user;
      a.updated_by = user;
      a.revision = 1;
      s.corpus.annotations.push_back(std::move(a));
    }
    // Masked images come first and add three annotations in a row, two boxes and then the mask.
    // commit_change finds a box by that stride, so another order or another number of boxes would
    // make it edit the wrong annotation.
    if (i < s.shape.masks) {
      const std::string mask_id = fmt::format("mask{:04}", i);
      domain::Annotation a;
      a.id = domain::AnnotationId::generate();
      a.image_id = r.id;
      a.class_id = 1;
      a.geometry = domain::geometry::Mask{domain::geometry::MaskRef{mask_id, 1}, 1280, 720};
      a.created_by = user;
      a.updated_by = user;
      a.revision = 1;
      s.corpus.annotations.push_back(std::move(a));
      for (std::size_t t = 0; t < kTilesPerMask; ++t)
        write_file(s.share / ".kestrova/workspace/masks" / mask_id / fmt::format("0_{}.bin", t),
                   random_bytes(random, kTileBytes));
    }
    s.corpus.images.push_back(std::move(r));
  }
  if (!ws::write_materialized(s.share, s.corpus.images, s.corpus.annotations)) std::abort();
  // Copied after the first generation is written and before the image files are, so `beside`
  // starts with the same project data and tiles but no images, which its comparison never touches.
  fs::copy(s.share, s.beside, fs::copy_options::recursive);
  // The image files, on the share and in the copy, as a download leaves them: a copy that lacks
  // them looks for each one on the share at every send.
  const std::string jpeg = "\xFF\xD8\xFF\xE0" + random_bytes(random, 60) + "\xFF\xD9";
  // Every image file has the same 66 bytes (4 + 60 + 2).
  for (const auto& r : s.corpus.images) write_file(s.share / "images" / r.relative_path, jpeg);

  // The copy: the dataset folder, the link and the baseline, as a download leaves them.
  fs::create_directories(s.local().parent_path());
  // Comes after the image files, so the copy has them too. The recursive copy creates the target
  // folder but not its parents, hence the line before.
  fs::copy(s.share, s.local(), fs::copy_options::recursive);
  mirror::MirrorLink link;
  link.project_id = s.project;
  link.remote_root = s.share.string();
  link.local_root = s.local().string();
  link.created_at = kestrova::platform::time::now();
  link.last_pull_at = link.created_at;
  // Read back from the share after its generation was written, so that the link names the
  // generation the copy was really made from.
  link.baseline_generation_id = (*ws::read_generation_manifest(s.share))->generation_id;
  link.pull_state = mirror::PullState::Complete;
  link.baseline_verified = true;
  if (!mirror::write_link(s.app, link)) std::abort();
  std::vector<mirror::BaselineEntry> rows;
  // One row for each image with the revision it has at this point, 1. A later commit raises the
  // image's revision in the corpus, while these rows still describe the copied state.
  for (const auto& r : s.corpus.images) rows.push_back({r.id, r.revision});
  if (!mirror::write_baseline_rows(s.app, s.project, rows)) std::abort();
  auto scheduler = kestrova::desktop::scheduler::WorkScheduler::create();
  if (!scheduler) std::abort();
  s.state = std::make_shared<kestrova::desktop::state::AppState>(
      kestrova::project_store::identity::UserIdentity::make_new(), s.app, nullptr, nullptr, std::move(*scheduler), false);
}

Json run_job(Setup& s, ksync::ExchangeBody body) {
  auto app = std::make_shared<LastEvent>();
  // The job needs the project's slot. It is moved into the report below, which holds it while the
  // body runs; a slot that cannot be had ends the program, since no timing would mean anything.
  auto slot = ksync::SyncSlot::acquire(s.state, s.project);
  if (!slot) std::abort();
  kestrova::desktop::jobs::Report job(ksync::kKind, app, s.state, "bench", nullptr, nullptr,
                                      std::make_shared<ksync::SyncSlot>(std::move(*slot)));
  // Called directly and not through the scheduler, so the caller's clock covers the job from start
  // to end.
  body(job, s.request(), ksync::sleep_between_attempts);
  return app->last;
}

// The commit before a send: one image's class changed and one tile of one mask painted.
void commit_change(Setup& s) {
  // Steps through the masked images by 7 and wraps round: with 1,000 masks the first rounds take
  // images 0, 7 and 14, and with 2 masks they take 0, 1 and 0.
  const std::size_t k = (s.round * 7) % s.shape.masks;
  ++s.round;
  // The first box of image k, given three annotations for each masked image: k = 7 is entry 21.
  domain::Annotation& box = s.corpus.annotations[k * 3];
  // Adding one modulo ten always gives a different class and stays within 0 to 9.
  box.class_id = static_cast<domain::ClassId>((box.class_id + 1) % 10);
  box.revision += 1;
  s.corpus.images[k].revision += 1;
  // Seeded with the new round number, so a tile painted a second time gets other bytes than before
  // and has really changed.
  std::mt19937_64 random(s.round);
  write_file(s.tile(s.local(), k), random_bytes(random, kTileBytes));
  if (!ws::write_materialized(s.local(), s.corpus.images, s.corpus.annotations)) std::abort();
  ws::prune_generations(s.local());
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

std::map<std::string, Setup>& setups() {
  static std::map<std::string, Setup> all;
  return all;
}

void prepare() {
  for (const auto& [name, shape] : {std::pair{"large", large()}, std::pair{"medium", medium()}, std::pair{"tiny", tiny()}}) {
    // References into a std::map stay valid as more setups are inserted. All three are built even
    // when the command line selects a single benchmark.
    Setup& s = setups()[name];
    s.name = name;
    s.shape = shape;
    make(s);
  }
}

// Each round takes three timings of its own. The time the library reports for this benchmark also
// includes the commit, the pruning and the comparisons, so the figures to read are those recorded
// at the end.
void send_rounds(benchmark::State& state, const char* setup, const std::string& label) {
  Setup& s = setups().at(setup);
  double send = 0, least = 0, cp_only = 0;
  std::uint64_t copied = 0;
  for (auto _ : state) {
    commit_change(s);
    // commit_change has already advanced `round`; one less gives the image it changed, so `cp`
    // takes the tile that was just painted.
    const std::size_t k = ((s.round - 1) * 7) % s.shape.masks;
    auto start = std::chrono::steady_clock::now();
    const Json end = run_job(s, &ksync::push_to_remote);
    send += kestrova::bench::seconds_since(start);
    // A round that ended in any other way would time different work. Returning here records
    // nothing, and `main` then prints no line for this size.
    if (end.value("type", "") != "pushed") return state.SkipWithError(("the send did not end pushed: " + end.dump()).c_str());
    if (!end["outcome"]["wasFastForward"].get<bool>()) return state.SkipWithError("the send was no fast-forward");
    copied = end["outcome"]["maskFilesCopied"].get<std::uint64_t>();

    start = std::chrono::steady_clock::now();
    // The same corpus the send has just carried, written in full to the folder beside the share.
    if (!ws::write_materialized(s.beside, s.corpus.images, s.corpus.annotations)) return state.SkipWithError("write");
    if (!shell(fmt::format("cp '{}' '{}'", s.tile(s.local(), k).string(), s.tile(s.beside, k).string())))
      return state.SkipWithError("cp failed");
    least += kestrova::bench::seconds_since(start);
    // Outside the timing, as the pruning of the local copy is.
    ws::prune_generations(s.beside);

    start = std::chrono::steady_clock::now();
    if (!shell(fmt::format("cp '{}' '{}'", s.tile(s.local(), k).string(), s.tile(s.beside, k).string())))
      return state.SkipWithError("cp failed");
    cp_only += kestrova::bench::seconds_since(start);
  }
  // The sums are divided by the iteration count when recorded: three sends of 1.5 s in all give
  // 0.5 s.
  kestrova::bench::record_seconds(state, ("send " + label).c_str(), send);
  kestrova::bench::record_seconds(state, ("write+cp " + label).c_str(), least);
  kestrova::bench::record_seconds(state, ("cp " + label).c_str(), cp_only);
  state.counters["maskFilesCopied"] = static_cast<double>(copied);
}

void refresh_rounds(benchmark::State& state, const char* setup, const std::string& label) {
  Setup& s = setups().at(setup);
  double refresh = 0, reads = 0;
  const fs::path link_file = mirror::mirror_dir(s.app, s.project) / "mirror.json";
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const Json end = run_job(s, &ksync::run_refresh);
    refresh += kestrova::bench::seconds_since(start);
    // Only a refresh that found nothing to do counts; one that fetched something would be set
    // against the wrong baseline.
    if (end.value("type", "") != "refreshed" || !end["outcome"]["alreadyCurrent"].get<bool>())
      return state.SkipWithError(("the refresh was not already current: " + end.dump()).c_str());

    start = std::chrono::steady_clock::now();
    struct stat st {};
    // The stat result joins the byte count, and the sum goes to DoNotOptimize, so that the
    // compiler cannot drop the work being timed.
    std::size_t bytes = ::stat(ws::manifest_path(s.share).c_str(), &st) == 0 ? 1 : 0;
    for (const fs::path& p : {ws::manifest_path(s.share), link_file,
                              kestrova::project_store::review_sets::review_sets_path(s.share),
                              kestrova::project_store::review_sets::review_sets_path(s.local()),
                              kestrova::project_store::exports::export_history_path(s.share),
                              kestrova::project_store::exports::export_history_path(s.local())})
      bytes += read_file(p).size();
    benchmark::DoNotOptimize(bytes);
    reads += kestrova::bench::seconds_since(start);
  }
  kestrova::bench::record_seconds(state, ("refresh " + label).c_str(), refresh);
  kestrova::bench::record_seconds(state, ("reads " + label).c_str(), reads);
}

void BM_SendLarge(benchmark::State& state) { send_rounds(state, "large", "large"); }
void BM_SendMedium(benchmark::State& state) { send_rounds(state, "medium", "medium"); }
void BM_RefreshLarge(benchmark::State& state) { refresh_rounds(state, "large", "large"); }
void BM_RefreshTiny(benchmark::State& state) { refresh_rounds(state, "tiny", "tiny"); }
// With a fixed count the library does not call the function again with growing counts, each of
// which would add full generations and overwrite the recorded seconds.
BENCHMARK(BM_SendLarge)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SendMedium)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RefreshLarge)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RefreshTiny)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  if (!kestrova::bench::run_benchmarks(argc, argv, [] { prepare(); })) return 1;
  // Only the two sizes that are sent. The names are built from the same labels the benchmarks were
  // given and have to match them exactly.
  for (const auto& [label, shape] : {std::pair{"large", large()}, std::pair{"medium", medium()}}) {
    const auto least = kestrova::bench::compare(("send " + std::string(label)).c_str(), ("write+cp " + std::string(label)).c_str());
    const auto cp = kestrova::bench::compare(("send " + std::string(label)).c_str(), ("cp " + std::string(label)).c_str());
    if (least && cp)
      std::printf("send %zu images / (write + cp of the changed tile) = %.2f (send %.0f ms, write + cp %.0f ms); "
                  "send / cp of the changed tile alone = %.1f (cp %.1f ms)\n",
                  shape.images, least->ratio(), least->measured * 1e3, least->baseline * 1e3, cp->ratio(),
                  cp->baseline * 1e3);
  }
  // Besides each ratio to the plain reads, the tiny refresh is divided by the large one: a result
  // near 1 means the cost does not grow with the number of images.
  const auto large_refresh = kestrova::bench::compare("refresh large", "reads large");
  const auto tiny_refresh = kestrova::bench::compare("refresh tiny", "reads tiny");
  if (large_refresh && tiny_refresh)
    std::printf("refresh already current, %zu images / (stat + reads) = %.2f (refresh %.2f ms, reads %.3f ms); "
                "at %zu images the refresh takes %.2f ms, %.2f x the large one\n",
                large().images, large_refresh->ratio(), large_refresh->measured * 1e3, large_refresh->baseline * 1e3,
                tiny().images, tiny_refresh->measured * 1e3, tiny_refresh->measured / large_refresh->measured);
  return 0;
}
