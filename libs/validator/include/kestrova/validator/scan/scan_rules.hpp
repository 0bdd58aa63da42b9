#pragma once
// The rules phase of a scan: the validator's input built from the snapshot and the facts.

#include <optional>
#include <vector>

#include "kestrova/validator/scan/scan.hpp"

namespace kestrova::validator::scan {

// Borrows from both, which must outlive it.
ValidationInput validation_input(const ScanSnapshot& snapshot, const ScanFacts& facts);

// The validator's findings, in its order; the per-rule counts of findings left out are dropped.
// None when `controls` said cancel while the rules ran.
std::optional<std::vector<Finding>> run_rules(const ScanSnapshot& snapshot, const ScanFacts& facts,
                                              const platform::work::Controls& controls = {});

}  // namespace kestrova::validator::scan
