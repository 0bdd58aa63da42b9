#include "kestrova/validator/lib.hpp"

#include <algorithm>
#include <iterator>
#include <numeric>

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
  // Sorted by index: a finding is large, and most are never listed.
  std::vector<std::size_t> order(findings.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return finding_less(findings[a], findings[b]); });
  SummarisedFindings out;
  const std::uint64_t presize = max_findings_per_rule > findings.size() / 4 ? findings.size() : max_findings_per_rule * 4;
  out.findings.reserve(static_cast<std::size_t>(presize));
  std::map<std::string, RuleCount, std::less<>> counts;
  // Findings of one rule are adjacent within a severity block, so the last entry is usually it.
  auto last = counts.end();
  for (const std::size_t index : order) {
    Finding& finding = findings[index];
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
  const auto listed = static_cast<std::ptrdiff_t>(out.findings.size());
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
  // The listed ones are in order already; the summaries go in among them as a stable sort of
  // the whole list would put them.
  const auto summaries = out.findings.begin() + listed;
  std::stable_sort(summaries, out.findings.end(), finding_less);
  std::inplace_merge(out.findings.begin(), summaries, out.findings.end(), finding_less);
  return out;
}

SummarisedFindings run_validation_summarised(const ValidationInput& input) {
  // One pass over the annotations builds each shape once, for the geometry checks, the size
  // samples and the pair search.
  rules::geometry::Pass geometry(input.thresholds);
  rules::quality::SizeSamples samples;
  rules::suspicion::Pairs pairs(input.thresholds);
  {
    std::size_t annotation_count = 0;
    for (const auto& [image_id, list] : *input.annotations) annotation_count += list.size();
    samples.reserve(annotation_count);
    rules::ListShapes shapes;
    for (const auto& image : input.images) {
      const auto it = input.annotations->find(image.id);
      if (it == input.annotations->end()) continue;
      shapes.clear();
      for (const auto& annotation : it->second) shapes.push(geometry.add(image, annotation));
      samples.add(image, it->second, shapes);
      pairs.add(image, it->second, shapes);
    }
  }

  std::vector<std::vector<Finding>> groups;
  auto append = [&](std::vector<Finding>&& group) { groups.push_back(std::move(group)); };
  append(rules::file_integrity::check(input));
  append(rules::integrity::check(input));
  append(rules::schema::class_references(input));
  append(rules::schema::class_list(input.classes));
  std::uint64_t out_of_bounds_unbuilt = 0;
  append(std::move(geometry).finish(input.thresholds.max_findings_per_rule, out_of_bounds_unbuilt));
  append(rules::segmentation::check(input));
  append(rules::pose::check(input));
  auto outliers = samples.outliers(input.thresholds, input.thresholds.max_findings_per_rule);
  append(rules::quality::check_with_outliers(input, std::move(outliers.findings)));
  append(rules::duplicates::check(input));
  append(rules::leakage::check(input));
  append(std::move(pairs).finish());
  append(rules::split::check(input));
  const Unbuilt unbuilt[] = {
      {rules::geometry::kOutOfBounds, severity_of(rules::geometry::kOutOfBounds), out_of_bounds_unbuilt},
      {rules::kSizeOutlier, severity_of(rules::kSizeOutlier), outliers.unbuilt}};
  std::size_t total = 0;
  for (const auto& group : groups) total += group.size();
  std::vector<Finding> findings;
  findings.reserve(total);
  for (auto& group : groups) std::move(group.begin(), group.end(), std::back_inserter(findings));
  groups.clear();
  return summarise_with(std::move(findings), input.thresholds.max_findings_per_rule, unbuilt);
}

}  // namespace kestrova::validator
