#include "kestrova/reports/report.hpp"

#include <algorithm>

namespace kestrova::reports::detail {

using domain::image::DatasetSplit;
using domain::WorkflowStatus;

void count_images(ReportData& out, std::span<const domain::ImageRecord> images) {
  out.image_count = images.size();
  out.counts_by_split = {{DatasetSplit::Train, 0}, {DatasetSplit::Validation, 0}, {DatasetSplit::Test, 0},
                         {DatasetSplit::Unassigned, 0}};
  out.counts_by_workflow_status = {{WorkflowStatus::Unreviewed, 0}, {WorkflowStatus::InReview, 0},
                                   {WorkflowStatus::Approved, 0},   {WorkflowStatus::NeedsChanges, 0},
                                   {WorkflowStatus::Skipped, 0},    {WorkflowStatus::Conflict, 0}};
  for (const domain::ImageRecord& r : images) {
    ++out.counts_by_split[static_cast<std::size_t>(r.split)].image_count;
    ++out.counts_by_workflow_status[static_cast<std::size_t>(r.workflow_status)].image_count;
  }
}

void start_classes(ReportData& out, std::span<const domain::ClassDef> classes,
                   std::unordered_map<domain::ClassId, std::size_t>& slot) {
  std::vector<const domain::ClassDef*> sorted;
  for (const domain::ClassDef& c : classes) sorted.push_back(&c);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->id < b->id; });
  for (const domain::ClassDef* c : sorted) {
    if (slot.contains(c->id)) continue;
    slot.emplace(c->id, out.counts_by_class.size());
    out.counts_by_class.push_back(ClassCount{c->id, c->name, 0});
  }
}

}  // namespace kestrova::reports::detail
