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
  input.pose_schema = snapshot.pose_schema ? &*snapshot.pose_schema : nullptr;
  return input;
}

std::vector<Finding> run_rules(const ScanSnapshot& snapshot, const ScanFacts& facts) {
  return run_validation_summarised(validation_input(snapshot, facts)).findings;
}

}  // namespace kestrova::validator::scan
