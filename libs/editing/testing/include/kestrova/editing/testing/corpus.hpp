/*
 * Builds the small domain values that the editing tests start from: images, box and mask
 * annotations, a project file and an index handle. Annotations are tied to an image only by the id
 * passed in, and each call gives them a newly generated id of their own.
 */
#pragma once
// A small corpus for the open project's tests.

#include <string>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/editing/open_project.hpp"
#include "kestrova/project_store/index.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/review_sets.hpp"

namespace kestrova::editing::testing {

// The size matches the canvas in `mask_on`, so such a mask fits such an image.
inline domain::ImageRecord image(std::string path, std::uint64_t revision = 3) {
  auto r = domain::ImageRecord::make(std::move(path), 640, 480);
  r->revision = revision;
  return *r;
}

inline domain::Annotation box_on(const domain::ImageId& image_id) {
  domain::Annotation a;
  a.id = domain::AnnotationId::generate();
  a.image_id = image_id;
  a.geometry = *domain::geometry::Geometry::new_box(1, 2, 30, 40);
  return a;
}

// Makes only the reference to a mask, with no pixels behind it.
inline domain::Annotation mask_on(const domain::ImageId& image_id, std::string mask_id) {
  domain::Annotation a;
  a.id = domain::AnnotationId::generate();
  a.image_id = image_id;
  a.geometry = domain::geometry::Mask{domain::geometry::MaskRef{std::move(mask_id), 1}, 640, 480};
  return a;
}

inline project_store::project::ProjectFile project_file() {
  project_store::project::ProjectFile p;
  p.project_id = domain::ProjectId::generate();
  p.source.format = "yolo_detection";
  p.source.images_path = "images";
  // The ids leave a gap: class 1 is undefined, so an id cannot pass for a position in the list.
  p.classes = {domain::ClassDef{0, "cat", "#FF0000"}, domain::ClassDef{2, "dog", "#00FF00"}};
  return p;
}

inline project_store::index::ProjectIndex index_handle(const domain::ProjectId& id) {
  return project_store::index::ProjectIndex{id, "/nowhere/index.sqlite", "gen"};
}

}  // namespace kestrova::editing::testing
