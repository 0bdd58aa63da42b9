#pragma once
// The validator: one in-memory snapshot of a project in, the ordered and capped findings out.
// Pure: it reads no file, takes no lock, starts no thread and cannot fail; it only ends early,
// with nothing found, when the caller's cancel test says so.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/domain/project.hpp"
#include "kestrova/validator/finding.hpp"

namespace kestrova::validator {

using ImageIdSet = std::unordered_set<domain::ImageId>;
using MaskIdSet = std::unordered_set<std::string>;
using AnnotationsByImage = std::unordered_map<domain::ImageId, std::vector<domain::annotation::Annotation>>;
using ContentHashes = std::unordered_map<domain::ImageId, std::string>;

// A read-only reference to the caller's value that defaults to an empty one, so an input can
// name only what a run needs.
template <class T>
class Borrowed {
 public:
  Borrowed() noexcept : value_(&empty()) {}
  Borrowed(const T& value) noexcept : value_(&value) {}  // NOLINT: borrows implicitly
  Borrowed(const T&&) = delete;                         // would dangle

  const T& get() const noexcept { return *value_; }
  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_; }

 private:
  static const T& empty() {
    static const T value{};
    return value;
  }
  const T* value_;
};

// What the host knows of the files on disk, gathered before a run.
struct HostFacts {
  ImageIdSet unreadable_images;  // status or content could not be read
  ImageIdSet zero_byte_images;   // a regular file of length 0
  MaskIdSet unloadable_masks;    // mask data failed to load, or the id is no usable folder name
};

struct Thresholds {
  double bounds_tolerance_px = 0.5;
  double tiny_area_px2 = 16.0;
  double max_box_aspect = 20.0;
  double huge_area_share = 0.95;
  double duplicate_iou = 0.9;
  double overlap_iou = 0.95;
  double imbalance_share = 0.05;
  double size_outlier_factor = 5.0;
  std::uint64_t size_outlier_min_samples = 5;
  double max_image_aspect = 10.0;
  double stacked_keypoint_px = 1.0;
  double min_train_share = 0.6;
  double min_eval_share = 0.1;
  std::uint64_t split_min_images = 10;
  std::uint64_t max_findings_per_rule = 5000;
  std::uint32_t min_image_side_px = 32;
};

// Evidence lists at most this many paths of a group; how many more there were goes under
// "omittedPaths".
inline constexpr std::size_t kMaxListedPaths = 100;

// What every scan passes.
inline constexpr Thresholds kDefaultThresholds{};

// Everything is borrowed from the caller for the duration of the run.
struct ValidationInput {
  std::span<const domain::ImageRecord> images;
  Borrowed<AnnotationsByImage> annotations;
  std::span<const domain::project::ClassDef> classes;
  Borrowed<MaskIdSet> empty_masks;
  Borrowed<ImageIdSet> missing_images;
  Borrowed<ContentHashes> content_hashes;
  Borrowed<HostFacts> host_facts;
  Thresholds thresholds = kDefaultThresholds;
  const domain::project::PoseSchema* pose_schema = nullptr;  // none when the project has none
  // Asked every few thousand annotations or pairs of annotations, and between the rule groups;
  // true ends the run. None: the run goes to its end.
  std::function<bool()> is_cancelled;
};

struct SummarisedFindings {
  std::vector<Finding> findings;
  std::map<std::string, std::uint64_t, std::less<>> suppressed;  // rule id -> findings left out
  bool cancelled = false;  // the cancel test stopped the run: nothing is found
};

// Runs every rule group in its fixed order, then sorts, caps per rule and summarises.
SummarisedFindings run_validation_summarised(const ValidationInput& input);

// The final pass alone: stable sort by the five keys, the per-rule cap with one summary finding
// per capped rule, and the second sort.
SummarisedFindings summarise(std::vector<Finding> findings, std::uint64_t max_findings_per_rule);

// The stable order of findings: severity (error first), rule id, image id and annotation id
// (absent first), message.
bool finding_less(const Finding& a, const Finding& b);

}  // namespace kestrova::validator
