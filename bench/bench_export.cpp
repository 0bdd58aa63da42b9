// Exporting a YOLO detection project of 100,000 small JPEGs (1 to 8 boxes each, train and val
// folders of 1,000 images) open in memory: the whole job as `export_start` queues it (snapshot,
// sweep, writer, label digest, manifest, rename into place, history record) against `cp -r` of
// the images and labels; packing that export into one ZIP archive against
// `zip -q -r -6 -n .jpg:.jpeg:.png:.webp`, and into parts of 50 MB; the label digest against
// `sha256sum` of the label files as one stream, and a COCO export's `annotations.json` of
// 1,000,000 annotations against `sha256sum` of that file; and the preflight with a 70/20/10 split
// plan. Rounds in turn, medians.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "bench_app.hpp"
#include "bench_files.hpp"
#include "bench_support.hpp"
#include "commands/dispatcher.hpp"
#include "kestrova/editing/open_project.hpp"
#include "kestrova/export/config.hpp"
#include "kestrova/export/staging.hpp"
#include "kestrova/export/writer.hpp"
#include "kestrova/export/zip/pack.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/identity.hpp"
#include "state/app_state.hpp"

namespace fs = std::filesystem;
namespace ex = kestrova::export_;
namespace kd = kestrova::domain;
namespace commands = kestrova::desktop::commands;
namespace editing = kestrova::editing;
namespace state = kestrova::desktop::state;
using commands::Json;

namespace {

using kestrova::bench::encode_jpeg;
using kestrova::bench::write_file;

std::size_t image_count() { return kestrova::bench::small_run() ? 2'000 : 100'000; }
// The COCO export's annotations: 1,000,000 at full size.
constexpr std::size_t kCocoBoxesPerImage = 10;
// The rounds run inside a single benchmark iteration, and the medians are taken over them.
int rounds() { return kestrova::bench::small_run() ? 1 : 3; }
// KESTROVA_BENCH_EXPORT_ROWS=zip measures only the packing rows, over one folder export.
bool zip_rows_only() {
  // getenv gives null for an unset variable, which must not reach string_view.
  const char* v = std::getenv("KESTROVA_BENCH_EXPORT_ROWS");
  return v != nullptr && std::string_view(v) == "zip";
}

// The scratch folder is made on the first call and stays the same afterwards; everything this
// benchmark writes lies below it, and main removes it.
const fs::path& root() {
  static const fs::path r = kestrova::bench::make_scratch_dir("kestrova-bench-export");
  return r;
}
fs::path dataset() { return root() / "dataset"; }

// Turns the dispatcher's callback into a blocking call: settle() stores the reply text and wakes
// the waiter, and wait() parses it. The mutex guards the text, as the two may run on different
// threads.
class Answer final : public commands::Responder {
 public:
  void settle(std::string wire_text) override {
    std::lock_guard lock(mutex_);
    // The first reply wins; a later one is dropped.
    if (!text_) text_ = std::move(wire_text);
    ready_.notify_all();
  }
  Json wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers a reply that arrived before the wait began as well as a spurious
    // wakeup. There is no time limit, so a command that never settles blocks the benchmark.
    ready_.wait(lock, [&] { return text_.has_value(); });
    return Json::parse(*text_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<std::string> text_;
};

// State shared by all benchmarks, as they take no arguments of their own. Only the app exists from
// the start; generate() fills in the rest, and call() dereferences the dispatcher, so generate()
// has to run first.
struct Setup {
  std::shared_ptr<kestrova::bench::WaitingApp> app = std::make_shared<kestrova::bench::WaitingApp>("export-job");
  std::shared_ptr<state::AppState> state;
  std::unique_ptr<commands::Dispatcher> dispatcher;
  ex::ExportSnapshot coco;  // the same images with ten boxes each
};
Setup g;

// Sends one command through the dispatcher as the application would, waits for its reply and
// returns the "ok" value. A reply without one is printed and ends the process, because times of
// refused commands would mean nothing. The answer is shared, so it outlives whichever side
// finishes first.
Json call(std::string name, Json args) {
  auto answer = std::make_shared<Answer>();
  commands::dispatch_or_refuse(*g.dispatcher, commands::Call{std::move(name), std::move(args), answer});
  Json reply = answer->wait();
  if (!reply.contains("ok")) {
    std::fprintf(stderr, "%s\n", reply.dump().c_str());
    std::abort();
  }
  return reply["ok"];
}

kd::Annotation random_box(const kd::ImageRecord& record, std::mt19937& rng) {
  kd::Annotation a;
  a.id = kd::AnnotationId::generate();
  a.image_id = record.id;
  a.class_id = static_cast<kd::ClassId>(rng() % 80);
  // The first two numbers lie in 4 to 13 and the last two in 10 to 29, so position plus size
  // reaches 42 at most and stays inside the smallest image, 64 by 48. Braces evaluate from left to
  // right, so a given seed yields the same boxes.
  a.geometry = kd::geometry::Box{4.0 + rng() % 10, 4.0 + rng() % 10, 10.0 + rng() % 20, 10.0 + rng() % 20};
  return a;
}

// Writes the image files once and builds two sets of annotations over the same records: 1 to 8
// boxes each for the open project, and ten each for the COCO snapshot.
void generate() {
  const std::array<std::string, 4> jpegs = {encode_jpeg(64, 48, 1), encode_jpeg(96, 64, 2), encode_jpeg(128, 96, 3),
                                            encode_jpeg(80, 80, 4)};
  // Must match the sizes encoded above entry by entry, since image i takes both its bytes and its
  // recorded size from index i % 4.
  const std::array<std::pair<int, int>, 4> sizes = {{{64, 48}, {96, 64}, {128, 96}, {80, 80}}};
  // The fixed seed keeps box counts, classes and positions equal between runs; the ids are still
  // generated anew.
  std::mt19937 rng(7);
  kestrova::project_store::project::ProjectFile file;
  file.project_id = kd::ProjectId::generate();
  file.source.format = "yolo_detection";
  file.source.images_path = "images";
  for (int c = 0; c < 80; ++c) file.classes.push_back({static_cast<kd::ClassId>(c), fmt::format("class {}", c), "#000000"});
  std::vector<kd::ImageRecord> records;
  std::vector<kd::Annotation> annotations;
  g.coco.project_id = file.project_id;
  g.coco.dataset_root = dataset();
  g.coco.images_path = "images";
  // Copied here, because the file is moved into the project at the end.
  g.coco.classes = file.classes;
  for (std::size_t i = 0; i < image_count(); ++i) {
    const bool val = i % 10 == 9;
    // Every tenth image goes to val, and i / 1000 names the folder. Image 12,349 becomes
    // val/012/img_012349.jpg with the second JPEG, 96 by 64.
    const std::string rel = fmt::format("{}/{:03}/img_{:06}.jpg", val ? "val" : "train", i / 1000, i);
    fs::create_directories((dataset() / "images" / rel).parent_path());
    write_file(dataset() / "images" / rel, jpegs[i % 4]);
    auto record = *kd::ImageRecord::make(rel, static_cast<std::uint32_t>(sizes[i % 4].first),
                                         static_cast<std::uint32_t>(sizes[i % 4].second));
    record.split = val ? kd::DatasetSplit::Validation : kd::DatasetSplit::Train;
    const int boxes = 1 + static_cast<int>(rng() % 8);
    for (int b = 0; b < boxes; ++b) annotations.push_back(random_box(record, rng));
    std::vector<kd::Annotation> coco_list;
    for (std::size_t b = 0; b < kCocoBoxesPerImage; ++b) coco_list.push_back(random_box(record, rng));
    g.coco.annotations.emplace(record.id, std::move(coco_list));
    // The snapshot gets a copy and the project then takes the record itself, so the move has to
    // come last.
    g.coco.records.push_back(record);
    records.push_back(std::move(record));
  }
  g.state = std::make_shared<state::AppState>(kestrova::project_store::identity::UserIdentity::make_new(),
                                              root() / "app", nullptr, nullptr,
                                              std::move(*kestrova::desktop::scheduler::WorkScheduler::create()), false);
  *g.state->open_project.lock_recover() = editing::OpenProject::with_review_sets(
      dataset(), std::move(file), std::move(records), std::move(annotations),
      kestrova::project_store::review_sets::ReviewSets::empty());
  // The dispatcher needs the command table and the app first, then the state that the commands
  // work on.
  g.dispatcher = std::make_unique<commands::Dispatcher>(commands::build_command_table(), g.app);
  g.dispatcher->manage(g.state);
  ::sync();
}

using kestrova::bench::median;

// Wall time of a shell command, including the start of the shell. For a pipeline the exit status
// is that of its last command, so a failure further left does not abort.
double run_shell(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) std::abort();
  return kestrova::bench::seconds_since(start);
}

// The whole job, from the call of `export_start` to its "completed" event.
double folder_export(const fs::path& output) {
  ex::ExportConfig config;
  config.format = "yolo_detection";
  config.destination = ex::FolderDestination{output.parent_path().string(), output.filename().string()};
  Json args = Json::object();
  args["config"] = kestrova::platform::json::to_value(config);
  // The clock starts once the arguments are ready. The call returns with the command's reply, and
  // the app's wait then lasts until the job's final event; anything but "completed" aborts.
  const auto start = std::chrono::steady_clock::now();
  call("export_start", std::move(args));
  if (g.app->wait() != "completed") std::abort();
  return kestrova::bench::seconds_since(start);
}

double preflight() {
  ex::SplitPlanRequest plan;
  plan.train = 70;
  plan.validation = 20;
  plan.test = 10;
  // The same seed in each round, so every round asks for the same plan.
  plan.seed = 42;
  Json args = Json::object();
  args["format"] = "yolo_detection";
  args["filter"] = kestrova::platform::json::to_value(ex::ExportFilter{});
  args["splitPlan"] = kestrova::platform::json::to_value(plan);
  const auto start = std::chrono::steady_clock::now();
  const Json answer = call("export_preflight", std::move(args));
  const double seconds = kestrova::bench::seconds_since(start);
  // A preflight that finds the export impossible aborts, so its time never enters the median.
  if (!answer["canExport"].get<bool>()) std::abort();
  return seconds;
}

// The COCO detection export of the same images with ten boxes each, written once.
fs::path coco_export() {
  const fs::path output = root() / "coco";
  ex::ExportConfig config;
  config.format = "coco_detection";
  config.destination = ex::FolderDestination{root().string(), "coco"};
  // Staging and output share one parent folder, so the rename stays within a file system.
  const fs::path staging = root() / ex::staging_folder_name("coco");
  ex::StagingHold hold;
  const ex::ExportJobReporter reporter({});
  auto manifest = ex::run_export_into(staging, g.coco, config, "bench", {}, reporter, hold);
  // Checked from left to right: a failed export or a wrong count aborts before the rename. At full
  // size 100,000 images times 10 must give 1,000,000 annotations.
  if (!manifest || manifest->annotation_count != image_count() * kCocoBoxesPerImage ||
      ::rename(staging.c_str(), output.c_str()) != 0)
    std::abort();
  // The hold is kept until the folder has its final name, and the marker is removed from there.
  hold.release();
  ex::remove_marker(output);
  // Frees the million annotations before the digest is timed. A second call would find no images
  // to export, so this function can run only once per process.
  g.coco = {};
  return output;
}

// Without a maximum part size the result is a single archive; otherwise the size is in bytes.
double pack(const fs::path& folder, const fs::path& archive, std::optional<std::uint64_t> max_part_size) {
  const auto start = std::chrono::steady_clock::now();
  if (!kestrova::export_zip::write_zip(folder, archive, max_part_size, {})) std::abort();
  return kestrova::bench::seconds_since(start);
}

// Each round runs the measured work and its baseline one after the other on the same files, so
// both meet similar conditions. Every step leaves its time in a vector of its own.
void BM_Export(benchmark::State& state) {
  std::vector<double> exports, copies, packs, zips, parts, digests, sums, preflights;
  const fs::path work = root() / "work";
  const bool zip_only = zip_rows_only();
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      const fs::path out = work / "out";
      // The export from round one is kept when only packing is measured. Just the archives go,
      // because zip would update an existing baseline.zip instead of writing a new one.
      if (zip_only && round > 0) {
        fs::remove(work / "one.zip");
        fs::remove(work / "baseline.zip");
        for (const auto& entry : fs::directory_iterator(work))
          if (entry.path().filename().string().starts_with("parts")) fs::remove(entry.path());
      } else {
        kestrova::bench::remove_tree(work);
        // This also creates the parent folder of the export. The copy folder must be empty: if
        // copy/images existed, cp -r would put the images in a folder below it.
        fs::create_directories(work / "copy");
        exports.push_back(folder_export(out));
      }
      // The same files of the same sizes: the dataset's images and the labels the export wrote.
      if (!zip_only)
        copies.push_back(run_shell(fmt::format("cp -r '{}/images' '{}/copy/images' && cp -r '{}/labels' '{}/copy/labels'",
                                               dataset().string(), work.string(), out.string(), work.string())));
      packs.push_back(pack(out, work / "one.zip", std::nullopt));
      // Run from inside the export so that entry names are relative, with the archive outside it
      // so that it does not pack itself. The -n list stores images uncompressed.
      zips.push_back(run_shell(fmt::format("cd '{}' && zip -q -r -6 -n .jpg:.jpeg:.png:.webp '{}/baseline.zip' .",
                                           out.string(), work.string())));
      parts.push_back(pack(out, work / "parts.zip", 50'000'000));
      // The remaining vectors stay empty in this mode, and record below passes over them.
      if (zip_only) {
        std::printf("round %d: zip %.0f ms, zip -r %.0f ms, parts %.0f ms\n", round + 1, packs.back() * 1e3,
                    zips.back() * 1e3, parts.back() * 1e3);
        std::fflush(stdout);
        continue;
      }
      const auto digest_start = std::chrono::steady_clock::now();
      if (!ex::hash_label_content("yolo_detection", out)) std::abort();
      digests.push_back(kestrova::bench::seconds_since(digest_start));
      // Sorting fixes the order of the files, and cat joins them into one stream, so sha256sum
      // computes a single digest over all labels.
      sums.push_back(run_shell(fmt::format("cd '{}' && find labels -type f -print0 | sort -z | xargs -0 cat | sha256sum > /dev/null",
                                           out.string())));
      preflights.push_back(preflight());
      std::printf("round %d: export %.0f ms, cp %.0f ms; zip %.0f ms, zip -r %.0f ms, parts %.0f ms; digest %.0f ms, "
                  "sha256sum %.0f ms; preflight %.0f ms\n",
                  round + 1, exports.back() * 1e3, copies.back() * 1e3, packs.back() * 1e3, zips.back() * 1e3,
                  parts.back() * 1e3, digests.back() * 1e3, sums.back() * 1e3, preflights.back() * 1e3);
    }
  }
  const auto record = [&](const char* name, const std::vector<double>& seconds) {
    if (!seconds.empty()) kestrova::bench::record_seconds(state, name, median(seconds));
  };
  // main looks these names up in pairs, so a name changed here has to change there too.
  record("export", exports);
  record("cp", copies);
  record("pack", packs);
  record("zip", zips);
  record("parts", parts);
  record("digest", digests);
  record("sha256sum", sums);
  record("preflight", preflights);
}
// One iteration, since the rounds loop inside. Real time is used because the work runs partly in
// other processes, whose CPU time this thread does not show.
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_CocoDigest(benchmark::State& state) {
  // The export is written before the timed loop and is not part of the result.
  const fs::path out = coco_export();
  const std::string sum = fmt::format("sha256sum '{}' > /dev/null", (out / "annotations.json").string());
  std::vector<double> digests, sums;
  run_shell(sum);  // into the page cache
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      const auto start = std::chrono::steady_clock::now();
      if (!ex::hash_label_content("coco_detection", out)) std::abort();
      digests.push_back(kestrova::bench::seconds_since(start));
      sums.push_back(run_shell(sum));
      std::printf("round %d: COCO digest %.0f ms, sha256sum %.0f ms\n", round + 1, digests.back() * 1e3,
                  sums.back() * 1e3);
    }
  }
  state.counters["annotations.json MB"] = static_cast<double>(fs::file_size(out / "annotations.json")) / 1e6;
  kestrova::bench::record_seconds(state, "coco digest", median(digests));
  kestrova::bench::record_seconds(state, "coco sha256sum", median(sums));
}
// A single iteration, with the rounds inside it, as above.
BENCHMARK(BM_CocoDigest)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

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
    // The pair only serves to fetch the measured time; no ratio is printed, as the baseline writes
    // one archive and not parts. The preflight below is handled the same way.
    if (const auto c = kestrova::bench::compare("parts", "zip"))
      std::printf("bench_export write_zip into 50 MB parts %.0f ms\n", c->measured * 1e3);
    if (const auto c = kestrova::bench::compare("digest", "sha256sum"))
      std::printf("bench_export hash_label_content / sha256sum ratio %.2f (%.0f ms against %.0f ms)\n", c->ratio(),
                  c->measured * 1e3, c->baseline * 1e3);
    if (const auto c = kestrova::bench::compare("coco digest", "coco sha256sum"))
      std::printf("bench_export hash_label_content of annotations.json (%zu annotations) / sha256sum ratio %.2f (%.0f ms "
                  "against %.0f ms)\n",
                  image_count() * kCocoBoxesPerImage, c->ratio(), c->measured * 1e3, c->baseline * 1e3);
    if (const auto c = kestrova::bench::compare("preflight", "export"))
      std::printf("bench_export preflight with a 70/20/10 split plan %.0f ms\n", c->measured * 1e3);
  }
  // The state and dispatcher are let go before the folder that holds the app's data is deleted.
  // This also happens when the benchmarks did not run.
  g = {};
  kestrova::bench::remove_tree(root());
  return ran ? 0 : 1;
}
