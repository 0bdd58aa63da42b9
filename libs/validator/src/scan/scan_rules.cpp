/*
 * Joins the snapshot of a project with the facts gathered about its files into one input, and runs
 * the validation rules over it.
 */
#include "kestrova/validator/scan/scan_rules.hpp"

namespace kestrova::validator::scan {

ValidationInput validation_input(const ScanSnapshot& snapshot, const ScanFacts& facts) {
  ValidationInput input;
  input.images = snapshot.images;
  input.annotations = snapshot.annotations;
  input.classes = snapshot.classes;
  input.empty_masks = facts.empty_masks;
  input.missing_images = facts.missing_images;
  input.content_hashes = facts.content_hashes;
  input.host_facts = facts.host_facts;
  input.thresholds = kDefaultThresholds;  // no setting changes them
  // Points into the snapshot, which must therefore outlive the input.
  input.pose_schema = snapshot.pose_schema ? &*snapshot.pose_schema : nullptr;
  return input;
}

std::optional<std::vector<Finding>> run_rules(const ScanSnapshot& snapshot, const ScanFacts& facts,
                                              const platform::work::Controls& controls) {
  ValidationInput input = validation_input(snapshot, facts);
  // Set only when the controls can cancel at all. The reference to `controls` is good for this
  // call, in which the input also ends.
  if (controls.is_cancelled) input.is_cancelled = [&controls] { return controls.cancelled(); };
  SummarisedFindings out = run_validation_summarised(input);
  // A cancelled run yields no findings at all, not a partial list.
  if (out.cancelled) return std::nullopt;
  return std::move(out.findings);
}

}  // namespace kestrova::validator::scan
