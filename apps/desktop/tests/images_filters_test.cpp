/*
 * Checks how the image list filters are read from JSON, how they print as debug text, and how two
 * image records compare under each list order. The table tests pass JSON text through read(), then
 * compare the whole filter value or look for part of the error message. read_spread_filters is
 * tested apart, since it takes a parsed request whose filter keys sit beside unrelated ones. The
 * ordering test needs no JSON and builds bare records with a path, an id and perhaps an approval
 * time.
 */
#include "commands/images/filters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::desktop::commands::images {
namespace {
namespace json = platform::json;
using project_store::index::ImageOrder;
using project_store::index::QcFilter;

// Reduces the parse error to its text, so that a failed check can print it and the refusal table
// can search it.
std::expected<ImageListFilters, std::string> read(std::string_view text) {
  auto filters = json::from_text<ImageListFilters>(text);
  if (!filters) return std::unexpected(filters.error().text());
  return std::move(*filters);
}

TEST(ImageListFilters, ReadsTheNestedForm) {
  struct Case {
    const char* text;
    ImageListFilters expected;
  };
  ImageListFilters approved;
  approved.workflow_status = domain::WorkflowStatus::Approved;
  ImageListFilters everything;
  everything.workflow_status = domain::WorkflowStatus::InReview;
  everything.review_set_id = *domain::ReviewSetId::parse("rset_01HZX3K7Q8M9N0P1R2S3T4V5W6");
  everything.split = domain::DatasetSplit::Validation;
  everything.qc = QcFilter{QcFilter::Tags{{"blurry", "other:Glare"}}};
  // A lone blank has to come through untrimmed. The empty_rule case below likewise keeps "" apart
  // from a rule that is absent.
  everything.finding_rule = " ";
  everything.order = ImageOrder::ApprovedDesc;
  ImageListFilters none_qc;
  none_qc.qc = QcFilter{QcFilter::None{}};
  ImageListFilters empty_rule;
  empty_rule.finding_rule = "";
  // Expected value for the array form, where fields go by position: five nulls leave the first
  // five unset and the sixth entry is the order.
  ImageListFilters by_approval;
  by_approval.order = ImageOrder::ApprovedDesc;
  // Null counts as absent, unknown keys are ignored, and an array shorter than six leaves the
  // remaining fields at their defaults.
  const std::vector<Case> cases = {
      {"{}", {}},
      {R"({"workflowStatus": null, "reviewSetId": null, "split": null, "qc": null, "findingRule": null})", {}},
      {R"({"workflowStatus": "approved"})", approved},
      {R"({"workflowStatus": {"approved": null}})", approved},
      {R"({"status": "approved", "limit": 3})", {}},
      {R"({"workflowStatus": "inReview", "reviewSetId": "rset_01HZX3K7Q8M9N0P1R2S3T4V5W6", "split": "validation",
           "qc": {"tags": ["blurry", "other:Glare"], "kind": "tags", "extra": 1}, "findingRule": " ",
           "order": "approvedDesc"})",
       everything},
      {R"({"qc": {"kind": "none"}})", none_qc},
      {R"({"findingRule": ""})", empty_rule},
      {R"(["approved"])", approved},
      {R"([null, null, null, null, null, "approvedDesc"])", by_approval},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto filters = read(c.text);
    ASSERT_TRUE(filters) << filters.error();
    EXPECT_EQ(*filters, c.expected);
  }
}

TEST(ImageListFilters, RefusesMalformedFilters) {
  struct Case {
    const char* text;
    const char* message_part;
  };
  // Unlike the other five fields, order has no null form. A repeated key and a seventh array entry
  // are refused as well.
  const std::vector<Case> cases = {
      {R"({"order": null})", "null"},
      {R"({"order": "newest"})", "newest"},
      {R"({"workflowStatus": "done"})", "done"},
      {R"({"split": "val"})", "val"},
      {R"({"reviewSetId": "set_01HZX3K7Q8M9N0P1R2S3T4V5W6"})", "invalid id: expected prefix 'rset_', got 'set_01HZX3K7Q8M9N0P1R2S3T4V5W6'"},
      {R"({"reviewSetId": 7})", "7"},
      {R"({"qc": {}})", "kind"},
      {R"({"qc": {"kind": "some"}})", "some"},
      {R"({"qc": {"kind": "tags"}})", "tags"},
      {R"({"findingRule": 3})", "3"},
      {R"({"split": "train", "split": "test"})", "split"},
      {R"([null, null, null, null, null, "path", null])", ""},
      {"3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto filters = read(c.text);
    ASSERT_FALSE(filters);
    // An empty message_part is found at position 0 of any text, so those cases only require that
    // reading fails.
    EXPECT_NE(filters.error().find(c.message_part), std::string::npos) << filters.error();
  }
}

TEST(ImageListFilters, SpreadReaderTakesOnlyTheSixKeys) {
  auto request = json::parse(R"({"startIndex": 2, "endIndex": 5, "workflowStatus": "skipped", "order": "approvedDesc",
                                  "expectedRevision": 9})");
  ASSERT_TRUE(request);
  // The index and revision keys of the request must be passed over without an error, while a null
  // order is still refused, as in the nested form.
  auto filters = read_spread_filters(*request);
  ASSERT_TRUE(filters) << filters.error();
  EXPECT_EQ(filters->workflow_status, domain::WorkflowStatus::Skipped);
  EXPECT_EQ(filters->order, ImageOrder::ApprovedDesc);
  EXPECT_FALSE(filters->split);
  auto refused = json::parse(R"({"startIndex": 0, "order": null})");
  EXPECT_FALSE(read_spread_filters(*refused));
}

TEST(ImageListFilters, DebugTextNamesEveryField) {
  ImageListFilters filters;
  filters.split = domain::DatasetSplit::Train;
  EXPECT_EQ(debug_text(filters),
            "ImageListFilters { workflow_status: None, review_set_id: None, split: Some(\"train\"), qc: None, "
            "finding_rule: None, order: Path }");
}

// The id must be well formed, because the parse result is dereferenced unchecked. Without
// approved_ms the record has no approval time.
domain::ImageRecord record(std::string path, std::string id, std::optional<std::int64_t> approved_ms = {}) {
  domain::ImageRecord r;
  r.relative_path = std::move(path);
  r.id = *domain::ImageId::parse(id);
  if (approved_ms) r.approved_at = platform::time::Timestamp(std::chrono::milliseconds(*approved_ms));
  return r;
}

TEST(CompareForOrder, PathThenIdAndApprovalFirst) {
  // '-' (0x2D) sorts before '/' (0x2F), so "a-b.jpg" precedes "a/b.jpg" although its id is the
  // greater one: the path decides first.
  const auto dash = record("a-b.jpg", "img_01HZX3K7Q8M9N0P1R2S3T4V5W9");
  const auto slash = record("a/b.jpg", "img_01HZX3K7Q8M9N0P1R2S3T4V5W1");
  const auto prefix = record("a", "img_01HZX3K7Q8M9N0P1R2S3T4V5W8");
  const auto same_path = record("a/b.jpg", "img_01HZX3K7Q8M9N0P1R2S3T4V5W2");
  const auto old_approval = record("z.jpg", "img_01HZX3K7Q8M9N0P1R2S3T4V5W3", 1000);
  const auto new_approval = record("y.jpg", "img_01HZX3K7Q8M9N0P1R2S3T4V5W4", 2000);
  EXPECT_TRUE(std::is_lt(compare_for_order(ImageOrder::Path, dash, slash)));
  EXPECT_TRUE(std::is_lt(compare_for_order(ImageOrder::Path, prefix, dash)));
  // Equal paths fall back to the id, here ...W1 before ...W2.
  EXPECT_TRUE(std::is_lt(compare_for_order(ImageOrder::Path, slash, same_path)));
  EXPECT_TRUE(std::is_eq(compare_for_order(ImageOrder::Path, slash, slash)));
  EXPECT_TRUE(std::is_lt(compare_for_order(ImageOrder::ApprovedDesc, new_approval, old_approval)));
  // Any approved image precedes one without approval, so "z.jpg" comes before "a"; under Path, the
  // last check, the same pair is reversed.
  EXPECT_TRUE(std::is_lt(compare_for_order(ImageOrder::ApprovedDesc, old_approval, prefix)));
  EXPECT_TRUE(std::is_gt(compare_for_order(ImageOrder::Path, old_approval, prefix)));
}

}  // namespace
}  // namespace kestrova::desktop::commands::images
