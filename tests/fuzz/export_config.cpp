// The export configuration as the preflight's arguments and as an ExportConfig: whatever reads
// is selected, planned (its pattern through RE2) and resolved over a fixed set of images; a plan
// puts every image in exactly one split of non-zero share and the fingerprint is six hex digits.
#include <cstddef>
#include <cstdint>
#include <set>

#include "kestrova/export/config.hpp"
#include "kestrova/export/destination.hpp"
#include "kestrova/export/manifest.hpp"
#include "kestrova/export/selection/split_plan.hpp"
#include "kestrova/platform/json.hpp"
#include "support/scratch.hpp"

namespace {

namespace ex = kestrova::export_;
namespace sel = kestrova::export_selection;
namespace json = kestrova::platform::json;
using kestrova::fuzz::fail;

// Built on first use and never freed, so image ids and the pointers that a selection holds stay
// valid from one input to the next.
const std::vector<kestrova::domain::ImageRecord>& images() {
  static const auto* const records = [] {
    auto* out = new std::vector<kestrova::domain::ImageRecord>();
    const char* paths[] = {"images/train/cam1_001.jpg", "images/train/cam1_002.jpg", "images/val/cam2_001.jpg",
                           "a/b/c.png", "top.jpg", "images/test/x_y_z.jpeg", "train/images/q.jpg", ".hidden"};
    int i = 0;
    for (const char* p : paths) {
      // The result is dereferenced unchecked, so each path in the list must be one that make
      // accepts.
      auto r = *kestrova::domain::ImageRecord::make(p, 10, 10);
      // Eight images run through status values 0 to 5 and then 0 and 1 again; images 0, 3 and 6
      // also carry a tag, giving the filter something to tell apart.
      r.workflow_status = static_cast<kestrova::domain::WorkflowStatus>(i % 6);
      if (i % 3 == 0) r.qc_tags = {kestrova::domain::image::QcTag::other("n")};
      out->push_back(std::move(r));
      ++i;
    }
    return out;
  }();
  return *records;
}

struct PreflightArgs {
  std::string format;
  sel::ExportFilter filter;
  std::optional<sel::SplitPlanRequest> split_plan;
  std::optional<ex::PoseBoxSettings> pose_box;
  std::optional<std::uint64_t> request_id;
};

// Selects, plans if a split was given, and takes the fingerprint in either case. A plan that is
// refused is a valid outcome; only one that is returned has its promises checked.
void exercise(std::string_view format, const sel::ExportFilter& filter, const std::optional<sel::SplitPlanRequest>& split,
              const std::optional<ex::PoseBoxSettings>& pose_box) {
  const auto selection = sel::select(images(), filter);
  if (split) {
    std::map<kestrova::domain::ImageId, std::string> hashes;
    // Images 0, 2, 4 and 6 get h0, h2, h0 and h2, so two pairs share a hash, while the odd ones
    // have none and the lookup below returns null for them.
    for (std::size_t i = 0; i < images().size(); i += 2) hashes[images()[i].id] = "h" + std::to_string(i % 4);
    auto plan = sel::plan_splits(
        selection, [](const kestrova::domain::ImageId&) { return std::span<const kestrova::domain::Annotation>(); },
        [&](const kestrova::domain::ImageId& id) -> const std::string* {
          auto it = hashes.find(id);
          return it == hashes.end() ? nullptr : &it->second;
        },
        *split);
    if (plan) {
      // Equal sizes, together with finding each selected image below, rule out both a missing
      // image and an extra one.
      if (plan->assignment.size() != selection.size()) fail("a plan left an image out or counted one twice");
      // Indexed by the numeric value of the assigned split, so the order train, validation, test
      // must match that enum.
      const std::uint32_t share[] = {split->train, split->validation, split->test};
      std::uint64_t counted[3] = {};
      for (const auto* image : selection) {
        auto it = plan->assignment.find(image->id);
        // The next line dereferences the iterator, so this relies on fail not returning.
        if (it == plan->assignment.end()) fail("an image has no split");
        const auto s = static_cast<std::size_t>(it->second);
        // The range test must come first, as it guards the index into share.
        if (s > 2 || share[s] == 0) fail("an image went to a split of no share");
        ++counted[s];
      }
      if (counted[0] != plan->counts.train || counted[1] != plan->counts.validation || counted[2] != plan->counts.test)
        fail("the counts do not match the assignment");
    }
  }
  const std::string fp = ex::config_fingerprint(format, filter, split, 3, pose_box);
  if (fp.size() != 6 || fp.find_first_not_of("0123456789abcdef") != std::string::npos) fail("fingerprint", fp);
}

}  // namespace

namespace kestrova::platform::json {
// Tells the JSON reader how to fill PreflightArgs. Format and filter are plain fields, the other
// three are optional, and splitPlan, poseBox and requestId are the names used in the text for the
// snake_case members.
template <>
struct Record<PreflightArgs> {
  using T = PreflightArgs;
  static constexpr std::string_view name = "PreflightArgs";
  static constexpr bool accept_array = false;
  static constexpr auto fields = std::tuple{field("format", &T::format), field("filter", &T::filter),
                                            optional_field("splitPlan", &T::split_plan, Absent::null),
                                            optional_field("poseBox", &T::pose_box, Absent::null),
                                            optional_field("requestId", &T::request_id, Absent::null)};
};
}  // namespace kestrova::platform::json

// The same text is tried in both forms independently, so one input may exercise either, both or
// neither. Text that does not parse is simply passed over, and broken promises are reported
// through fail, not the return value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kestrova::fuzz::as_text(data, size);
  if (auto args = json::from_text<PreflightArgs>(text)) exercise(args->format, args->filter, args->split_plan, args->pose_box);
  if (auto config = json::from_text<ex::ExportConfig>(text)) {
    exercise(config->format, config->filter, config->split_plan, config->pose_box);
    (void)ex::resolve_destination(config->destination);
  }
  return 0;
}
