// The in-memory list of a project without an index against the index's own list, over the
// same records and a table of filters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/images/filters.hpp"
#include "commands/images/listing.hpp"
#include "kestrova/project_store/index.hpp"
#include "project/app_state.hpp"
#include "project/image_corpus.hpp"

namespace kestrova::desktop::commands::images {
namespace {
namespace fs = std::filesystem;
namespace json = platform::json;
using project_store::index::ProjectIndex;

// Both lists come from this one set of records: `project` feeds the in-memory side, and the index
// at `index_path` feeds the other.
struct Corpus : testing::ImageCorpus {
  std::optional<editing::OpenProject> project = open_project(false);
};

// Keeps the order `scoped_in_order` yields, so comparing two results checks order as well as
// membership. It dereferences `project` unchecked, so it must run before the project is moved out.
std::vector<std::string> in_memory(const Corpus& c, const ImageListFilters& filters) {
  std::vector<std::string> out;
  for (const domain::ImageRecord& r : scoped_in_order(*c.project, filters)) out.push_back(r.id.to_string());
  return out;
}

std::vector<std::string> indexed(const Corpus& c, const ImageListFilters& filters) {
  // One page has to hold the whole answer: `total` is compared with the number of items returned,
  // so a corpus with more matches than fit on the page would fail here.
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
  const std::vector<std::string> texts = c.filter_texts();
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto filters = json::from_text<ImageListFilters>(text);
    ASSERT_TRUE(filters) << filters.error().text();
    EXPECT_EQ(in_memory(c, *filters), indexed(c, *filters));
  }
  // Parity alone would also hold if both sides returned nothing or both ignored the filter. The
  // fixed counts, 8 without a filter and 2 for the "*" rule, rule that out.
  auto all = json::from_text<ImageListFilters>("{}");
  EXPECT_EQ(in_memory(c, *all).size(), 8u);
  auto star = json::from_text<ImageListFilters>(R"({"findingRule": "*"})");
  EXPECT_EQ(in_memory(c, *star).size(), 2u);
}

std::vector<std::string> ids_of(std::expected<std::vector<domain::ImageId>, domain::ErrorEnvelope> ids) {
  EXPECT_TRUE(ids) << (ids ? "" : ids.error().code);
  std::vector<std::string> out;
  if (ids)
    for (const auto& id : *ids) out.push_back(id.to_string());
  return out;
}

TEST(ImageIdList, SameIdsWithAndWithoutIndexAndItsRefusals) {
  Corpus c;
  test::TempDir app_data;
  auto state = testing::make_state(app_data.path());
  auto refused = list_ids(*state, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kNoProjectOpenCode);
  std::vector<std::vector<std::string>> expected;
  const char* texts[] = {"{}", R"({"workflowStatus": "approved", "order": "approvedDesc"})", R"({"findingRule": "*"})",
                         R"({"qc": {"kind": "tags", "tags": ["other:Glare"]}})", R"({"split": "train"})"};
  // Worked out before the next statement moves the project into the shared state, since
  // `in_memory` reads `c.project`.
  for (const char* text : texts) expected.push_back(in_memory(c, *json::from_text<ImageListFilters>(text)));
  *state->open_project.lock_recover() = std::move(*c.project);
  // Switches the open project between its two modes. The lock guard ends with the lambda, so
  // `list_ids` can take the lock afterwards.
  auto install = [&](bool with_index) {
    auto open = state->open_project.lock_recover();
    if (with_index)
      (*open)->index = c.index();
    else
      (*open)->index.reset();
  };
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(texts[i]);
    auto filters = json::from_text<ImageListFilters>(texts[i]);
    ASSERT_TRUE(filters);
    install(false);
    const auto memory = ids_of(list_ids(*state, *filters));
    install(true);
    EXPECT_EQ(ids_of(list_ids(*state, *filters)), memory);
    EXPECT_EQ(memory, expected[i]);
  }
  // A directory takes the place of the index file, which must be removed first for the directory
  // to be created. The records are still in memory, yet the call has to report the index failure
  // instead of falling back to them.
  fs::remove(c.index_path);
  fs::create_directories(c.index_path);
  install(true);
  auto damaged = list_ids(*state, {});
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().code, kIndexQueryFailedCode);
  EXPECT_TRUE(damaged.error().message.starts_with("local project index failed: ")) << damaged.error().message;
}

}  // namespace
}  // namespace kestrova::desktop::commands::images
