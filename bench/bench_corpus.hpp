#pragma once
// The generated project of the index and browsing benchmarks: images spread over train and
// val folders of 997 batches, four review statuses in turn (approval times rising with the
// image's number), a blurry tag on every 17th image, and the same number of boxes on each.

#include <chrono>
#include <cstddef>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/domain/project.hpp"

namespace kestrova::bench {

struct Sizes {
  std::size_t images;
  std::size_t per_image;
};

// 1,000,000 images with 2 annotations each; 10,000 in a small run.
inline Sizes sizes() {
  if (small_run()) return {10'000, 2};
  return {1'000'000, 2};
}

struct Corpus {
  std::vector<domain::ImageRecord> images;
  std::vector<domain::Annotation> annotations;
  std::vector<domain::ClassDef> classes;
};

inline Corpus make_corpus(const Sizes& s) {
  Corpus c;
  const domain::UserId user = domain::UserId::generate();
  c.images.reserve(s.images);
  c.annotations.reserve(s.images * s.per_image);
  for (std::uint32_t k = 0; k < 12; ++k) c.classes.push_back({k, fmt::format("class {}", k), "#336699"});
  constexpr domain::WorkflowStatus kStatuses[] = {domain::WorkflowStatus::Unreviewed, domain::WorkflowStatus::InReview,
                                                  domain::WorkflowStatus::Approved, domain::WorkflowStatus::NeedsChanges};
  for (std::size_t i = 0; i < s.images; ++i) {
    domain::ImageRecord r;
    r.id = domain::ImageId::generate();
    r.relative_path = fmt::format("images/{}/batch{:03}/frame_{:07}.jpg", i % 5 == 0 ? "val" : "train", i % 997, i);
    r.width = 1920;
    r.height = 1080;
    r.split = i % 5 == 0 ? domain::DatasetSplit::Validation : domain::DatasetSplit::Train;
    r.workflow_status = kStatuses[i % 4];
    if (r.workflow_status == domain::WorkflowStatus::Approved)
      r.approved_at = platform::time::Timestamp(std::chrono::milliseconds(1'700'000'000'000 + i / 3));
    if (i % 17 == 0) r.qc_tags = {domain::QcTag(domain::QcTag::Kind::Blurry)};
    r.content_hash = fmt::format("{:016x}", i * 2654435761u);
    r.revision = 1;
    for (std::size_t k = 0; k < s.per_image; ++k) {
      domain::Annotation a;
      a.id = domain::AnnotationId::generate();
      a.image_id = r.id;
      a.class_id = static_cast<domain::ClassId>((i + k) % 12);
      a.geometry = domain::geometry::Box{10.0 + static_cast<double>(k), 20.0, 300.0, 200.0};
      a.created_by = user;
      a.updated_by = user;
      a.revision = 1;
      c.annotations.push_back(std::move(a));
    }
    c.images.push_back(std::move(r));
  }
  return c;
}

}  // namespace kestrova::bench
