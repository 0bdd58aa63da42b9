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
#include "cancel_poll.hpp"
#include "hash_groups.hpp"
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
  return summarise_with({&findings, 1}, max_findings_per_rule, {});
}

SummarisedFindings summarise_with(std::span<std::vector<Finding>> groups, std::uint64_t max_findings_per_rule,
                                  std::span<const Unbuilt> unbuilt) {
  // Sorted by address, in the groups' order: a finding is large, and most are never listed.
  std::size_t total = 0;
  for (const auto& group : groups) total += group.size();
  std::vector<Finding*> order;
  order.reserve(total);
  for (auto& group : groups)
    for (Finding& finding : group) order.push_back(&finding);
  std::stable_sort(order.begin(), order.end(), [](const Finding* a, const Finding* b) { return finding_less(*a, *b); });
  std::map<std::string, RuleCount, std::less<>> counts;
  // Findings of one rule are adjacent within a severity block, so the last entry is usually it.
  auto last = counts.end();
  std::size_t listed = 0;  // `order` keeps the listed ones at its front
  for (Finding* finding : order) {
    if (last == counts.end() || last->first != finding->rule_id) last = counts.try_emplace(finding->rule_id).first;
    RuleCount& count = last->second;
    if (++count.seen <= max_findings_per_rule) {
      order[listed++] = finding;
      continue;
    }
    ++count.left_out;
    if (!count.template_severity) count.template_severity = finding->severity;
  }
  order.resize(listed);
  for (const Unbuilt& u : unbuilt) {
    if (u.count == 0) continue;
    RuleCount& count = counts.try_emplace(std::string(u.rule_id)).first->second;
    count.left_out += u.count;
    if (!count.template_severity) count.template_severity = u.severity;
  }
  SummarisedFindings out;
  std::vector<Finding> summaries;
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
    summaries.push_back(std::move(summary));
  }
  std::stable_sort(summaries.begin(), summaries.end(), finding_less);
  // The listed ones are in order already; the summaries go in among them as a stable sort of
  // the whole list would put them: after the listed findings they tie with.
  out.findings.reserve(order.size() + summaries.size());
  auto next_summary = summaries.begin();
  for (Finding* finding : order) {
    while (next_summary != summaries.end() && finding_less(*next_summary, *finding))
      out.findings.push_back(std::move(*next_summary++));
    out.findings.push_back(std::move(*finding));
  }
  std::move(next_summary, summaries.end(), std::back_inserter(out.findings));
  return out;
}

SummarisedFindings run_validation_summarised(const ValidationInput& input) {
  // One walk over the images and their annotations builds each shape once, for the geometry
  // checks, the size samples and the pair search, and feeds the groups that look at one image
  // or annotation at a time.
  CancelPoll poll(input.is_cancelled);
  const auto cancelled = [] {
    SummarisedFindings out;
    out.cancelled = true;
    return out;
  };
  if (poll.now()) return cancelled();
  std::size_t annotation_count = 0;
  for (const auto& [image_id, list] : *input.annotations) annotation_count += list.size();
  rules::geometry::Pass geometry(input.thresholds);
  rules::quality::SizeSamples samples;
  rules::suspicion::Pairs pairs(input.thresholds, &poll);
  rules::Walk walk(input, annotation_count);
  {
    samples.reserve(annotation_count, input.images.size());
    walk.walked.lists.reserve(input.images.size());
    rules::ListShapes shapes;
    for (const auto& image : input.images) {
      if (poll.step()) return cancelled();
      const auto it = input.annotations->find(image.id);
      if (it == input.annotations->end()) {
        walk.add(image, nullptr);
        continue;
      }
      shapes.clear();
      for (const auto& annotation : it->second) {
        if (poll.step()) return cancelled();
        shapes.push(geometry.add(image, annotation));
      }
      samples.add(image, it->second, shapes);
      pairs.add(image, it->second, shapes);
      if (poll.stopped()) return cancelled();
      walk.add(image, &it->second);
    }
  }
  if (poll.now()) return cancelled();
  // The walk's class references are the whole map's only when it reached every list once. They
  // come in image order rather than the map's, which the final sort cannot tell apart: two of
  // them that tie on its keys are alike.
  const bool every_list_once = walk.walked.every_list_once(*input.annotations);

  std::vector<std::vector<Finding>> groups;
  auto append = [&](std::vector<Finding>&& group) { groups.push_back(std::move(group)); };
  // The groups below each take at most a sort of the run's annotations: asked between them.
  append(rules::file_integrity::check(input));
  append(rules::integrity::check_walked(input, walk.walked, every_list_once));
  if (poll.now()) return cancelled();
  append(every_list_once ? std::move(walk.unknown_classes) : rules::schema::class_references(input));
  append(rules::schema::class_list(input.classes));
  std::vector<Unbuilt> unbuilt;
  append(std::move(geometry).finish(input.thresholds.max_findings_per_rule, unbuilt));
  append(std::move(walk.masks));
  rules::pose::no_schema(walk.poses_without_schema, walk.poses);
  append(std::move(walk.poses));
  if (poll.now()) return cancelled();
  auto outliers = samples.outliers(input.thresholds, input.thresholds.max_findings_per_rule);
  append(rules::quality::check_walked(input, std::move(walk.empty_images), walk.counts, std::move(outliers.findings)));
  if (poll.now()) return cancelled();
  {
    const hash_groups::Keyed by_hash = hash_groups::sorted_by_hash(input);
    append(rules::duplicates::check_sorted(input, by_hash));
    append(rules::leakage::check_sorted(by_hash));
  }
  append(std::move(pairs).finish());
  append(rules::split::check_counted(input, walk.counts));
  unbuilt.push_back({rules::kSizeOutlier, severity_of(rules::kSizeOutlier), outliers.unbuilt});
  if (poll.now()) return cancelled();
  return summarise_with(groups, input.thresholds.max_findings_per_rule, unbuilt);
}

}  // namespace kestrova::validator
