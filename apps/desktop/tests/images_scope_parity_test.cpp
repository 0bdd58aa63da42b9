// The in-memory list of a project without an index against the index's own list, over the
// same records and a table of filters.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "commands/images/filters.hpp"
#include "commands/validation/findings.hpp"
#include "kestrova/project_store/index.hpp"
#include "project/fixture.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::desktop::commands::images {
namespace {
namespace fs = std::filesystem;
namespace json = platform::json;
using project_store::index::ProjectIndex;

struct Corpus {
  test::TempDir dir;
  std::optional<state::OpenProject> project;
  fs::path index_path;
  domain::ReviewSetId set = domain::ReviewSetId::generate();
  Corpus();
};

Corpus::Corpus() {
  Corpus& c = *this;
  std::vector<domain::ImageRecord> images;
  const char* paths[] = {"b/2.jpg", "a-b.jpg", "a/b.jpg", "a/b.jpg", "c.jpg", "d.jpg", "e.jpg", "f.jpg"};
  const domain::WorkflowStatus statuses[] = {domain::WorkflowStatus::Approved,     domain::WorkflowStatus::Unreviewed,
                                             domain::WorkflowStatus::Approved,     domain::WorkflowStatus::InReview,
                                             domain::WorkflowStatus::NeedsChanges, domain::WorkflowStatus::Skipped,
                                             domain::WorkflowStatus::Conflict,     domain::WorkflowStatus::Approved};
  for (int i = 0; i < 8; ++i) {
    auto r = testing::image(paths[i]);
    r.workflow_status = statuses[i];
    if (r.workflow_status == domain::WorkflowStatus::Approved)
      r.approved_at = platform::time::Timestamp(std::chrono::milliseconds(1'700'000'000'000 + 7 * i));
    r.split = i % 2 ? domain::DatasetSplit::Train : domain::DatasetSplit::Test;
    if (i == 1) r.qc_tags = {domain::QcTag::other("Glare")};
    if (i == 2) r.qc_tags = {domain::QcTag(domain::QcTag::Kind::Blurry), domain::QcTag::other("glare")};
    images.push_back(r);
  }
  c.index_path = c.dir.path() / "index.sqlite";
  auto file = testing::project_file();
  EXPECT_TRUE(ProjectIndex::rebuild(c.index_path, file.project_id, "gen", file.classes, images, {}));
  project_store::review_sets::MembershipMap membership{{images[2].id, c.set}, {images[5].id, c.set}};
  EXPECT_TRUE(ProjectIndex::set_review_set_membership(c.index_path, membership));
  c.project = state::OpenProject::with_review_sets(c.dir.path(), file, images, {}, {});
  for (auto& [id, set] : membership) c.project->review_set_membership.emplace(id, set);
  fs::create_directories(validation::findings_path(c.dir.path()).parent_path());
  std::ofstream(validation::findings_path(c.dir.path()))
      << R"([{"ruleId": "r", "severity": "info", "imageId": ")" << images[4].id.to_string()
      << R"(", "message": "", "recommendation": ""}, {"ruleId": "q", "severity": "info", "imageId": ")"
      << images[0].id.to_string() << R"(", "message": "", "recommendation": ""}])";
}

std::vector<std::string> in_memory(const Corpus& c, const ImageListFilters& filters) {
  std::vector<std::string> out;
  for (const domain::ImageRecord& r : scoped_in_order(*c.project, filters)) out.push_back(r.id.to_string());
  return out;
}

std::vector<std::string> indexed(const Corpus& c, const ImageListFilters& filters) {
  auto page = ProjectIndex::list_images_page(c.index_path, std::nullopt, 0, 100, filters.scope(c.dir.path()));
  EXPECT_TRUE(page) << page.error().to_string();
  std::vector<std::string> out;
  if (page) {
    for (const auto& item : page->items) out.push_back(item.record.id.to_string());
    EXPECT_EQ(page->total, out.size());
  }
  return out;
}

TEST(ImageScopeParity, BothPathsListTheSameImagesInTheSameOrder) {
  Corpus c;
  std::vector<std::string> texts = {
      "{}",
      R"({"workflowStatus": "unreviewed"})",
      R"({"workflowStatus": "inReview"})",
      R"({"workflowStatus": "approved"})",
      R"({"workflowStatus": "needsChanges"})",
      R"({"workflowStatus": "skipped"})",
      R"({"workflowStatus": "conflict"})",
      R"({"reviewSetId": ")" + c.set.to_string() + R"("})",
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
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto filters = json::from_text<ImageListFilters>(text);
    ASSERT_TRUE(filters) << filters.error().text();
    EXPECT_EQ(in_memory(c, *filters), indexed(c, *filters));
  }
  auto all = json::from_text<ImageListFilters>("{}");
  EXPECT_EQ(in_memory(c, *all).size(), 8u);
  auto star = json::from_text<ImageListFilters>(R"({"findingRule": "*"})");
  EXPECT_EQ(in_memory(c, *star).size(), 2u);
}

}  // namespace
}  // namespace kestrova::desktop::commands::images
