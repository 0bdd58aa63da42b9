// Editing one image that holds 10,000 annotations (boxes, polygons, oriented boxes, keypoints),
// alone and among 1,000,000 other images: each of updateGeometry, updateClass, delete and create
// applied and then undone by the engine, against copying that image's annotation vector in the
// same run. Each benchmark keeps the time of every edit and undo; the closing lines give their
// medians. The whole annotations_apply_operation command (lease, change log, index refresh) is
// timed once per size at 10,000 annotations, without a target.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "commands/annotations/annotations.hpp"
#include "commands/side_writes.hpp"
#include "kestrova/editing/apply.hpp"
#include "kestrova/editing/history.hpp"
#include "kestrova/editing/open_project.hpp"
#include "kestrova/project_store/identity.hpp"
#include "kestrova/project_store/index.hpp"
#include "state/app_state.hpp"

namespace domain = kestrova::domain;
namespace editing = kestrova::editing;
namespace state = kestrova::desktop::state;
namespace g = kestrova::domain::geometry;
using kestrova::platform::Ulid;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t annotation_count() { return kestrova::bench::small_run() ? 500 : 10'000; }
std::size_t other_image_count() { return kestrova::bench::small_run() ? 2'000 : 1'000'000; }

// The remainder of k by 4 picks the kind, so 10,000 annotations hold 2,500 of each, and the
// position follows from k alone. For k = 5, x is 5, y is 35 and the result is a polygon.
domain::Geometry shape(std::size_t k) {
  const double x = static_cast<double>(k % 1800), y = static_cast<double>((k * 7) % 1000);
  switch (k % 4) {
    case 0:
      return g::Box{x, y, 40.5, 30.25};
    case 1: {
      g::Ring ring;
      // The x offset runs 0, 10, 20, 0 and so on while y grows by 7, so the eight points zigzag
      // down to (x + 10, y + 49). The first point is not repeated at the end.
      for (int i = 0; i < 8; ++i) ring.push_back({x + 10 * (i % 3), y + 7 * i});
      return g::Polygon{{ring}};
    }
    case 2:
      return g::OrientedBox{x + 20, y + 20, 40, 18, 33.5};
    default: {
      g::Keypoints kp;
      // Points 0, 5, 10 and 15 are not labeled, which leaves 13 of the 17 visible.
      for (int i = 0; i < 17; ++i)
        kp.points.push_back({x + i, y + 2 * i, i % 5 == 0 ? g::KeypointVisibility::NotLabeled : g::KeypointVisibility::Visible});
      return kp;
    }
  }
}

// The target is images[0], and its annotations are the first annotation_count() entries of the
// vector; setup() relies on that when it picks the middle one by index.
struct Corpus {
  std::vector<domain::ImageRecord> images;
  std::vector<domain::Annotation> annotations;
  domain::ImageId target;
};

// The edited image first, then the others with one box each.
Corpus make_corpus(std::size_t others) {
  Corpus c;
  const domain::UserId user(Ulid(0x018F000000000000ULL, 1));
  auto add_image = [&](std::size_t i) {
    domain::ImageRecord r;
    // Ids are built from a fixed first half and a counter instead of being generated, so every run
    // edits the same corpus.
    r.id = domain::ImageId(Ulid(0x018F000000010000ULL, i));
    r.relative_path = fmt::format("images/frame_{:07}.jpg", i);
    r.width = 1920;
    r.height = 1080;
    c.images.push_back(std::move(r));
  };
  auto add_annotation = [&](const domain::ImageId& image, std::size_t k) {
    domain::Annotation a;
    // k is both the id and the source of the class and shape, so it must be unique over the whole
    // corpus. The target uses 0 to 9,999 and the other image i uses 10,000 + i.
    // BM_ApplyOperationCommand rebuilds an id from its k as well.
    a.id = domain::AnnotationId(Ulid(0x018F000000020000ULL, k));
    a.image_id = image;
    a.class_id = static_cast<domain::ClassId>(k % 3);
    a.geometry = shape(k);
    a.created_by = user;
    a.updated_by = user;
    c.annotations.push_back(std::move(a));
  };
  c.images.reserve(others + 1);
  c.annotations.reserve(annotation_count() + others);
  add_image(0);
  c.target = c.images[0].id;
  for (std::size_t k = 0; k < annotation_count(); ++k) add_annotation(c.target, k);
  for (std::size_t i = 1; i <= others; ++i) {
    add_image(i);
    // The image is pushed first because its id is read back from the end of the vector. That
    // reference stays valid during the call, which only grows the annotations.
    add_annotation(c.images.back().id, annotation_count() + i);
  }
  return c;
}

kestrova::project_store::project::ProjectFile project_file() {
  kestrova::project_store::project::ProjectFile p;
  p.project_id = domain::ProjectId(Ulid(0x018F000000030000ULL, 1));
  // Classes 0 to 2 cover the k % 3 of the corpus, the round % 3 of the class edits and the class 1
  // of a created box.
  p.classes = {{0, "a", "#FF0000"}, {1, "b", "#00FF00"}, {2, "c", "#0000FF"}};
  return p;
}

// One open project per corpus size, with the annotation that the edits aim at. The root is removed
// at the end of main.
struct Setup {
  std::filesystem::path root;
  editing::OpenProject project;
  domain::ImageId target;
  domain::AnnotationId middle;
};

std::map<std::size_t, std::unique_ptr<Setup>>& setups() {
  static std::map<std::size_t, std::unique_ptr<Setup>> s;
  return s;
}

// Builds the project of a size on first use and returns the same one afterwards. The library may
// call a benchmark function several times while it settles the iteration count, and a million
// images should not be rebuilt each time.
Setup& setup(std::size_t others) {
  auto& slot = setups()[others];
  if (!slot) {
    Corpus c = make_corpus(others);
    const auto root = kestrova::bench::make_scratch_dir("bench-editing");
    // Both ids are copied out before the corpus is moved into the project. At 10,000 annotations
    // the middle one is number 5,000.
    const auto middle = c.annotations[annotation_count() / 2].id;
    const auto target = c.target;
    slot = std::make_unique<Setup>(Setup{root,
                                         editing::OpenProject::with_review_sets(
                                             root, project_file(), std::move(c.images), std::move(c.annotations),
                                             kestrova::project_store::review_sets::ReviewSets::empty()),
                                         target, middle});
  }
  return *slot;
}

// Seconds per edit, keyed by kind and number of other images, such as "delete 0". The samples of
// all calls of a benchmark add up here, including the library's trial calls.
std::map<std::string, std::vector<double>>& samples() {
  static std::map<std::string, std::vector<double>> s;
  return s;
}

using kestrova::bench::median;

// The round varies the new box or class: round 105 moves the box to x = 5 and asks for class 0. A
// kind other than the three named ones gives a create.
editing::AnnotationOperation operation_for(const std::string& kind, const Setup& s, std::size_t round) {
  using namespace editing::operations;
  if (kind == "updateGeometry")
    return {UpdateGeometry{s.middle, g::Box{static_cast<double>(round % 100), 4, 50, 60}}};
  if (kind == "updateClass") return {UpdateClass{s.middle, static_cast<domain::ClassId>(round % 3)}};
  if (kind == "delete") return {Delete{s.middle}};
  return {Create{s.target, 1, g::Box{10, 20, 30, 40}}};
}

// Each round applies one edit and takes it back, so the next round starts from the same
// annotations and the times stay comparable. The operation is built before the clock starts.
void BM_EditAndUndo(benchmark::State& st, std::string kind, std::size_t others) {
  Setup& s = setup(others);
  const domain::UserId user(Ulid(0x018F000000000000ULL, 2));
  auto& times = samples()[fmt::format("{} {}", kind, others)];
  std::size_t round = 0;
  for (auto _ : st) {
    const auto op = operation_for(kind, s, round++);
    const auto start = Clock::now();
    auto done = editing::apply_operation(s.project, op, user);
    auto undone = editing::step_history(s.project, editing::Direction::Undo);
    const double seconds = kestrova::bench::seconds_since(start);
    // The results are checked after the clock has stopped, and they live to the end of the loop
    // body, so freeing them is not timed either. The loop must be left after SkipWithError.
    if (!done || !undone) {
      st.SkipWithError("the edit or its undo was refused");
      break;
    }
    times.push_back(seconds);
    st.SetIterationTime(seconds);
  }
}

// The yardstick for the edits: a full copy of the target's vector, made from the same project they
// change. The copy is freed after the time is taken.
void BM_CopyAnnotationVector(benchmark::State& st, std::size_t others) {
  Setup& s = setup(others);
  auto& times = samples()[fmt::format("copy {}", others)];
  for (auto _ : st) {
    const auto start = Clock::now();
    std::vector<domain::Annotation> copy = s.project.annotations_by_image.at(s.target);
    // Keeps the compiler from dropping a copy that nothing reads.
    benchmark::DoNotOptimize(copy.data());
    const double seconds = kestrova::bench::seconds_since(start);
    times.push_back(seconds);
    st.SetIterationTime(seconds);
  }
}

// The whole command on a project with a local index: lease, change log, index refresh.
void BM_ApplyOperationCommand(benchmark::State& st) {
  // Built once and kept for later calls of this function. Without a usable index there is nothing
  // to measure, so the run aborts.
  static std::shared_ptr<state::AppState> app = [] {
    Corpus c = make_corpus(0);
    const auto root = kestrova::bench::make_scratch_dir("bench-editing-command");
    auto file = project_file();
    // The index reads the file, images and annotations here, before they are moved into the
    // project below.
    auto index = kestrova::project_store::index::ProjectIndex::open_or_rebuild_with_progress(
        root / "index.sqlite", file.project_id, "gen", file.classes, c.images, c.annotations);
    if (!index) std::abort();
    auto scheduler = kestrova::desktop::scheduler::WorkScheduler::create();
    auto a = std::make_shared<state::AppState>(kestrova::project_store::identity::UserIdentity::make_new(),
                                               root / "app-data", nullptr, nullptr, std::move(*scheduler), false);
    *a->open_project.lock_recover() =
        editing::OpenProject::with_review_sets(root, std::move(file), std::move(c.images), std::move(c.annotations),
                                             kestrova::project_store::review_sets::ReviewSets::empty())
            .with_index(*index);
    return a;
  }();
  // The corpus is gone by now, so the id is rebuilt by the numbering of make_corpus.
  const domain::AnnotationId middle(Ulid(0x018F000000020000ULL, annotation_count() / 2));
  std::size_t round = 0;
  for (auto _ : st) {
    // Nothing is undone here; the class steps through 0, 1, 2, so neighbouring rounds ask for
    // different ones.
    editing::AnnotationOperation op{editing::operations::UpdateClass{middle, static_cast<domain::ClassId>(round++ % 3)}};
    auto done = kestrova::desktop::commands::annotations::apply_operation(*app, op);
    // Inside the loop, so its time counts as part of the command.
    kestrova::desktop::commands::side_writes::drain();
    if (!done) {
      st.SkipWithError("the command was refused");
      break;
    }
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_CopyAnnotationVector, alone, 0)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EditAndUndo, updateGeometry_alone, std::string("updateGeometry"), 0)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EditAndUndo, updateClass_alone, std::string("updateClass"), 0)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EditAndUndo, delete_alone, std::string("delete"), 0)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EditAndUndo, create_alone, std::string("create"), 0)->UseManualTime()->Unit(benchmark::kMicrosecond);
// The first benchmark to need the large corpus. Building it takes long but stays out of the
// results, which use manual time.
BENCHMARK_CAPTURE(BM_CopyAnnotationVector, among_others, other_image_count())->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EditAndUndo, updateGeometry_among_others, std::string("updateGeometry"), other_image_count())->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EditAndUndo, updateClass_among_others, std::string("updateClass"), other_image_count())->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EditAndUndo, delete_among_others, std::string("delete"), other_image_count())->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EditAndUndo, create_among_others, std::string("create"), other_image_count())->UseManualTime()->Unit(benchmark::kMicrosecond);
// No manual time here: the library times the whole loop body, and samples() gets nothing.
BENCHMARK(BM_ApplyOperationCommand)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Nothing to prepare, since setup() builds the projects on demand.
  if (!kestrova::bench::run_benchmarks(argc, argv, [] {})) return 1;
  for (std::size_t others : {std::size_t{0}, other_image_count()}) {
    const double copy = median(samples()[fmt::format("copy {}", others)]);
    std::printf("%zu annotations on one image, %zu other images; copying its annotation vector: %.1f us (median)\n",
                annotation_count(), others, copy * 1e6);
    for (const char* kind : {"updateGeometry", "updateClass", "delete", "create"}) {
      const auto& v = samples()[fmt::format("{} {}", kind, others)];
      // A kind that a benchmark filter left out has no samples and gets no line.
      if (v.empty()) continue;
      const double m = median(v);
      std::printf("  %-15s edit and undo: %.1f us (median of %zu), %.3f x the copy\n", kind, m * 1e6, v.size(),
                  copy > 0 ? m / copy : 0.0);
    }
  }
  std::fflush(stdout);
  for (auto& [others, s] : setups()) {
    std::error_code ignored;
    std::filesystem::remove_all(s->root, ignored);
  }
  return 0;
}
