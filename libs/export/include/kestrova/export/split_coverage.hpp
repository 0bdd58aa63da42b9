#pragma once
// What a YOLO description file leaves trainers of the images it is written with: images outside
// every split folder it names, and validation that falls back on the training images or
// training that falls back on the validation images. Told by
// the preflight and kept among the manifest's warnings.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/image.hpp"

namespace kestrova::export_ {

inline constexpr std::string_view kNoSplitOne =
    "1 image has no split: it is written under images/ but data.yaml names no folder that holds it, so trainers will "
    "not see it; redistribute the splits to include it";
inline constexpr std::string_view kNoSplitMany =
    "{} images have no split: they are written under images/ but data.yaml names no folder that holds them, so "
    "trainers will not see them; redistribute the splits to include them";
inline constexpr std::string_view kNoValidation =
    "No image is in the validation split: data.yaml names {} for both train and val, so training is validated on the "
    "images it learns from; redistribute the splits to make one";

inline constexpr std::string_view kNoTraining =
    "No image is in the training split: data.yaml names {} for both train and val, so training is validated on the "
    "images it learns from; redistribute the splits to make one";

// The exported images by the split they are written under.
struct SplitTally {
  std::uint64_t train = 0;
  std::uint64_t validation = 0;
  std::uint64_t test = 0;
  std::uint64_t unassigned = 0;

  void add(domain::DatasetSplit split);
};

// The warnings, in this order: images without a split while others have one; no validation or
// no training image where the val line names the train line's folder.
std::vector<std::string> split_coverage_warnings(const SplitTally& tally);

}  // namespace kestrova::export_
