// Exporting a YOLO detection project of 100,000 small JPEGs (1 to 8 boxes each, train and val
// folders of 1,000 images) held in memory: the folder export as the job runs it (sweep, writer,
// label digest, manifest, rename into place) against `cp -r` of the images and labels; packing
// that export into one ZIP archive against `zip -q -r -6 -n .jpg:.jpeg:.png:.webp`, and into parts
// of 50 MB; and the label digest against `sha256sum` of the label files as one stream. Rounds in
// turn, medians.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "bench_support.hpp"
#include "bench_files.hpp"
#include "export/staging.hpp"
#include "export/writer.hpp"
#include "export_zip/pack.hpp"

namespace fs = std::filesystem;
namespace ex = kestrova::desktop::export_;
namespace kd = kestrova::domain;

namespace {

using kestrova::bench::encode_jpeg;
using kestrova::bench::write_file;

std::size_t image_count() { return kestrova::bench::small_run() ? 2'000 : 100'000; }
int rounds() { return kestrova::bench::small_run() ? 1 : 3; }

const fs::path& root() {
  static const fs::path r = kestrova::bench::make_scratch_dir("kestrova-bench-export");
  return r;
}
fs::path dataset() { return root() / "dataset"; }

ex::ExportSnapshot g_snapshot;

void generate() {
  const std::array<std::string, 4> jpegs = {encode_jpeg(64, 48, 1), encode_jpeg(96, 64, 2), encode_jpeg(128, 96, 3),
                                            encode_jpeg(80, 80, 4)};
  const std::array<std::pair<int, int>, 4> sizes = {{{64, 48}, {96, 64}, {128, 96}, {80, 80}}};
  std::mt19937 rng(7);
  g_snapshot.project_id = kd::ProjectId::generate();
  g_snapshot.dataset_root = dataset();
  g_snapshot.images_path = "images";
  for (int c = 0; c < 80; ++c) g_snapshot.classes.push_back({static_cast<kd::ClassId>(c), fmt::format("class {}", c), "#000000"});
  for (std::size_t i = 0; i < image_count(); ++i) {
    const bool val = i % 10 == 9;
    const std::string rel = fmt::format("{}/{:03}/img_{:06}.jpg", val ? "val" : "train", i / 1000, i);
    fs::create_directories((dataset() / "images" / rel).parent_path());
    write_file(dataset() / "images" / rel, jpegs[i % 4]);
    auto record = *kd::ImageRecord::make(rel, static_cast<std::uint32_t>(sizes[i % 4].first),
                                         static_cast<std::uint32_t>(sizes[i % 4].second));
    record.split = val ? kd::DatasetSplit::Validation : kd::DatasetSplit::Train;
    std::vector<kd::Annotation> list;
    const int boxes = 1 + static_cast<int>(rng() % 8);
    std::string labels;
    for (int b = 0; b < boxes; ++b) {
      kd::Annotation a;
      a.id = kd::AnnotationId::generate();
      a.image_id = record.id;
      a.class_id = static_cast<kd::ClassId>(rng() % 80);
      a.geometry = kd::geometry::Box{4.0 + rng() % 10, 4.0 + rng() % 10, 10.0 + rng() % 20, 10.0 + rng() % 20};
      list.push_back(std::move(a));
    }
    g_snapshot.annotations.emplace(record.id, std::move(list));
    g_snapshot.records.push_back(std::move(record));
  }
  ::sync();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double run_shell(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) std::abort();
  return kestrova::bench::seconds_since(start);
}

// The job's folder export, minus the events: sweep, writer, rename, marker.
double folder_export(const fs::path& output) {
  const auto start = std::chrono::steady_clock::now();
  ex::ExportConfig config;
  config.format = "yolo_detection";
  config.destination = ex::FolderDestination{output.parent_path().string(), output.filename().string()};
  ex::sweep_stale_staging(output.parent_path(), kestrova::platform::time::now());
  const fs::path staging = output.parent_path() / ex::staging_folder_name(output.filename().string());
  ex::StagingHold hold;
  const ex::ExportJobReporter reporter({});
  auto manifest = ex::run_export_into(staging, g_snapshot, config, "bench", {}, reporter, hold);
  if (!manifest || ::rename(staging.c_str(), output.c_str()) != 0) std::abort();
  hold.release();
  ex::remove_marker(output);
  return kestrova::bench::seconds_since(start);
}

void BM_Export(benchmark::State& state) {
  std::vector<double> exports, copies, packs, zips, parts, digests, sums;
  const fs::path work = root() / "work";
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      fs::remove_all(work);
      fs::create_directories(work / "copy");
      exports.push_back(folder_export(work / "out"));
      const fs::path out = work / "out";
      // The same files of the same sizes: the dataset's images and the labels the export wrote.
      copies.push_back(run_shell(fmt::format("cp -r '{}/images' '{}/copy/images' && cp -r '{}/labels' '{}/copy/labels'",
                                             dataset().string(), work.string(), out.string(), work.string())));
      const auto start = std::chrono::steady_clock::now();
      auto packed = kestrova::desktop::export_zip::write_zip(out, work / "one.zip", std::nullopt, {});
      if (!packed) std::abort();
      packs.push_back(kestrova::bench::seconds_since(start));
      zips.push_back(run_shell(fmt::format("cd '{}' && zip -q -r -6 -n .jpg:.jpeg:.png:.webp '{}/baseline.zip' .",
                                           out.string(), work.string())));
      const auto split_start = std::chrono::steady_clock::now();
      if (!kestrova::desktop::export_zip::write_zip(out, work / "parts.zip", 50'000'000, {})) std::abort();
      parts.push_back(kestrova::bench::seconds_since(split_start));
      const auto digest_start = std::chrono::steady_clock::now();
      if (!ex::hash_label_content("yolo_detection", out)) std::abort();
      digests.push_back(kestrova::bench::seconds_since(digest_start));
      sums.push_back(run_shell(fmt::format("cd '{}' && find labels -type f -print0 | sort -z | xargs -0 cat | sha256sum > /dev/null",
                                           out.string())));
      std::printf("round %d: export %.0f ms, cp %.0f ms; zip %.0f ms, zip -r %.0f ms, parts %.0f ms; digest %.0f ms, sha256sum %.0f ms\n",
                  round + 1, exports.back() * 1e3, copies.back() * 1e3, packs.back() * 1e3, zips.back() * 1e3,
                  parts.back() * 1e3, digests.back() * 1e3, sums.back() * 1e3);
    }
  }
  kestrova::bench::record_seconds(state, "export", median(exports));
  kestrova::bench::record_seconds(state, "cp", median(copies));
  kestrova::bench::record_seconds(state, "pack", median(packs));
  kestrova::bench::record_seconds(state, "zip", median(zips));
  kestrova::bench::record_seconds(state, "parts", median(parts));
  kestrova::bench::record_seconds(state, "digest", median(digests));
  kestrova::bench::record_seconds(state, "sha256sum", median(sums));
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const bool ran = kestrova::bench::run_benchmarks(argc, argv, [] { generate(); });
  if (ran) {
    if (const auto c = kestrova::bench::compare("export", "cp"))
      std::printf("bench_export folder export / cp -r ratio %.2f (%.0f ms against %.0f ms; %zu images)\n", c->ratio(),
                  c->measured * 1e3, c->baseline * 1e3, image_count());
    if (const auto c = kestrova::bench::compare("pack", "zip"))
      std::printf("bench_export write_zip / zip -r ratio %.2f (%.0f ms against %.0f ms)\n", c->ratio(), c->measured * 1e3,
                  c->baseline * 1e3);
    if (const auto c = kestrova::bench::compare("parts", "zip"))
      std::printf("bench_export write_zip into 50 MB parts %.0f ms\n", c->measured * 1e3);
    if (const auto c = kestrova::bench::compare("digest", "sha256sum"))
      std::printf("bench_export hash_label_content / sha256sum ratio %.2f (%.0f ms against %.0f ms)\n", c->ratio(),
                  c->measured * 1e3, c->baseline * 1e3);
  }
  std::error_code ec;
  fs::remove_all(root(), ec);
  return ran ? 0 : 1;
}
