// The storage summary's whole measurement over an app-data folder of 100,000 small files (an
// asset cache, a local copy, old logs and indexes, a profiling folder), against `du -sb` of the
// same folders, both with warm caches; and the asset cache's cleanup against `rm -rf` of a copy
// of the same shape on the same file system, in rounds taken in turn.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "commands/storage/cleanup.hpp"
#include "commands/storage/summary.hpp"
#include "kestrova/project_store/identity.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "run/product.hpp"
#include "state/app_state.hpp"

namespace {
namespace fs = std::filesystem;
namespace storage = kestrova::desktop::commands::storage;
namespace mirror = kestrova::project_store::mirror;

struct Shape {
  int cache_files, cache_folders, copy_images, old_files, profile_files;
};

Shape shape() {
  if (kestrova::bench::small_run()) return {600, 16, 300, 50, 50};
  return {60000, 256, 15000, 5000, 5000};  // 15,000 images and their labels: 30,000 files
}

void put(const fs::path& path, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  static const std::string bytes(4096, 'k');
  if (::write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);
}

void old(const fs::path& path) {
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) std::abort();
}

void make_cache(const fs::path& cache, const Shape& s) {
  for (int d = 0; d < s.cache_folders; ++d) fs::create_directories(cache / fmt::format("{:02x}", d));
  for (int i = 0; i < s.cache_files; ++i)
    put(cache / fmt::format("{:02x}", i % s.cache_folders) / fmt::format("tile-{}.webp", i), 200 + i % 900);
}

struct Fixture {
  fs::path root;
  fs::path app;
  fs::path temp;
  std::shared_ptr<kestrova::desktop::state::AppState> state;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

class BenchApp final : public kestrova::desktop::run::AppHandle {
 public:
  explicit BenchApp(fs::path logs) : logs_(std::move(logs)) {}
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  std::optional<fs::path> log_dir() const override { return logs_; }
  std::optional<fs::path> data_dir() const override { return std::nullopt; }
  std::string version() const override { return std::string(kestrova::desktop::run::kVersion); }

 private:
  fs::path logs_;
};

void prepare() {
  Fixture& f = fixture();
  const Shape s = shape();
  f.root = kestrova::bench::make_scratch_dir("kestrova-bench-storage");
  f.app = f.root / "app";
  f.temp = f.root / "tmp";
  ::setenv("TMPDIR", f.temp.c_str(), 1);
  make_cache(f.app / "asset-cache", s);

  mirror::MirrorLink link;
  link.project_id = kestrova::domain::ProjectId::generate();
  link.remote_root = "/share/birds";
  link.local_root = mirror::mirror_dataset_root(f.app / "mirrors", link.project_id).string();
  link.pull_state = mirror::PullState::Complete;
  if (!mirror::write_link(f.app, link)) std::abort();
  const fs::path local(link.local_root);
  fs::create_directories(local / "images");
  fs::create_directories(local / "labels");
  for (int i = 0; i < s.copy_images; ++i) {
    put(local / "images" / fmt::format("img{}.jpg", i), 2000 + i % 1000);
    put(local / "labels" / fmt::format("img{}.txt", i), 40);
  }

  fs::create_directories(f.app / "logs");
  fs::create_directories(f.app / "indexes");
  for (int i = 0; i < s.old_files / 2; ++i) {
    const fs::path log = f.app / "logs" / fmt::format("kestrova.log.2020-01-{:05}", i);
    put(log, 300);
    old(log);
    const fs::path index = f.app / "indexes" / fmt::format("prj_{:026}.sqlite", i);
    put(index, 500);
    old(index);
  }
  const fs::path profiles = f.temp / "kestrova-ort-profiles";
  fs::create_directories(profiles);
  for (int i = 0; i < s.profile_files; ++i) {
    put(profiles / fmt::format("profile-{}.json", i), 100);
    old(profiles / fmt::format("profile-{}.json", i));
  }

  auto scheduler = kestrova::desktop::scheduler::WorkScheduler::create();
  auto cache = std::make_shared<kestrova::desktop::assets::AssetCache>(f.app / "asset-cache", 1ull << 40);
  f.state = std::make_shared<kestrova::desktop::state::AppState>(
      kestrova::project_store::identity::UserIdentity::make_new(), f.app, nullptr, cache, std::move(*scheduler), false);
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string du_command() {
  const Fixture& f = fixture();
  return fmt::format("du -sb '{}' '{}' '{}' '{}' '{}' > /dev/null", (f.app / "asset-cache").string(),
                     (f.app / "mirrors").string(), (f.app / "logs").string(), (f.app / "indexes").string(),
                     (f.temp / "kestrova-ort-profiles").string());
}

void BM_Summary(benchmark::State& state) {
  Fixture& f = fixture();
  BenchApp app(f.app / "logs");
  (void)storage::measure_storage(app, *f.state);  // warm the caches
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(storage::measure_storage(app, *f.state));
  kestrova::bench::record_best(state, "summary", kestrova::bench::seconds_since(start));
}
BENCHMARK(BM_Summary)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_DuBaseline(benchmark::State& state) {
  const std::string command = du_command();
  if (!shell(command)) return state.SkipWithError("du failed");
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    if (!shell(command)) return state.SkipWithError("du failed");
  kestrova::bench::record_best(state, "du -sb", kestrova::bench::seconds_since(start));
}
BENCHMARK(BM_DuBaseline)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

// Rounds taken in turn, each side first in as many rounds as the other, and everything written
// before a timing made durable first: on a file system that discards freed blocks as it deletes,
// the side that followed the writing of both copies would otherwise pay for their write-back, and
// the first removal after the writing is still often the slower one.
std::vector<std::pair<double, double>>& cleanup_rounds() {
  static std::vector<std::pair<double, double>> rounds;
  return rounds;
}

void BM_CleanAssetCache(benchmark::State& state) {
  Fixture& f = fixture();
  BenchApp app(f.app / "logs");
  const Shape s = shape();
  for (auto _ : state) {
    // The trees are made in the order they are removed, so that each side in its turn removes
    // the older one first: otherwise the cleanup would always remove the tree made first.
    const bool cleanup_first = cleanup_rounds().size() % 2 == 0;
    const fs::path trees[] = {f.app / "asset-cache", f.root / "rm-copy"};
    make_cache(trees[cleanup_first ? 0 : 1], s);
    make_cache(trees[cleanup_first ? 1 : 0], s);
    double cleanup = 0, rm = 0;
    const auto run_cleanup = [&] {
      ::sync();
      const auto start = std::chrono::steady_clock::now();
      const auto result = storage::run_cleanup(app, *f.state, {"assetCache"}, "bench");
      cleanup = kestrova::bench::seconds_since(start);
      return !result.items.empty() && result.items[0].status == storage::CleanupItemStatus::Cleaned;
    };
    const auto run_rm = [&] {
      ::sync();
      const auto start = std::chrono::steady_clock::now();
      const bool ok = shell(fmt::format("rm -rf '{}'", (f.root / "rm-copy").string()));
      rm = kestrova::bench::seconds_since(start);
      return ok;
    };
    if (!(cleanup_first ? run_cleanup() && run_rm() : run_rm() && run_cleanup()))
      return state.SkipWithError("a removal failed");
    cleanup_rounds().emplace_back(cleanup, rm);
    state.SetIterationTime(cleanup);
  }
}
BENCHMARK(BM_CleanAssetCache)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kestrova::bench::small_run() ? 1 : 6);

using kestrova::bench::median;

}  // namespace

int main(int argc, char** argv) {
  if (!kestrova::bench::run_benchmarks(argc, argv, [] { prepare(); })) return 1;
  if (const auto c = kestrova::bench::compare("summary", "du -sb"))
    std::printf("storage summary / du -sb = %.2f (summary %.1f ms, du -sb %.1f ms)\n", c->ratio(), c->measured * 1e3,
                c->baseline * 1e3);
  if (const auto& rounds = cleanup_rounds(); !rounds.empty()) {
    std::vector<double> cleanup, rm;
    std::string each;
    for (const auto& [c, r] : rounds) {
      cleanup.push_back(c);
      rm.push_back(r);
      each += fmt::format("{}{:.0f} / {:.0f} ms", each.empty() ? "" : ", ", c * 1e3, r * 1e3);
    }
    std::printf("assetCache cleanup / rm -rf = %.2f (medians of %zu rounds: cleanup %.1f ms, rm -rf %.1f ms; rounds %s)\n",
                median(cleanup) / median(rm), rounds.size(), median(cleanup) * 1e3, median(rm) * 1e3, each.c_str());
  }
  return 0;
}
