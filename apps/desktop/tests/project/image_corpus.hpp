#pragma once
// Eight images for the list-side tests, built both as a local index and as the open project's
// in-memory records: every status, two splits, shared and custom QC tags, a review set, stored
// findings of two rules, equal relative paths, equal approval times and annotations on some.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrova/validator/scan/findings.hpp"
#include "kestrova/project_store/index.hpp"
#include "project/fixture.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::desktop::testing {

struct ImageCorpus {
  test::TempDir dir;
  project_store::project::ProjectFile file = project_file();
  std::vector<domain::ImageRecord> images;
  std::vector<domain::Annotation> annotations;
  project_store::review_sets::MembershipMap membership;
  std::filesystem::path index_path = dir.path() / "index.sqlite";
  domain::ReviewSetId set = domain::ReviewSetId::generate();

  ImageCorpus() {
    const char* paths[] = {"b/2.jpg", "a-b.jpg", "a/b.jpg", "a/b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg"};
    using S = domain::WorkflowStatus;
    const S statuses[] = {S::Approved, S::Unreviewed, S::Approved, S::InReview,
                          S::NeedsChanges, S::Skipped, S::Conflict, S::Approved};
    // Milliseconds apart, except the last two approvals, which are equal.
    const int approved_ms[] = {0, 0, 14, 0, 0, 0, 0, 14};
    for (int i = 0; i < 8; ++i) {
      auto r = image(paths[i]);
      r.workflow_status = statuses[i];
      if (r.workflow_status == S::Approved)
        r.approved_at = platform::time::Timestamp(std::chrono::milliseconds(1'700'000'000'000 + approved_ms[i]));
      r.split = i % 2 ? domain::DatasetSplit::Train : domain::DatasetSplit::Test;
      if (i == 1) r.qc_tags = {domain::QcTag::other("Glare")};
      if (i == 2) r.qc_tags = {domain::QcTag(domain::QcTag::Kind::Blurry), domain::QcTag::other("glare")};
      for (int k = 0; k < i % 3; ++k) annotations.push_back(box_on(r.id));
      images.push_back(r);
    }
    EXPECT_TRUE(project_store::index::ProjectIndex::rebuild(index_path, file.project_id, "gen", file.classes, images,
                                                            annotations));
    membership = {{images[2].id, set}, {images[5].id, set}};
    EXPECT_TRUE(project_store::index::ProjectIndex::set_review_set_membership(index_path, membership));
    const auto findings = validator::scan::findings_path(dir.path());
    std::filesystem::create_directories(findings.parent_path());
    std::ofstream(findings) << R"([{"ruleId": "r", "severity": "info", "imageId": ")" << images[4].id.to_string()
                            << R"(", "message": "", "recommendation": ""}, {"ruleId": "q", "severity": "info", "imageId": ")"
                            << images[0].id.to_string() << R"(", "message": "", "recommendation": ""}])";
  }

  project_store::index::ProjectIndex index() const { return {file.project_id, index_path, "gen"}; }

  // The same records as the index holds; with `with_index` the project lists from the index.
  editing::OpenProject open_project(bool with_index) const {
    auto project = editing::OpenProject::with_review_sets(dir.path(), file, images, annotations,
                                                        project_store::review_sets::ReviewSets::empty());
    for (const auto& [id, set_id] : membership) project.review_set_membership.emplace(id, set_id);
    if (with_index) project = std::move(project).with_index(index());
    return project;
  }

  // Every status, a set, a split, each QC form, finding rules with and without findings, both
  // orders, and a few together.
  std::vector<std::string> filter_texts() const {
    return {
        "{}",
        R"({"workflowStatus": "unreviewed"})",
        R"({"workflowStatus": "inReview"})",
        R"({"workflowStatus": "approved"})",
        R"({"workflowStatus": "needsChanges"})",
        R"({"workflowStatus": "skipped"})",
        R"({"workflowStatus": "conflict"})",
        R"({"reviewSetId": ")" + set.to_string() + R"("})",
        R"({"reviewSetId": ")" + domain::ReviewSetId::generate().to_string() + R"("})",
        R"({"split": "train"})",
        R"({"split": "validation"})",
        R"({"qc": {"kind": "any"}})",
        R"({"qc": {"kind": "none"}})",
        R"({"qc": {"kind": "tags", "tags": ["other:Glare"]}})",
        R"({"qc": {"kind": "tags", "tags": ["blurry", "other:glare"]}})",
        R"({"qc": {"kind": "tags", "tags": []}})",
        R"({"findingRule": "*"})",
        R"({"findingRule": "r"})",
        R"({"findingRule": ""})",
        R"({"findingRule": "absent.rule"})",
        R"({"order": "approvedDesc"})",
        R"({"workflowStatus": "approved", "order": "approvedDesc"})",
        R"({"workflowStatus": "approved", "findingRule": "*", "split": "test"})",
        R"({"split": "train", "order": "approvedDesc"})",
    };
  }
};

}  // namespace kestrova::desktop::testing
