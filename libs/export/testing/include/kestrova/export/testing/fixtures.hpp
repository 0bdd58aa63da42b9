/*
 * Builds minimal domain objects with fixed defaults, so that a test states only what matters to
 * it.
 */
#pragma once
// Small fixtures of the export tests: image records and annotations made in memory.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/image.hpp"

namespace kestrova::export_testing {

inline domain::ImageRecord image(std::string path, domain::WorkflowStatus status = domain::WorkflowStatus::Approved,
                                 std::uint32_t width = 100, std::uint32_t height = 80) {
  // The result is dereferenced unchecked, so the path and dimensions must be ones that make
  // accepts.
  domain::ImageRecord r = *domain::ImageRecord::make(std::move(path), width, height);
  r.workflow_status = status;
  return r;
}

inline domain::Annotation box(const domain::ImageId& image_id, domain::ClassId class_id) {
  domain::Annotation a;
  a.id = domain::AnnotationId::generate();
  a.image_id = image_id;
  a.class_id = class_id;
  a.geometry = domain::geometry::Box{10, 10, 20, 20};
  return a;
}

// The pointers refer into the given vector, which must outlive them and must not reallocate
// meanwhile.
inline std::vector<const domain::ImageRecord*> pointers(const std::vector<domain::ImageRecord>& records) {
  std::vector<const domain::ImageRecord*> out;
  for (const auto& r : records) out.push_back(&r);
  return out;
}

}  // namespace kestrova::export_testing
