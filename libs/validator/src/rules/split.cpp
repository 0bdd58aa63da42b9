/*
 * Judges how a project's images and classes are spread over the training, validation and test
 * splits. Annotations are first counted per class and split, then the counts are checked together
 * with the number of images in each split. The second step can be called directly by code that
 * already holds the counts. Its checks run from images to classes, and early returns end it once
 * the remaining checks have nothing to compare.
 */
#include "kestrova/validator/rules/split.hpp"

#include <array>

#include "shape_pass.hpp"
#include "text.hpp"

namespace kestrova::validator::rules::split {
namespace {

using domain::DatasetSplit;
using platform::json::Value;

}  // namespace

std::vector<Finding> check(const ValidationInput& input) {
  ClassCounts counts;
  for (const auto& image : input.images) {
    const auto it = input.annotations->find(image.id);
    if (it != input.annotations->end()) counts.add(image, it->second);
  }
  return check_counted(input, counts);
}

// `counts` must come from the same images as `input`, because the class check below compares it
// with image totals taken here.
std::vector<Finding> check_counted(const ValidationInput& input, const ClassCounts& counts) {
  std::vector<Finding> out;
  SplitCounts images{};
  for (const auto& image : input.images) ++images[split_index(image.split)];
  const std::uint64_t train = images[split_index(DatasetSplit::Train)];
  const std::uint64_t validation = images[split_index(DatasetSplit::Validation)];
  const std::uint64_t test = images[split_index(DatasetSplit::Test)];
  const std::uint64_t unassigned = images[split_index(DatasetSplit::Unassigned)];
  const std::uint64_t assigned = train + validation + test;
  // A project that uses no splits gets no findings. This also keeps the divisor of the shares
  // below above zero.
  if (assigned == 0) return out;

  if (unassigned > 0) {
    Value evidence = Value::object();
    evidence["assigned"] = assigned;
    evidence["unassigned"] = unassigned;
    out.push_back(Finding::of("split.unassigned_images", std::to_string(unassigned) +
                                                             " image(s) belong to no split while " +
                                                             std::to_string(assigned) + " do")
                      .advice("Assign them to train, validation or test, or they are left out of training.")
                      .with_evidence(std::move(evidence)));
  }

  const Thresholds& t = input.thresholds;
  // Below this many assigned images the ratio is not judged, though the class check further down
  // still runs.
  if (assigned >= t.split_min_images) {
    // Shares are taken over assigned images only: 70 training and 30 unassigned images give a
    // training share of 1.0, not 0.7, and an evaluation share of 0. A share exactly at its minimum
    // passes.
    const double all = static_cast<double>(assigned);
    const double train_share = static_cast<double>(train) / all;
    const double eval_share = static_cast<double>(validation + test) / all;
    if (train_share < t.min_train_share || eval_share < t.min_eval_share) {
      auto percent = [&](std::uint64_t n) { return text::fixed(static_cast<double>(n) / all * 100, 0); };
      Value evidence = Value::object();
      evidence["test"] = test;
      evidence["train"] = train;
      evidence["validation"] = validation;
      out.push_back(Finding::of("split.ratio_out_of_range", "split is " + percent(train) + "% train / " +
                                                                percent(validation) + "% validation / " +
                                                                percent(test) + "% test")
                        .advice("A usable split keeps most images for training and some for evaluation, for "
                                "example 70 / 20 / 10.")
                        .with_evidence(std::move(evidence)));
    }
  }

  // With no training images, no classes or no annotations, the loop below could not report
  // anything.
  if (train == 0 || input.classes.empty()) return out;
  if (counts.total == 0) return out;
  for (const auto& c : input.classes) {
    const SplitCounts per_split = counts.per_split(c.id);
    // Only classes seen in training are held against the other splits.
    if (per_split[split_index(DatasetSplit::Train)] == 0) continue;
    for (const DatasetSplit split : {DatasetSplit::Validation, DatasetSplit::Test}) {
      // A split without images is skipped, or every trained class would be reported as missing
      // from it. With counts of 12 in training, 3 in validation and 0 in test, a class gets one
      // finding, for test, provided test has images.
      if (images[split_index(split)] == 0 || per_split[split_index(split)] > 0) continue;
      const std::string_view name = domain::image::to_text(split);
      Value evidence = Value::object();
      evidence["classId"] = c.id;
      evidence["className"] = c.name;
      evidence["split"] = std::string(name);
      out.push_back(Finding::of("split.class_missing", "class \"" + c.name + "\" appears in training but never in " +
                                                           std::string(name))
                        .advice("Move some examples of this class into that split so it can be evaluated.")
                        .with_evidence(std::move(evidence)));
    }
  }
  return out;
}

}  // namespace kestrova::validator::rules::split
