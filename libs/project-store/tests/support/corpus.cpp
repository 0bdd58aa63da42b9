/*
 * Builds the records in nested loops, deriving varying fields from the loop indexes alone, without
 * clock or randomness.
 */
#include "support/corpus.hpp"

#include <fmt/format.h>

namespace kestrova::project_store::testing {

SampleCorpus sample_corpus(std::size_t images, std::size_t per_image) {
  SampleCorpus out;
  out.images.reserve(images);
  out.annotations.reserve(images * per_image);
  const domain::UserId user(platform::Ulid(0x0190000000000000ULL, 7));
  for (std::size_t i = 0; i < images; ++i) {
    domain::ImageRecord image;
    // Users, images and annotations use different first halves, so their ids cannot collide.
    image.id = domain::ImageId(platform::Ulid(0x0190000000010000ULL, i));
    image.relative_path = fmt::format("images/train/frame_{:07}.jpg", i);
    image.width = 1920;
    image.height = 1080;
    // Images 0, 5, 10 and so on go to validation.
    image.split = i % 5 == 0 ? domain::DatasetSplit::Validation : domain::DatasetSplit::Train;
    image.revision = i % 3;
    out.images.push_back(std::move(image));
    for (std::size_t k = 0; k < per_image; ++k) {
      domain::Annotation a;
      // Numbers annotations across all images: with three per image, image 2 and k 1 give 7.
      a.id = domain::AnnotationId(platform::Ulid(0x0190000000020000ULL, i * per_image + k));
      // Read from the stored record, because the local image has been moved from.
      a.image_id = out.images.back().id;
      a.class_id = static_cast<domain::ClassId>(k % 4);
      a.geometry = domain::geometry::Box{10.5 + static_cast<double>(k), 20.25, 100.0, 50.125};
      a.created_by = user;
      a.updated_by = user;
      a.revision = 1;
      out.annotations.push_back(std::move(a));
    }
  }
  return out;
}

}  // namespace kestrova::project_store::testing
