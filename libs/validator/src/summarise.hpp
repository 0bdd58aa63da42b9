#pragma once
// Internal: the final pass, told of findings a rule counted but never built because the per-rule
// cap could not have listed them.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kestrova/validator/lib.hpp"

namespace kestrova::validator {

// `count` findings of `rule_id` that sort after every finding of it that was built.
struct Unbuilt {
  std::string_view rule_id;
  Severity severity;
  std::uint64_t count;
};

// summarise over the findings of `groups` in turn, which it moves out.
SummarisedFindings summarise_with(std::span<std::vector<Finding>> groups, std::uint64_t max_findings_per_rule,
                                  std::span<const Unbuilt> unbuilt);

}  // namespace kestrova::validator
