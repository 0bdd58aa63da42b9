#include "kestrova/validator/rules/split.hpp"

#include <array>

#include "../per_class.hpp"
#include "text.hpp"

namespace kestrova::validator::rules::split {
namespace {

using domain::DatasetSplit;
using platform::json::Value;

std::size_t index_of(DatasetSplit split) { return static_cast<std::size_t>(split); }

}  // namespace

std::vector<Finding> check(const ValidationInput& input) {
  std::vector<Finding> out;
  std::array<std::uint64_t, 4> images{};
  for (const auto& image : input.images) ++images[index_of(image.split)];
  const std::uint64_t train = images[index_of(DatasetSplit::Train)];
  const std::uint64_t validation = images[index_of(DatasetSplit::Validation)];
  const std::uint64_t test = images[index_of(DatasetSplit::Test)];
  const std::uint64_t unassigned = images[index_of(DatasetSplit::Unassigned)];
  const std::uint64_t assigned = train + validation + test;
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
  if (assigned >= t.split_min_images) {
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

  if (train == 0 || input.classes.empty()) return out;
  // Annotations per class, one counter per split.
  PerClass<std::array<std::uint64_t, 4>> counts;
  std::uint64_t counted = 0;
  for (const auto& image : input.images) {
    const auto it = input.annotations->find(image.id);
    if (it == input.annotations->end()) continue;
    for (const auto& annotation : it->second) {
      ++counts[annotation.class_id][index_of(image.split)];
      ++counted;
    }
  }
  if (counted == 0) return out;
  for (const auto& c : input.classes) {
    const std::array<std::uint64_t, 4> per_split = counts.get(c.id);
    if (per_split[index_of(DatasetSplit::Train)] == 0) continue;
    for (const DatasetSplit split : {DatasetSplit::Validation, DatasetSplit::Test}) {
      if (images[index_of(split)] == 0 || per_split[index_of(split)] > 0) continue;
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
