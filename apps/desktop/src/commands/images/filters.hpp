#pragma once
// The one filter form of every image list: what it selects, its index scope, and the same
// selection and order over the open project's in-memory records when it has no index.

#include <compare>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/args.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/index_scope.hpp"

namespace kestrova::editing {
struct OpenProject;
}

namespace kestrova::desktop::commands::images {

struct ImageListFilters {
  std::optional<domain::WorkflowStatus> workflow_status;
  std::optional<domain::ReviewSetId> review_set_id;
  std::optional<domain::DatasetSplit> split;
  std::optional<project_store::index::QcFilter> qc;
  std::optional<std::string> finding_rule;
  project_store::index::ImageOrder order;

  static constexpr std::string_view kKeys[] = {"workflowStatus", "reviewSetId", "split",
                                               "qc",             "findingRule", "order"};

  // The finding rule's ids come from the stored findings under `root`. Never fails.
  project_store::index::ImageScope scope(const std::filesystem::path& root) const;

  friend bool operator==(const ImageListFilters&, const ImageListFilters&) = default;
};

// The six filter keys taken out of a larger request object; every other key is left alone.
std::expected<ImageListFilters, std::string> read_spread_filters(const platform::json::Value& request);

// "ImageListFilters { workflow_status: …, …, order: Path }", for log spans.
std::string debug_text(const ImageListFilters& filters);

// Total over records with distinct ids: approval time (newest first, approved first) for
// ApprovedDesc, then relative path bytes, then id text.
std::strong_ordering compare_for_order(project_store::index::ImageOrder order, const domain::ImageRecord& a,
                                       const domain::ImageRecord& b);

// The matching in-memory records in list order. The caller holds the open-project lock while it
// uses them.
std::vector<std::reference_wrapper<const domain::ImageRecord>> scoped_in_order(const editing::OpenProject& project,
                                                                               const ImageListFilters& filters);

}  // namespace kestrova::desktop::commands::images

namespace kestrova::platform::json {

template <>
struct Record<desktop::commands::images::ImageListFilters> {
  using C = desktop::commands::images::ImageListFilters;
  static constexpr std::string_view name = "ImageListFilters";
  static constexpr auto fields = std::tuple{
      optional_field("workflowStatus", &C::workflow_status, Absent::omit).with_default(),
      optional_field("reviewSetId", &C::review_set_id, Absent::omit).with_default(),
      optional_field("split", &C::split, Absent::omit).with_default(),
      optional_field("qc", &C::qc, Absent::omit).with_default(),
      optional_field("findingRule", &C::finding_rule, Absent::omit).with_default(),
      field("order", &C::order).with_default()};
};

}  // namespace kestrova::platform::json

namespace kestrova::desktop::commands {

template <>
struct ArgParser<images::ImageListFilters> {
  static std::expected<images::ImageListFilters, std::string> parse(const Json& v) {
    auto filters = platform::json::from_value<images::ImageListFilters>(v);
    if (!filters) return std::unexpected(filters.error().text());
    return std::move(*filters);
  }
};

}  // namespace kestrova::desktop::commands
