/*
 * Writes snapshots of edited images into the local project index, either at once or as a task on
 * the side-write queue. The posting functions move the snapshot into a closure that later runs the
 * matching refresh function, so both ways share one write and one failure path. An empty snapshot
 * ends each of them early, and a failed write becomes a logged warning that the caller does not
 * get back.
 */
#include "commands/images/refresh.hpp"

#include <algorithm>

#include "commands/side_writes.hpp"
#include "kestrova/platform/log.hpp"

namespace kestrova::desktop::commands::images {
using project_store::index::ImageProjection;
using project_store::index::ProjectIndex;

void refresh_projection(std::optional<editing::ProjectionSnapshot> snapshot) {
  if (!snapshot) return;
  const ImageProjection item{std::move(snapshot->record), std::move(snapshot->annotations)};
  // One record goes in as a span of length one, through the same index call as a whole batch.
  if (auto written = ProjectIndex::update_images_projection(snapshot->index.db_path, std::span(&item, 1)); !written)
    platform::log::warn(kLogTarget, kRefreshAfterEditWarning, {{"error", written.error().to_string()}});
}

void refresh_projection_many(std::optional<editing::DirtyProjectionSnapshot> snapshot) {
  if (!snapshot) return;
  // The snapshot comes out of a hash set: in id order, the rows are written in the order of the
  // index's key, and always in the same order.
  std::ranges::sort(snapshot->rows, {}, [](const auto& row) -> const domain::ImageId& { return row.first.id; });
  if (auto written = ProjectIndex::update_images_projection(snapshot->index.db_path, snapshot->rows); !written)
    platform::log::warn(kLogTarget, kRefreshAfterCommitWarning, {{"error", written.error().to_string()}});
}

void post_refresh(std::optional<editing::ProjectionSnapshot> snapshot) {
  if (!snapshot) return;
  // Without mutable the captured snapshot would be const here and could not be moved on.
  side_writes::post([snapshot = std::move(snapshot)]() mutable { refresh_projection(std::move(snapshot)); });
}

void post_refresh_many(std::optional<editing::DirtyProjectionSnapshot> snapshot) {
  if (!snapshot) return;
  side_writes::post([snapshot = std::move(snapshot)]() mutable { refresh_projection_many(std::move(snapshot)); });
}

}  // namespace kestrova::desktop::commands::images
