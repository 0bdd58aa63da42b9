/*
 * Gives the index a batch of exactly one row, built from the snapshot alone, so the open project
 * is not consulted again; without a snapshot nothing is written.
 */
#include "commands/images_refresh.hpp"

#include "kestrova/platform/log.hpp"

namespace kestrova::desktop::commands::images {

void refresh_projection(const std::optional<state::ProjectionSnapshot>& snapshot) {
  if (!snapshot) return;
  const project_store::index::ImageProjection rows[] = {{snapshot->record, snapshot->annotations}};
  auto written = project_store::index::ProjectIndex::update_images_projection(snapshot->index.db_path, rows);
  if (!written) platform::log::warn(kTarget, kRefreshAfterEditFailed, {{"err", written.error().to_string()}});
}

}  // namespace kestrova::desktop::commands::images
