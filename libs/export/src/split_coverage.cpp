#include "kestrova/export/split_coverage.hpp"

#include <fmt/format.h>

namespace kestrova::export_ {

void SplitTally::add(domain::DatasetSplit split) {
  switch (split) {
    case domain::DatasetSplit::Train: ++train; break;
    case domain::DatasetSplit::Validation: ++validation; break;
    case domain::DatasetSplit::Test: ++test; break;
    default: ++unassigned; break;
  }
}

std::vector<std::string> split_coverage_warnings(const SplitTally& tally) {
  std::vector<std::string> out;
  const bool any_split = tally.train + tally.validation + tally.test > 0;
  if (tally.unassigned > 0 && any_split)
    out.push_back(tally.unassigned == 1 ? std::string(kNoSplitOne)
                                        : fmt::format(fmt::runtime(kNoSplitMany), tally.unassigned));
  // Without validation images the val line falls back on test, else on the train line's folder.
  if (tally.validation == 0 && tally.test == 0 && (tally.train > 0 || tally.unassigned > 0))
    out.push_back(fmt::format(fmt::runtime(kNoValidation), tally.train > 0 ? "images/train/" : "images/"));
  else if (tally.validation == 0 && tally.train == 0 && tally.test > 0)
    out.push_back(fmt::format(fmt::runtime(kNoValidation), "images/test/"));
  // Without training images the train line falls back on the validation folder.
  else if (tally.train == 0 && tally.validation > 0)
    out.push_back(fmt::format(fmt::runtime(kNoTraining), "images/val/"));
  return out;
}

}  // namespace kestrova::export_
