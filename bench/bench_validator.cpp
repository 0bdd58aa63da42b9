// The validation rules over 100,000 images and 1,000,000 annotations (boxes, rotated boxes,
// polygons of 8 to 32 points, some concave or holed, a few keypoints and masks, 80 classes with a
// long tail, faults seeded for every rule group) against one shape area per annotation. Also the
// peak memory of a run over 20,000 identical files, in a child process of its own.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <random>

#include "bench_support.hpp"
#include "kestrova/validator/geom_util.hpp"
#include "kestrova/validator/lib.hpp"

namespace {

namespace v = kestrova::validator;
namespace domain = kestrova::domain;
using domain::geometry::Point;

// Measures the validator's running time and peak memory on synthetic records. A seeded generator
// fills one corpus, which is built on first use and then shared by both benchmarks: one runs all
// the rules over it, the other only sums shape areas as a baseline. Each stores its seconds under
// a name, and main looks the two names up again to print the ratio. The memory figures come from
// two child processes that build the same small record set, one with and one without validating
// it.
std::size_t image_count() { return kestrova::bench::small_run() ? 2'000 : 100'000; }
std::size_t annotation_count() { return image_count() * 10; }
std::size_t identical_count() { return kestrova::bench::small_run() ? 2'000 : 20'000; }

struct Corpus {
  std::vector<domain::ImageRecord> images;
  v::AnnotationsByImage annotations;
  std::vector<domain::project::ClassDef> classes;
  v::ContentHashes hashes;
  v::MaskIdSet empty_masks;
  v::HostFacts facts;
  domain::project::PoseSchema schema;
  // The real total, higher than annotation_count(): one image gets 1000 annotations instead of 10,
  // which makes 1,000,990 at full size.
  std::size_t annotations_made = 0;

  // The result points at this object's schema, so the corpus must outlive it and stay where it is.
  v::ValidationInput input() const {
    return {.images = images,
            .annotations = annotations,
            .classes = classes,
            .empty_masks = empty_masks,
            .content_hashes = hashes,
            .host_facts = facts,
            .pose_schema = &schema};
  }
};

// The first Ulid argument keeps image and annotation ids apart even when their numbers are equal.
domain::ImageId image_id(std::uint64_t n) { return domain::ImageId(kestrova::platform::Ulid(1, n)); }
domain::AnnotationId annotation_id(std::uint64_t n) { return domain::AnnotationId(kestrova::platform::Ulid(2, n)); }

// A star (concave) or a convex n-gon around (cx, cy).
domain::geometry::Ring ring_around(double cx, double cy, double r, int points, bool concave) {
  domain::geometry::Ring ring;
  for (int i = 0; i < points; ++i) {
    const double a = 2 * M_PI * i / points;
    // Odd corners of a concave ring sit at half the radius, which cuts the notches. The first
    // point is not repeated at the end.
    const double radius = concave && i % 2 == 1 ? r * 0.5 : r;
    ring.push_back({cx + radius * std::cos(a), cy + radius * std::sin(a)});
  }
  return ring;
}

// All draws come from one generator with a fixed seed, so adding, removing or reordering a draw
// changes everything generated after it.
struct Maker {
  std::mt19937_64 rng{34};
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
  bool chance(double p) { return uniform(0, 1) < p; }
  int integer(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  // Long tail: low ids far more common.
  domain::ClassId class_id() { return static_cast<domain::ClassId>(std::floor(80 * std::pow(uniform(0, 1), 3))); }

  domain::Geometry geometry(double w, double h) {
    const double bw = uniform(8, w / 4), bh = uniform(8, h / 4);
    const double x = uniform(0, w - bw), y = uniform(0, h - bh);
    // Drawn before the faults below but used only after them, so a seeded fault can replace a
    // shape of any kind. The rest splits into 50 % boxes, 20 % rotated boxes, 28 % polygons and 1
    // % each of keypoints and masks.
    const double kind = uniform(0, 1);
    if (chance(0.005)) return domain::geometry::Box{x, y, 2, 2};                 // tiny
    // At least 30 times as wide as high: a width of 30 gives a height of 1, a width of 90 gives 2.
    if (chance(0.005)) return domain::geometry::Box{x, y, bw, std::min(bw / 30, 2.0)};  // thin
    // Starts 5 pixels inside the right edge and is 60 wide, so 55 pixels lie outside.
    if (chance(0.005)) return domain::geometry::Box{w - 5, y, 60, bh};          // out of bounds
    if (kind < 0.5) return domain::geometry::Box{x, y, bw, bh};
    if (kind < 0.7) return domain::geometry::OrientedBox{x + bw / 2, y + bh / 2, bw, bh, uniform(-90, 90)};
    if (kind < 0.98) {
      const double r = std::min(bw, bh) / 2;
      // The first and third edges cross at (r / 2, r / 2).
      if (chance(0.002)) return domain::geometry::Polygon{{{{0, 0}, {r, r}, {r, 0}, {0, r}}}};  // bow-tie
      if (chance(0.001)) return domain::geometry::Polygon{{{{0, 0}, {r, r}, {2 * r, 2 * r}}}};  // a line
      domain::geometry::Polygon p{{ring_around(x + r, y + r, r, integer(8, 32), chance(0.3))}};
      // The notches of a star reach in to r / 2, so a hole of radius r / 4 stays inside the outer
      // ring.
      if (chance(0.1)) p.rings.push_back(ring_around(x + r, y + r, r / 4, 8, false));  // a hole
      return p;
    }
    if (kind < 0.99) {
      domain::geometry::Keypoints k;
      // 17 points, to agree with the keypoint_count that make_corpus sets in the schema.
      for (int i = 0; i < 17; ++i)
        k.points.push_back({uniform(0, w), uniform(0, h), domain::geometry::KeypointVisibility::Visible});
      return k;
    }
    return domain::geometry::Mask{{"mask-" + std::to_string(integer(0, 999)), 0}, static_cast<std::uint32_t>(w),
                                  static_cast<std::uint32_t>(h)};
  }
};

Corpus make_corpus() {
  Corpus c;
  Maker m;
  c.schema.keypoint_count = 17;
  for (domain::ClassId id = 0; id < 80; ++id) c.classes.push_back({id, "class " + std::to_string(id), "#FFFFFF"});
  static constexpr std::pair<std::uint32_t, std::uint32_t> kSizes[] = {
      {640, 480}, {1280, 720}, {1920, 1080}, {512, 512}, {800, 20}};
  const std::size_t n = image_count();
  const std::size_t per_image = annotation_count() / n;
  std::uint64_t next_annotation = 0;
  for (std::size_t i = 0; i < n; ++i) {
    domain::ImageRecord r;
    // Ids start at 1, so image_id(i) further down names the image before this one. A copied hash
    // can be copied again, which gives groups of more than two.
    r.id = image_id(i + 1);
    r.relative_path = fmt::format("images/{:06}.jpg", i);
    // Index 4, the flat 800 x 20 size, goes to about one image in a thousand; the others share the
    // first four sizes evenly.
    const auto [w, h] = kSizes[m.chance(0.001) ? 4 : m.integer(0, 3)];
    r.width = w;
    r.height = h;
    const double s = m.uniform(0, 1);
    r.split = s < 0.7 ? domain::DatasetSplit::Train
              : s < 0.85 ? domain::DatasetSplit::Validation
              : s < 0.95 ? domain::DatasetSplit::Test
                         : domain::DatasetSplit::Unassigned;
    // 1 % share their content with the image before them: duplicates, some across splits.
    c.hashes[r.id] = i > 0 && m.chance(0.01) ? c.hashes[image_id(i)] : fmt::format("{:064x}", i);
    auto& list = c.annotations[r.id];
    // The middle image is the crowded case: its 1000 boxes of 200 x 200 take only 10 * 7 = 70
    // different positions, so they all overlap and many coincide.
    const std::size_t count = i == n / 2 ? 1000 : per_image;
    for (std::size_t k = 0; k < count; ++k) {
      domain::annotation::Annotation a;
      a.id = annotation_id(++next_annotation);
      a.image_id = r.id;
      // Class ids run from 0 to 79, so 85 has no definition.
      a.class_id = m.chance(0.002) ? 85 : m.class_id();  // a few unknown classes
      a.geometry = i == n / 2 ? domain::geometry::Box{100.0 + k % 10, 100.0 + k % 7, 200, 200} : m.geometry(w, h);
      // Copies the geometry exactly but keeps its own id and class; k > 0 guards back() on an
      // empty list.
      if (m.chance(0.001) && k > 0) a.geometry = list.back().geometry;  // a near-identical pair
      list.push_back(std::move(a));
    }
    c.annotations_made += count;
    c.images.push_back(std::move(r));
  }
  // Marks every third of the 1000 mask names that geometry() can pick.
  for (int i = 0; i < 1000; i += 3) c.empty_masks.insert("mask-" + std::to_string(i));
  return c;
}

Corpus& corpus() {
  static std::unique_ptr<Corpus> c;
  if (!c) c = std::make_unique<Corpus>(make_corpus());
  return *c;
}

std::size_t last_findings = 0;

// The input is built once, outside the clock, and seconds adds up over the iterations.
void BM_Validate(benchmark::State& state) {
  const v::ValidationInput input = corpus().input();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto out = v::run_validation_summarised(input);
    seconds += kestrova::bench::seconds_since(start);
    last_findings = out.findings.size();
    benchmark::DoNotOptimize(out.findings.data());
  }
  kestrova::bench::record_seconds(state, "validate", seconds);
}
BENCHMARK(BM_Validate)->Iterations(2)->Unit(benchmark::kMillisecond);

// Walks the same annotations for the same number of iterations as BM_Validate, so the two totals
// compare directly. Geometries without a shape add nothing, and at() relies on make_corpus giving
// each image a list.
void BM_Baseline_ShapeAreas(benchmark::State& state) {
  const Corpus& c = corpus();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    double total = 0;
    for (const auto& image : c.images)
      for (const auto& a : c.annotations.at(image.id))
        if (const auto shape = v::geom_util::shape_of(a.geometry)) total += v::geom_util::shape_area(*shape);
    seconds += kestrova::bench::seconds_since(start);
    benchmark::DoNotOptimize(total);
  }
  kestrova::bench::record_seconds(state, "baseline", seconds);
}
BENCHMARK(BM_Baseline_ShapeAreas)->Iterations(2)->Unit(benchmark::kMillisecond);

// Peak resident memory in KiB of a child that builds 20,000 records of one content hash and,
// when `run`, validates them; 0 on failure.
long peak_kib(bool run) {
  // Both variants build the same records, so the difference between their peaks comes from the
  // validation.
  return kestrova::bench::child_peak_kib([run] {
    Corpus c;
    for (std::size_t i = 0; i < identical_count(); ++i) {
      domain::ImageRecord r;
      r.id = image_id(i + 1);
      r.relative_path = fmt::format("video/frames/blank-{:06}.png", i);
      r.width = 640;
      r.height = 480;
      c.hashes[r.id] = std::string(64, 'a');
      c.images.push_back(std::move(r));
    }
    std::size_t findings = 0;
    if (run) findings = v::run_validation_summarised(c.input()).findings.size();
    // A validating child that finds nothing counts as failed, since identical files must produce
    // findings here.
    return !run || findings > 0;
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Before the corpus is built in this process, so that each child starts small.
  const long input_peak = peak_kib(false);
  const long run_peak = peak_kib(true);
  if (!kestrova::bench::run_benchmarks(argc, argv, [] { corpus(); })) return 1;
  // The ratio is printed only if compare returns a result for the two names.
  if (const auto c = kestrova::bench::compare("validate", "baseline"))
    fmt::print(
        "rules over {} images and {} annotations vs one shape area per annotation: {:.2f} s vs {:.2f} s, ratio {:.2f} "
        "(target <= 3), {} findings\n",
        corpus().images.size(), corpus().annotations_made, c->measured, c->baseline, c->ratio(), last_findings);
  fmt::print("peak memory over {} identical files: records alone {:.1f} MB, with the run {:.1f} MB\n",
             identical_count(), input_peak / 1024.0, run_peak / 1024.0);
  return 0;
}
