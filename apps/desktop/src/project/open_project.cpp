/*
 * Builds the in-memory form of an open project and keeps its look-ups in step with it: image id to
 * place in image_records, image id to annotations, annotation id to image position. Records are
 * reached through position_of, so the position map must match the order of image_records. Edits
 * collect image ids in sets, and the snapshot methods copy the record and annotations out, so that
 * a snapshot does not depend on later edits. Without an index handle neither snapshot method
 * returns rows.
 */
#include "project/open_project.hpp"

namespace kestrova::desktop::state {

OpenProject OpenProject::with_review_sets(std::filesystem::path root, project_store::project::ProjectFile project,
                                          std::vector<domain::ImageRecord> images,
                                          std::vector<domain::Annotation> annotations,
                                          project_store::review_sets::ReviewSets review_sets) {
  OpenProject p;
  p.root = std::move(root);
  p.project = std::move(project);
  p.image_records = std::move(images);
  // Each pass over a million-entry map costs a cache miss per entry: one loop per list.
  const std::size_t count = p.image_records.size();
  p.image_positions.reserve(count);
  p.base_revisions.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const domain::ImageRecord& r = p.image_records[i];
    // A repeated id keeps its last position and revision. Ids A, B, A give two entries for three
    // records, which turns the shortcut below off.
    p.image_positions.insert_or_assign(r.id, i);
    p.base_revisions.insert_or_assign(r.id, r.revision);
  }
  // With every id once, an image found at the place after the previous run's is its position.
  const bool ids_unique = p.image_positions.size() == count;
  p.annotations_by_image.reserve(count);
  p.annotation_index.reserve(annotations.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < annotations.size();) {
    // A corpus keeps one image's annotations together, in image order: one look-up per run.
    const domain::ImageId image = annotations[i].image_id;
    // Images A, B, C with annotations on A, A, C: the run of A matches at next = 0, so next
    // becomes 1; B stands there, so C is looked up, found at 2, and next becomes 3.
    std::optional<std::size_t> at;
    if (ids_unique && next < count && p.image_records[next].id == image)
      at = next;
    else
      at = p.position_of(image);
    if (at) next = *at + 1;
    const std::uint32_t position = editing::index_position(at);
    // An image whose annotations come in several runs gets them appended to the same list.
    // Annotations of an image without a record are kept too.
    auto& list = p.annotations_by_image[image];
    do {
      // The id is indexed before the annotation is moved out. The loop compares with a copied
      // image id because the run's first annotation has been moved from by then.
      p.annotation_index.insert(annotations[i].id, position);
      list.push_back(std::move(annotations[i++]));
    } while (i < annotations.size() && annotations[i].image_id == image);
  }
  // Must read p.root: the root parameter was moved from above.
  p.settings = project_store::settings::load_project_settings(p.root);
  p.set_review_sets(std::move(review_sets));
  return p;
}

// Consumes the project it is called on, so the caller must use the returned one.
OpenProject OpenProject::with_index(project_store::index::ProjectIndex handle) && {
  index = std::move(handle);
  return std::move(*this);
}

// Membership is read before the sets are moved from. The new map replaces the old one whole, so
// images no longer in a set leave no entry behind.
void OpenProject::set_review_sets(project_store::review_sets::ReviewSets sets) {
  ImageMap<domain::ReviewSetId> membership;
  for (auto& [image, set] : sets.membership()) membership.insert_or_assign(image, set);
  review_set_membership = std::move(membership);
  review_sets = std::move(sets);
}

std::optional<std::size_t> OpenProject::position_of(const domain::ImageId& id) const {
  auto it = image_positions.find(id);
  // A position past the end of the list counts as not found, so record() cannot index outside it.
  if (it == image_positions.end() || it->second >= image_records.size()) return std::nullopt;
  return it->second;
}

domain::ImageRecord* OpenProject::record(const domain::ImageId& id) {
  auto at = position_of(id);
  return at ? &image_records[*at] : nullptr;
}

const domain::ImageRecord* OpenProject::record(const domain::ImageId& id) const {
  auto at = position_of(id);
  return at ? &image_records[*at] : nullptr;
}

// The span views the stored list: it must not be kept across a change to that image's annotations.
std::span<const domain::Annotation> OpenProject::annotations_of(const domain::ImageId& id) const {
  auto it = annotations_by_image.find(id);
  if (it == annotations_by_image.end()) return {};
  return it->second;
}

// The id is marked even without a record. base_revisions stays as it was, so the two revisions
// differ after a touch.
void OpenProject::touch_image(const domain::ImageId& id) {
  dirty_images.insert(id);
  if (domain::ImageRecord* r = record(id)) r->revision += 1;
}

// Unlike touch_image, an unknown id marks nothing, and the revision is not raised.
void OpenProject::mark_conflicted(const domain::ImageId& id) {
  domain::ImageRecord* r = record(id);
  if (r == nullptr) return;
  r->workflow_status = domain::WorkflowStatus::Conflict;
  r->approved_at.reset();
  conflicted_images.insert(id);
  projection_dirty.insert(id);
}

std::optional<ProjectionSnapshot> OpenProject::projection_snapshot(const domain::ImageId& id) const {
  if (!index) return std::nullopt;
  const domain::ImageRecord* r = record(id);
  if (r == nullptr) return std::nullopt;
  auto annotations = annotations_of(id);
  return ProjectionSnapshot{*index, *r, std::vector<domain::Annotation>(annotations.begin(), annotations.end())};
}

std::optional<DirtyProjectionSnapshot> OpenProject::take_dirty_projection_snapshot() {
  // Taken first and in every case: the ids are forgotten even when nothing can be written.
  ImageSet taken = std::exchange(projection_dirty, ImageSet{});
  if (!index || taken.empty()) return std::nullopt;
  DirtyProjectionSnapshot snapshot{*index, {}};
  snapshot.rows.reserve(taken.size());
  for (const domain::ImageId& id : taken) {
    const domain::ImageRecord* r = record(id);
    // An id without a record is skipped and not queued again.
    if (r == nullptr) continue;
    auto annotations = annotations_of(id);
    snapshot.rows.emplace_back(*r, std::vector<domain::Annotation>(annotations.begin(), annotations.end()));
  }
  if (snapshot.rows.empty()) return std::nullopt;
  return snapshot;
}

}  // namespace kestrova::desktop::state
