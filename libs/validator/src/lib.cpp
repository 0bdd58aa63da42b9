#include "kestrova/validator/lib.hpp"

#include <algorithm>
#include <iterator>

#include "kestrova/validator/catalogue.hpp"
#include "kestrova/validator/rules/duplicates.hpp"
#include "kestrova/validator/rules/file_integrity.hpp"
#include "kestrova/validator/rules/geometry.hpp"
#include "kestrova/validator/rules/integrity.hpp"
#include "kestrova/validator/rules/leakage.hpp"
#include "kestrova/validator/rules/pose.hpp"
#include "kestrova/validator/rules/quality.hpp"
#include "kestrova/validator/rules/schema.hpp"
#include "kestrova/validator/rules/segmentation.hpp"
#include "kestrova/validator/rules/split.hpp"
#include "kestrova/validator/rules/suspicion.hpp"
#include "rules/shape_pass.hpp"
#include "summarise.hpp"

namespace kestrova::validator {

bool finding_less(const Finding& a, const Finding& b) {
  if (a.severity != b.severity) return a.severity > b.severity;
  if (const int c = a.rule_id.compare(b.rule_id); c != 0) return c < 0;
  if (a.image_id != b.image_id) return a.image_id < b.image_id;  // absent first
  if (a.annotation_id != b.annotation_id) return a.annotation_id < b.annotation_id;
  return a.message < b.message;
}

namespace {

void sort_findings(std::vector<Finding>& findings) {
  if (findings.size() >= 2) std::stable_sort(findings.begin(), findings.end(), finding_less);
}

struct RuleCount {
  std::uint64_t seen = 0;
  std::uint64_t left_out = 0;
  std::optional<Severity> template_severity;
};

}  // namespace

SummarisedFindings summarise(std::vector<Finding> findings, std::uint64_t max_findings_per_rule) {
  return summarise_with(std::move(findings), max_findings_per_rule, {});
}

SummarisedFindings summarise_with(std::vector<Finding> findings, std::uint64_t max_findings_per_rule,
                                  std::span<const Unbuilt> unbuilt) {
  sort_findings(findings);
  SummarisedFindings out;
  const std::uint64_t presize = max_findings_per_rule > findings.size() / 4 ? findings.size() : max_findings_per_rule * 4;
  out.findings.reserve(static_cast<std::size_t>(presize));
  std::map<std::string, RuleCount, std::less<>> counts;
  // Findings of one rule are adjacent within a severity block, so the last entry is usually it.
  auto last = counts.end();
  for (Finding& finding : findings) {
    if (last == counts.end() || last->first != finding.rule_id) last = counts.try_emplace(finding.rule_id).first;
    RuleCount& count = last->second;
    if (++count.seen <= max_findings_per_rule) {
      out.findings.push_back(std::move(finding));
      continue;
    }
    ++count.left_out;
    if (!count.template_severity) count.template_severity = finding.severity;
  }
  for (const Unbuilt& u : unbuilt) {
    if (u.count == 0) continue;
    RuleCount& count = counts.try_emplace(std::string(u.rule_id)).first->second;
    count.left_out += u.count;
    if (!count.template_severity) count.template_severity = u.severity;
  }
  for (const auto& [rule_id, count] : counts) {
    if (count.left_out == 0) continue;
    out.suppressed.emplace(rule_id, count.left_out);
    Finding summary;
    summary.rule_id = rule_id;
    summary.severity = *count.template_severity;
    summary.message = std::to_string(count.left_out) + " more findings of this kind are not listed";
    summary.recommendation = "Fix the cause behind the listed ones and scan again.";
    platform::json::Value evidence = platform::json::Value::object();
    evidence["suppressed"] = count.left_out;
    summary.evidence = std::move(evidence);
    out.findings.push_back(std::move(summary));
  }
  sort_findings(out.findings);
  return out;
}

SummarisedFindings run_validation_summarised(const ValidationInput& input) {
  std::vector<Finding> findings;
  auto append = [&](std::vector<Finding>&& group) {
    if (findings.empty())
      findings = std::move(group);
    else
      std::move(group.begin(), group.end(), std::back_inserter(findings));
  };
  append(rules::file_integrity::check(input));
  append(rules::integrity::check(input));
  append(rules::schema::class_references(input));
  append(rules::schema::class_list(input.classes));
  append(rules::geometry::check(input));
  append(rules::segmentation::check(input));
  append(rules::pose::check(input));
  // One shape per annotation, shared by the size samples and the pair search.
  rules::quality::SizeSamples samples;
  rules::suspicion::Pairs pairs(input.thresholds);
  for (const auto& image : input.images) {
    const auto it = input.annotations->find(image.id);
    if (it == input.annotations->end()) continue;
    const auto shapes = rules::shapes_of(it->second);
    samples.add(image, it->second, shapes);
    pairs.add(image, it->second, shapes);
  }
  auto outliers = samples.outliers(input.thresholds, input.thresholds.max_findings_per_rule);
  append(rules::quality::check_with_outliers(input, std::move(outliers.findings)));
  append(rules::duplicates::check(input));
  append(rules::leakage::check(input));
  append(std::move(pairs).finish());
  append(rules::split::check(input));
  const Unbuilt unbuilt[] = {{rules::kSizeOutlier, severity_of(rules::kSizeOutlier), outliers.unbuilt}};
  return summarise_with(std::move(findings), input.thresholds.max_findings_per_rule, unbuilt);
}

}  // namespace kestrova::validator
