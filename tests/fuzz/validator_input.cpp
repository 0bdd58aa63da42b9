// The validator over any small project: every number may be NaN, infinite, huge or negative,
// rings may be empty, thresholds anything (caps of 0 and 1 included). The run must not fail and
// its output must keep its promises: the five-key order, at most the cap plus one summary per
// rule, the catalogue's severities, and a JSON form for every finding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kestrova/platform/json.hpp"
#include "kestrova/validator/catalogue.hpp"
#include "kestrova/validator/lib.hpp"
#include "support/scratch.hpp"

namespace {

namespace v = kestrova::validator;
namespace domain = kestrova::domain;
using kestrova::fuzz::fail;

// Turns the input into typed choices. The order of the draws is the input format: adding, dropping
// or swapping one changes what a saved input builds.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // Past the end every draw gives 0, so even an empty input builds a complete project.
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Gives 0 to n - 1 from one byte. With n of 0 it consumes nothing, and with n above 256 the
  // higher values are never reached.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : byte() % n; }
  bool flag() { return byte() & 1; }

  // Raw bits first: NaNs, infinities, subnormals and huge values all occur.
  double real() {
    const std::uint8_t kind = byte();
    // 160 of the 256 kinds give an ordinary number from -128 up to just under 128, in steps of
    // 1/256: an integer byte of 254 and a fraction byte of 128 make -1.5.
    if (kind < 160) return static_cast<double>(static_cast<std::int8_t>(byte())) + byte() / 256.0;
    std::uint64_t bits = 0;
    // The first byte drawn is the highest: 3F, F0 and six zeros make 1.0.
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | byte();
    double out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
  }

  std::uint32_t size_px() {
    // The largest 32-bit value is here because width times height then overflows unless it is
    // computed in 64 bits.
    static constexpr std::uint32_t kSizes[] = {0, 1, 31, 32, 100, 640, 4294967295u};
    return kSizes[below(std::size(kSizes))];
  }

  std::string text() {
    // Separators and dot names make odd paths; the non-ASCII pieces are letters with special case
    // mappings and a wide space.
    static constexpr const char* kPieces[] = {"a", "A", "/", "\\", ".", "..", ":", " ", "\u03A3", "\u0130", "\u3000", "car"};
    std::string out;
    for (std::size_t n = below(6); n > 0; --n) out += kPieces[below(std::size(kPieces))];
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// The braced lists below evaluate their draws from left to right, which keeps the meaning of an
// input fixed.
domain::Geometry geometry(Bytes& in) {
  switch (in.below(5)) {
    case 0: return domain::geometry::Box{in.real(), in.real(), in.real(), in.real()};
    case 1: return domain::geometry::OrientedBox{in.real(), in.real(), in.real(), in.real(), in.real()};
    case 2: {
      // Zero to three rings of zero to 13 points, so a polygon without rings and a ring without
      // points both occur.
      domain::geometry::Polygon polygon;
      for (std::size_t r = in.below(4); r > 0; --r) {
        domain::geometry::Ring ring;
        for (std::size_t p = in.below(14); p > 0; --p) {
          // Repeats and shared vertices make the interesting rings.
          if (!ring.empty() && in.below(4) == 0)
            ring.push_back(ring[in.below(ring.size())]);
          else
            ring.push_back({in.real(), in.real()});
        }
        polygon.rings.push_back(std::move(ring));
      }
      return polygon;
    }
    case 3: {
      domain::geometry::Keypoints keypoints;
      for (std::size_t n = in.below(8); n > 0; --n)
        keypoints.points.push_back(
            {in.real(), in.real(), static_cast<domain::geometry::KeypointVisibility>(in.below(3))});
      return keypoints;
    }
    // The ids run from m0 to m2, the same three the driver may list as empty or unloadable, so
    // those lookups can hit.
    default: return domain::geometry::Mask{{"m" + std::to_string(in.below(3)), 0}, in.size_px(), in.size_px()};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  v::Thresholds t;
  double* reals[] = {&t.bounds_tolerance_px, &t.tiny_area_px2,      &t.max_box_aspect,  &t.huge_area_share,
                     &t.duplicate_iou,       &t.overlap_iou,        &t.imbalance_share, &t.size_outlier_factor,
                     &t.max_image_aspect,    &t.stacked_keypoint_px, &t.min_train_share, &t.min_eval_share};
  // Without the flag the thresholds keep their defaults, so ordinary settings are exercised too.
  if (in.flag())
    for (double* r : reals) *r = in.real();
  static constexpr std::uint64_t kCaps[] = {0, 1, 2, 3, 5000};
  t.max_findings_per_rule = kCaps[in.below(std::size(kCaps))];
  t.size_outlier_min_samples = in.below(6);
  t.split_min_images = in.below(12);
  t.min_image_side_px = static_cast<std::uint32_t>(in.below(40));

  std::vector<domain::ImageRecord> images;
  v::ImageIdSet missing;
  v::HostFacts facts;
  v::ContentHashes hashes;
  // Shared by images and annotations and never reused, so a new id is distinct even when the drawn
  // byte repeats.
  std::uint64_t next = 1;
  for (std::size_t n = in.below(8); n > 0; --n) {
    domain::ImageRecord r;
    r.id = domain::ImageId(kestrova::platform::Ulid(in.byte(), next++));
    r.relative_path = in.text();
    r.width = in.size_px();
    r.height = in.size_px();
    r.split = static_cast<domain::DatasetSplit>(in.below(4));
    r.workflow_status = static_cast<domain::WorkflowStatus>(in.below(6));
    // One byte decides four facts, and its top two bits pick the hash. 73 is 64 + 8 + 1: the image
    // is missing and has hash "h1". With only four hashes, equal contents are common.
    const std::uint8_t facts_byte = in.byte();
    if (facts_byte & 1) missing.insert(r.id);
    if (facts_byte & 2) facts.unreadable_images.insert(r.id);
    if (facts_byte & 4) facts.zero_byte_images.insert(r.id);
    if (facts_byte & 8) hashes[r.id] = "h" + std::to_string(facts_byte >> 6);
    images.push_back(std::move(r));
  }

  v::AnnotationsByImage annotations;
  std::vector<domain::AnnotationId> ids;
  for (std::size_t n = in.below(32); n > 0; --n) {
    domain::annotation::Annotation a;
    // Once an id exists, about one annotation in eight takes an earlier one, which gives duplicate
    // ids.
    a.id = !ids.empty() && in.below(8) == 0 ? ids[in.below(ids.size())]
                                            : domain::AnnotationId(kestrova::platform::Ulid(7, next++));
    ids.push_back(a.id);
    const std::size_t at = in.below(images.size() + 1);
    // The index may be one past the last image. At most seven images take the numbers 1 to 7, so
    // the ids (9, 9) and (9, 8) belong to none of them.
    const domain::ImageId filed = at < images.size() ? images[at].id : domain::ImageId(kestrova::platform::Ulid(9, 9));
    // The annotation's own image id may disagree with the image it is filed under.
    a.image_id = in.below(6) == 0 ? domain::ImageId(kestrova::platform::Ulid(9, 8)) : filed;
    a.class_id = static_cast<domain::ClassId>(in.below(5));
    a.geometry = geometry(in);
    annotations[filed].push_back(std::move(a));
  }

  std::vector<domain::project::ClassDef> classes;
  // Class ids come from the same 0 to 4 as the annotations use, so classes may be repeated or
  // absent.
  for (std::size_t n = in.below(6); n > 0; --n)
    classes.push_back({static_cast<domain::ClassId>(in.below(5)), in.text(), ""});
  v::MaskIdSet empty_masks;
  for (int m = 0; m < 3; ++m) {
    if (in.flag()) empty_masks.insert("m" + std::to_string(m));
    if (in.flag()) facts.unloadable_masks.insert("m" + std::to_string(m));
  }
  std::optional<domain::project::PoseSchema> schema;
  if (in.flag()) {
    schema.emplace();
    // Covers 0 to 7, as the drawn keypoint lists do, so counts both match and differ.
    schema->keypoint_count = static_cast<std::uint32_t>(in.below(8));
  }

  const v::ValidationInput input{.images = images,
                                 .annotations = annotations,
                                 .classes = classes,
                                 .empty_masks = empty_masks,
                                 .missing_images = missing,
                                 .content_hashes = hashes,
                                 .host_facts = facts,
                                 .thresholds = t,
                                 .pose_schema = schema ? &*schema : nullptr};
  const v::SummarisedFindings out = v::run_validation_summarised(input);

  std::map<std::string, std::uint64_t> per_rule;
  for (std::size_t i = 0; i < out.findings.size(); ++i) {
    const v::Finding& f = out.findings[i];
    // Asks whether the later finding sorts before the earlier one, so equal neighbours pass.
    if (i > 0 && v::finding_less(f, out.findings[i - 1])) fail("findings out of order", f.message);
    if (f.severity != v::severity_of(f.rule_id)) fail("a severity not from the catalogue", f.rule_id);
    // The extra one is the summary: a cap of 0 still allows one finding per rule, a cap of 3
    // allows four.
    if (++per_rule[f.rule_id] > t.max_findings_per_rule + 1) fail("more findings than the cap allows", f.rule_id);
    const std::string text = kestrova::platform::json::to_compact(f);
    // Only reading back is required here; the finding read is not compared with the one written.
    if (!kestrova::platform::json::from_text<v::Finding>(text)) fail("a finding does not read back", text);
  }
  return 0;
}
