/*
 * Reads the image list filters from a request and applies them to the open project's records in
 * memory. The filters become an ImageScope, each record has to pass every condition that is set,
 * and the survivors are sorted by compare_for_order. A condition that is not set lets all records
 * through.
 */
#include "commands/images/filters.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "kestrova/validator/scan/findings.hpp"
#include "kestrova/editing/open_project.hpp"

namespace kestrova::desktop::commands::images {
namespace json = platform::json;
using project_store::index::ImageOrder;
using project_store::index::ImageScope;
using project_store::index::QcFilter;

project_store::index::ImageScope ImageListFilters::scope(const std::filesystem::path& root) const {
  ImageScope out;
  out.status = workflow_status;
  out.review_set_id = review_set_id;
  out.split = split;
  out.qc = qc;
  out.order = order;
  // The rule is resolved to image ids here. Without a rule the ids stay unset, which means no
  // restriction; a set but empty list would let no image through.
  if (finding_rule) out.ids = validator::scan::images_with_finding(root, *finding_rule);
  return out;
}

// Only the known filter keys are copied, so other arguments in the same object do not reach the
// parser. A request that is not an object is read like an empty one.
std::expected<ImageListFilters, std::string> read_spread_filters(const json::Value& request) {
  json::Value picked = json::Value::object();
  if (request.is_object()) {
    for (std::string_view key : ImageListFilters::kKeys) {
      if (auto found = request.find(key); found != request.end()) picked[std::string(key)] = *found;
    }
  }
  auto filters = json::from_value<ImageListFilters>(picked);
  if (!filters) return std::unexpected(filters.error().text());
  return std::move(*filters);
}

namespace {

// A value whose JSON is "abc" prints as Some("abc"), an unset one as None.
template <class T>
std::string optional_debug(const std::optional<T>& value) {
  if (!value) return "None";
  return fmt::format("Some({})", json::to_compact(*value));
}

bool qc_matches(const QcFilter& filter, const domain::ImageRecord& record) {
  return std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, QcFilter::Any>) {
          return !record.qc_tags.empty();
        } else if constexpr (std::is_same_v<K, QcFilter::None>) {
          return record.qc_tags.empty();
        } else {
          // One shared key is enough: filter keys x, y match an image tagged y, z. An empty filter
          // list matches nothing.
          return std::ranges::any_of(record.qc_tags, [&](const domain::QcTag& tag) {
            const std::string key = tag.key();
            return std::ranges::find(kind.tags, key) != kind.tags.end();
          });
        }
      },
      filter.value);
}

}  // namespace

std::string debug_text(const ImageListFilters& f) {
  return fmt::format(
      "ImageListFilters {{ workflow_status: {}, review_set_id: {}, split: {}, qc: {}, finding_rule: {}, order: {} }}",
      optional_debug(f.workflow_status), optional_debug(f.review_set_id), optional_debug(f.split),
      optional_debug(f.qc), optional_debug(f.finding_rule), f.order.kind() == ImageOrder::Path ? "Path" : "ApprovedDesc");
}

// Newest approval first, then images without one; ties fall through to path and id.
std::strong_ordering compare_for_order(ImageOrder order, const domain::ImageRecord& a, const domain::ImageRecord& b) {
  if (order.kind() == ImageOrder::ApprovedDesc) {
    if (a.approved_at && b.approved_at) {
      // The operands are swapped to get descending order: with a at 20 and b at 10, 10 <=> 20 is
      // less, so a comes first.
      if (auto c = *b.approved_at <=> *a.approved_at; c != 0) return c;
    } else if (a.approved_at || b.approved_at) {
      return a.approved_at ? std::strong_ordering::less : std::strong_ordering::greater;
    }
  }
  if (auto c = a.relative_path <=> b.relative_path; c != 0) return c;
  // The id settles equal paths, so the order does not depend on how the records are stored.
  return a.id.to_string() <=> b.id.to_string();
}

// The result refers to the project's own records, so it is valid only while that vector is neither
// changed nor destroyed.
std::vector<std::reference_wrapper<const domain::ImageRecord>> scoped_in_order(const editing::OpenProject& project,
                                                                               const ImageListFilters& filters) {
  const ImageScope scope = filters.scope(project.root);
  std::optional<std::unordered_set<domain::ImageId>> allowed;
  if (scope.ids) allowed.emplace(scope.ids->begin(), scope.ids->end());
  std::vector<std::reference_wrapper<const domain::ImageRecord>> out;
  for (const domain::ImageRecord& record : project.image_records) {
    if (scope.status && record.workflow_status != *scope.status) continue;
    if (scope.review_set_id) {
      auto member = project.review_set_membership.find(record.id);
      // An image without an entry belongs to no review set and fails the filter.
      if (member == project.review_set_membership.end() || member->second != *scope.review_set_id) continue;
    }
    if (scope.split && record.split != *scope.split) continue;
    if (scope.qc && !qc_matches(*scope.qc, record)) continue;
    if (allowed && !allowed->contains(record.id)) continue;
    out.emplace_back(record);
  }
  std::ranges::stable_sort(out, [&](const domain::ImageRecord& a, const domain::ImageRecord& b) {
    return compare_for_order(filters.order, a, b) < 0;
  });
  return out;
}

}  // namespace kestrova::desktop::commands::images
