#pragma once
// The fixed list of validation rules: id, title, description and the severity of their findings.

#include <array>
#include <string_view>

#include "kestrova/validator/finding.hpp"

namespace kestrova::validator {

struct RuleInfo {
  std::string_view id;
  std::string_view title;
  std::string_view description;
  Severity severity;
};

inline constexpr std::size_t kRuleCount = 44;

extern const std::array<RuleInfo, kRuleCount> RULE_CATALOGUE;

// The default severity of `rule_id`; info for an id the catalogue does not hold.
Severity severity_of(std::string_view rule_id);

// The catalogue entry of `rule_id`, or nullptr.
const RuleInfo* find_rule(std::string_view rule_id);

}  // namespace kestrova::validator
