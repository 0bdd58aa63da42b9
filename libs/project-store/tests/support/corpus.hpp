#pragma once
// Small image and annotation records for workspace tests and the benchmark.

#include <cstddef>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/image.hpp"

namespace kestrova::project_store::testing {

// `images` records and `per_image` box annotations on each, with fixed ids so that two calls
// give equal records.
struct SampleCorpus {
  std::vector<domain::ImageRecord> images;
  std::vector<domain::Annotation> annotations;
};
SampleCorpus sample_corpus(std::size_t images, std::size_t per_image);

}  // namespace kestrova::project_store::testing
