#pragma once
// The image-list commands of the open project: each runs on the index when the project has
// one (after letting go of the open-project lock), else on the in-memory records under it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/images/filters.hpp"
#include "commands/images/source_path.hpp"
#include "commands/side_writes.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/project_store/index.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::images {

inline constexpr std::string_view kList = "images_list";
inline constexpr std::string_view kListIds = "images_list_ids";
inline constexpr std::string_view kIndexQueryFailedCode = "images.index_query_failed";

// One listed image.
struct ImageSummary {
  domain::ImageId id;
  std::string relative_path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  domain::WorkflowStatus workflow_status = domain::WorkflowStatus::Unreviewed;
  std::uint64_t annotation_count = 0;
  std::vector<domain::QcTag> qc_tags;

  static ImageSummary of(domain::ImageRecord record, std::uint64_t annotation_count);
  friend bool operator==(const ImageSummary&, const ImageSummary&) = default;
};

// One page of the filtered, ordered list. The cursor is a keyset cursor on the index path and
// the next start index in decimal on the in-memory path; none when there is nothing to follow.
struct PaginatedImages {
  std::vector<ImageSummary> items;
  std::optional<std::string> next_cursor;
  std::uint64_t total = 0;
  std::uint64_t projection_revision = 0;  // 0 without an index

  // The declared JSON form (below), built without the generic writer's lookups: a page is
  // written on every scroll of the list.
  platform::json::Value to_json() const;
};

struct ListRequest {
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> offset;  // wins over the cursor
  std::optional<std::uint32_t> limit;   // absent: 200; 0 counts as 1
  ImageListFilters filters;
};

// What a list-side command copies out of the open project for its index path.
struct IndexTarget {
  std::filesystem::path root;
  project_store::index::ProjectIndex index;
};

// Binds the values to the statement's parameters from 1 on.
project_store::index::Result<void> bind_values(project_store::sqlite::Statement& st,
                                               const std::vector<project_store::index::SqlValue>& values);

domain::ErrorEnvelope no_project_open();
// "images.index_query_failed" with the index error's own text.
domain::ErrorEnvelope index_query_failed(const project_store::ProjectStoreError& error);

// Both paths of a list-side command. Under the open-project lock: "images.no_project_open"
// without a project, `in_memory(project)` for a project without an index; otherwise the index
// target is copied and the lock let go before `indexed(target)` runs.
template <class Result, class InMemory, class Indexed>
std::expected<Result, domain::ErrorEnvelope> on_either_path(state::AppState& state, InMemory&& in_memory,
                                                          Indexed&& indexed) {
  std::optional<IndexTarget> target;
  {
    auto open = state.open_project.lock_recover();
    if (!*open) return std::unexpected(no_project_open());
    const editing::OpenProject& project = **open;
    if (!project.index) return in_memory(project);
    target = IndexTarget{project.root, *project.index};
  }
  // The index rows of changes already answered are written behind them.
  side_writes::drain();
  return indexed(*target);
}

std::expected<PaginatedImages, domain::ErrorEnvelope> list(state::AppState& state, const ListRequest& request);

std::expected<std::vector<domain::ImageId>, domain::ErrorEnvelope> list_ids(state::AppState& state,
                                                                          const ImageListFilters& filters);

}  // namespace kestrova::desktop::commands::images

namespace kestrova::platform::json {

template <>
struct Record<desktop::commands::images::ImageSummary> {
  using C = desktop::commands::images::ImageSummary;
  static constexpr std::string_view name = "ImageSummary";
  static constexpr auto fields =
      std::tuple{field("id", &C::id),         field("relativePath", &C::relative_path),
                 field("width", &C::width),   field("height", &C::height),
                 field("workflowStatus", &C::workflow_status), field("annotationCount", &C::annotation_count),
                 field("qcTags", &C::qc_tags)};
};

template <>
struct Record<desktop::commands::images::PaginatedImages> {
  using C = desktop::commands::images::PaginatedImages;
  static constexpr std::string_view name = "PaginatedImages";
  static constexpr auto fields =
      std::tuple{field("items", &C::items), optional_field("nextCursor", &C::next_cursor, Absent::null),
                 field("total", &C::total), field("projectionRevision", &C::projection_revision)};
};

}  // namespace kestrova::platform::json
