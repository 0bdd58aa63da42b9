// Paging, locating and stepping through the image list: the same answers from the local index
// and from the in-memory records over a table of filters, and each command's edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "commands/images/listing.hpp"
#include "commands/images/locate.hpp"
#include "project/app_state.hpp"
#include "project/image_corpus.hpp"

namespace kestrova::desktop::commands::images {
namespace {
namespace fs = std::filesystem;
namespace json = platform::json;
using project_store::index::ProjectIndex;

// Used as an offset and as a position, where adding a page size or 1 without care would wrap
// around.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Text that does not parse is reported as a test failure and replaced by empty filters. EXPECT is
// used because ASSERT cannot return from a function that has a value to give.
ImageListFilters filters_of(const std::string& text) {
  auto filters = json::from_text<ImageListFilters>(text);
  EXPECT_TRUE(filters) << text << ": " << filters.error().text();
  return filters.value_or(ImageListFilters{});
}

// Turns an answer into text so that answers of different types can be kept in one list and
// compared. Errors, empty answers and values stay apart: an error begins with "error" and holds
// code and message, an empty answer is "null".
template <class T>
std::string text_of(const std::expected<T, domain::ErrorEnvelope>& answer) {
  if (!answer) return "error " + answer.error().code + " " + answer.error().message;
  if constexpr (std::is_same_v<T, std::optional<domain::ImageId>>)
    return *answer ? (*answer)->to_string() : "null";
  else
    return *answer ? json::to_compact(**answer) : "null";
}

std::string code_of(const domain::ErrorEnvelope& e) { return e.code; }

// Holds the image corpus and the two orders expected of it, worked out here by hand so that they
// do not depend on the code under test. A test calls open to choose which path answers, the index
// or the records in memory, and can switch between them as often as it likes.
class Browse : public ::testing::Test {
 protected:
  Browse() {
    // The corpus in path order, and in approval order: equal approvals, then equal paths, are
    // settled by path and id.
    const auto& im = corpus.images;
    // Images 2 and 3 have the same path and ids that differ from run to run, so their order is
    // decided by comparing the ids as text. If image 2 has the smaller id, the path order is 1, 2,
    // 3, 0, 4, 5, 6, 7.
    const bool two_first = im[2].id.to_string() < im[3].id.to_string();
    const std::size_t lo = two_first ? 2 : 3, hi = two_first ? 3 : 2;
    for (std::size_t i : {std::size_t{1}, lo, hi, std::size_t{0}, std::size_t{4}, std::size_t{5}, std::size_t{6},
                          std::size_t{7}})
      path_order.push_back(im[i].id);
    // Images 2, 7 and 0 are approved, newest first, with 2 and 7 approved at the same time and
    // parted by path. The unapproved ones follow in path order.
    for (std::size_t i : {2, 7, 0, 1, 3, 4, 5, 6}) approval_order.push_back(im[i].id);
  }

  void open(bool with_index) { *state->open_project.lock_recover() = corpus.open_project(with_index); }
  void close() { state->open_project.lock_recover()->reset(); }
  // Takes an index into the corpus, not a position in the list: id(1) is the image at
  // path_order[0]. Mixing up the two kinds of number is the easiest mistake to make in the tables
  // below.
  const domain::ImageId& id(std::size_t i) const { return corpus.images[i].id; }

  std::expected<PaginatedImages, domain::ErrorEnvelope> page(ListRequest request) { return list(*state, request); }

  // Every page from the first, following the cursors to the end.
  std::vector<PaginatedImages> all_pages(const ImageListFilters& filters, std::uint32_t limit) {
    std::vector<PaginatedImages> out;
    ListRequest request{std::nullopt, std::nullopt, limit, filters};
    // The eight images need far fewer than 20 pages at the limits used here, so the bound is
    // reached only if the cursors go round in a circle, and then the test fails instead of
    // hanging.
    for (int guard = 0; guard < 20; ++guard) {
      auto p = page(request);
      EXPECT_TRUE(p) << p.error().message;
      if (!p) break;
      out.push_back(*p);
      if (!p->next_cursor) break;
      // Only the cursor moves on; the limit and the filters have to stay the same for the pages to
      // join up.
      request.cursor = p->next_cursor;
    }
    return out;
  }

  std::vector<domain::ImageId> ids_in(const PaginatedImages& p) const {
    std::vector<domain::ImageId> out;
    for (const auto& item : p.items) out.push_back(item.id);
    return out;
  }
  // Turns zero-based positions in path order into ids, so that {0, 1, 2} stands for the first page
  // of three.
  std::vector<domain::ImageId> in_path_order(std::initializer_list<std::size_t> at) const {
    std::vector<domain::ImageId> out;
    for (std::size_t i : at) out.push_back(path_order[i]);
    return out;
  }

  testing::ImageCorpus corpus;
  // Declared before the state, whose initializer uses its path; members are initialized in the
  // order of declaration.
  test::TempDir app_data;
  std::shared_ptr<state::AppState> state = testing::make_state(app_data.path());
  std::vector<domain::ImageId> path_order, approval_order;
};

// What one path answers to every list-side command, as text.
struct Answers {
  std::vector<std::string> pages;    // items and totals of pages of 3 by cursor, then by offset
  std::vector<std::string> located;  // each image, an unknown id, positions and ends
  std::vector<std::string> next;     // after each image
};

// Asks the same questions of both paths for each filter text and compares the answers as text.
// Nothing here says which answer is right, only that the two agree; the expected values are in the
// edge case tests below.
TEST_F(Browse, BothPathsAnswerAlikeOverATableOfFilters) {
  std::vector<LocateRequest> targets;
  for (const auto& r : corpus.images) targets.push_back({std::nullopt, r.id.to_string(), std::nullopt, std::nullopt});
  // A well-formed id that belongs to no image.
  targets.push_back({std::nullopt, domain::ImageId::generate().to_string(), std::nullopt, std::nullopt});
  // Positions count from 1 and the corpus has 8 images, so the list covers 0, the last position,
  // one past it and the largest number.
  for (std::uint64_t p : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{5}, std::uint64_t{8},
                          std::uint64_t{9}, kU64Max})
    targets.push_back({std::nullopt, std::nullopt, p, std::nullopt});
  targets.push_back({std::nullopt, std::nullopt, std::nullopt, LocateEdge::First});
  targets.push_back({std::nullopt, std::nullopt, std::nullopt, LocateEdge::Last});

  auto answers = [&](const ImageListFilters& filters) {
    Answers a;
    // Cursor pages end differently at an exact multiple of the page size (the index sends a
    // cursor after the last full page); the images visited and the totals are the same.
    std::vector<ImageSummary> followed;
    // A set drops repeats, so the two paths may differ in their number of pages. If the pages of
    // one path disagree about the total, a further line appears and the comparison fails.
    std::set<std::uint64_t> totals;
    for (const auto& p : all_pages(filters, 3)) {
      followed.insert(followed.end(), p.items.begin(), p.items.end());
      totals.insert(p.total);
    }
    a.pages.push_back(json::to_compact(followed));
    for (std::uint64_t t : totals) a.pages.push_back("total " + std::to_string(t));
    // Runs past the end on purpose: offsets 8 and 9 lie behind the last of the 8 images.
    for (std::uint64_t offset = 0; offset <= 9; ++offset) {
      auto p = page({std::nullopt, offset, 3, filters});
      a.pages.push_back(p ? json::to_compact(p->items) + " " + std::to_string(p->total) : p.error().message);
    }
    // The target is copied for each round because its filters are filled in here, while the list
    // itself serves all filters.
    for (LocateRequest target : targets) {
      target.filters = filters;
      a.located.push_back(text_of(locate(*state, target)));
    }
    for (const auto& r : corpus.images) a.next.push_back(text_of(next_matching(*state, r.id.to_string(), filters)));
    return a;
  };

  for (const std::string& text : corpus.filter_texts()) {
    SCOPED_TRACE(text);
    const ImageListFilters filters = filters_of(text);
    // The answers are collected right after each open, since the lambda asks whichever project is
    // open at that moment.
    open(false);
    const Answers memory = answers(filters);
    open(true);
    const Answers indexed = answers(filters);
    EXPECT_EQ(memory.pages, indexed.pages);
    EXPECT_EQ(memory.located, indexed.located);
    EXPECT_EQ(memory.next, indexed.next);
  }
}

TEST_F(Browse, ListPagingEdgeCases) {
  struct Case {
    const char* name;
    ListRequest request;
    // The two paths have separate columns because they may rightly differ, both in the images of a
    // page and in whether a next cursor follows.
    std::vector<std::size_t> memory;  // positions in path order
    std::vector<std::size_t> indexed;
    bool memory_next, indexed_next;
  };
  // With offset 4 and limit 4 the page ends exactly at the total of 8: memory sees that nothing
  // follows, but the index still gives a cursor after a full page. The cursor "+2" is a start
  // position in memory and means nothing to the index, which begins at the first page. The largest
  // values guard the sums: 6 plus the largest 32-bit limit would wrap to 5 in 32 bits, and the
  // largest offset plus 2 would wrap to 1.
  const std::vector<Case> cases = {
      {"no arguments", {}, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}, false, false},
      {"limit 0 counts as 1", {std::nullopt, std::nullopt, 0, {}}, {0}, {0}, true, true},
      {"the offset wins over a cursor", {"1", 3, 2, {}}, {3, 4}, {3, 4}, true, true},
      {"a garbage cursor", {"%%", std::nullopt, 2, {}}, {0, 1}, {0, 1}, true, true},
      {"a decimal cursor on the index", {"+2", std::nullopt, 2, {}}, {2, 3}, {0, 1}, true, true},
      {"offset at the total", {std::nullopt, 8, 2, {}}, {}, {}, false, false},
      {"offset at its largest", {std::nullopt, kU64Max, 2, {}}, {}, {}, false, false},
      {"the last full page", {std::nullopt, 4, 4, {}}, {4, 5, 6, 7}, {4, 5, 6, 7}, false, true},
      {"limit at its largest", {std::nullopt, 6, std::numeric_limits<std::uint32_t>::max(), {}}, {6, 7}, {6, 7},
       false, false},
      {"filters that select nothing", {std::nullopt, std::nullopt, std::nullopt, filters_of(R"({"qc": {"kind": "tags", "tags": []}})")},
       {}, {}, false, false},
  };
  for (bool with_index : {false, true}) {
    open(with_index);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_index ? " (index)" : " (memory)"));
      auto p = page(c.request);
      ASSERT_TRUE(p) << p.error().message;
      std::vector<domain::ImageId> expected;
      for (std::size_t i : with_index ? c.indexed : c.memory) expected.push_back(path_order[i]);
      EXPECT_EQ(ids_in(*p), expected);
      EXPECT_EQ(p->next_cursor.has_value(), with_index ? c.indexed_next : c.memory_next);
      // Among these cases only the one that selects nothing sets a qc filter, so its presence
      // tells which total to expect. An offset past the end still reports all 8.
      const bool empty_scope = c.request.filters.qc.has_value();
      EXPECT_EQ(p->total, empty_scope ? 0u : 8u);
    }
  }
}

TEST_F(Browse, InMemoryCursorIsADecimalStartIndex) {
  // One plus sign and leading zeros are accepted; other text counts as 0 and gives the first page.
  // The number 18446744073709551616 is one too large for 64 bits and so falls back to 0, while
  // 18446744073709551615 still fits and starts far behind the end, which gives an empty page.
  const std::pair<const char*, std::optional<std::size_t>> cases[] = {
      {"3", 3},   {"+3", 3},  {"03", 3},  {"", 0},    {"+", 0},   {"-1", 0},
      {"++3", 0}, {"3a", 0},  {" 3", 0},  {"18446744073709551616", 0}, {"18446744073709551615", std::nullopt},
  };
  open(false);
  for (const auto& [cursor, first] : cases) {
    SCOPED_TRACE(cursor);
    auto p = page({cursor, std::nullopt, 1, {}});
    ASSERT_TRUE(p);
    if (first)
      EXPECT_EQ(ids_in(*p), std::vector<domain::ImageId>{path_order[*first]});
    else
      EXPECT_TRUE(p->items.empty());
  }
}

TEST_F(Browse, CursorPagesVisitEveryImageOnceAndTheIndexEndsAFullPageWithACursor) {
  for (bool with_index : {false, true}) {
    SCOPED_TRACE(with_index ? "index" : "memory");
    open(with_index);
    const auto by_three = all_pages({}, 3);
    // Eight images by three make pages of 3, 3 and 2. The short last page tells both paths that
    // the list has ended.
    ASSERT_EQ(by_three.size(), 3u);
    EXPECT_EQ(ids_in(by_three[0]), in_path_order({0, 1, 2}));
    EXPECT_EQ(ids_in(by_three[1]), in_path_order({3, 4, 5}));
    EXPECT_EQ(ids_in(by_three[2]), in_path_order({6, 7}));
    const auto by_four = all_pages({}, 4);
    // Eight by four makes two full pages. The index follows its cursor once more and gets an empty
    // third page, which still has to carry the total of 8.
    ASSERT_EQ(by_four.size(), with_index ? 3u : 2u);
    if (with_index) {
      EXPECT_TRUE(by_four[2].items.empty());
      EXPECT_EQ(by_four[2].total, 8u);
    }
    // The first page takes exactly the three approved images, so the second has to begin at the
    // first unapproved one. The cursor must carry the order across that border without skipping or
    // repeating an image.
    auto approved = all_pages(filters_of(R"({"order": "approvedDesc"})"), 3);
    std::vector<domain::ImageId> visited;
    for (const auto& p : approved) std::ranges::copy(ids_in(p), std::back_inserter(visited));
    EXPECT_EQ(visited, approval_order);
    // The revision comes from the index file; answers from memory have none and report 0.
    const std::uint64_t revision = with_index ? *ProjectIndex::projection_revision(corpus.index_path) : 0;
    EXPECT_EQ(by_three[0].projection_revision, revision);
    EXPECT_EQ(revision > 0, with_index);
  }
  // A cursor of one path read by the other starts again at the first page.
  open(true);
  // This covers an index cursor read in memory; the opposite direction is the "+2" case of the
  // paging table.
  auto keyset = page({std::nullopt, std::nullopt, 2, {}});
  open(false);
  auto from_keyset = page({keyset->next_cursor, std::nullopt, 2, {}});
  EXPECT_EQ(ids_in(*from_keyset), in_path_order({0, 1}));
}

TEST_F(Browse, PageWritesSummariesWithTheirTagsAndANullCursor) {
  for (bool with_index : {false, true}) {
    open(with_index);
    // Only image 2 has the blurry tag. It also has a tag of another kind, and the summary must
    // list both, not just the one that was asked for.
    auto p = page({std::nullopt, std::nullopt, std::nullopt, filters_of(R"({"qc": {"kind": "tags", "tags": ["blurry"]}})")});
    ASSERT_TRUE(p);
    const auto& im = corpus.images[2];
    // The revision is copied from the answer, since it differs between the two paths; the other
    // fields are fixed. The null cursor must be written out and not left away.
    const json::Value expected = json::Value::parse(
        R"({"items": [{"id": ")" + im.id.to_string() +
        R"(", "relativePath": "a/b.jpg", "width": 640, "height": 480, "workflowStatus": "approved", "annotationCount": 2,)"
        R"( "qcTags": [{"kind": "blurry"}, {"kind": "other", "label": "glare"}]}], "nextCursor": null, "total": 1, "projectionRevision": )" +
        std::to_string(p->projection_revision) + "}");
    EXPECT_EQ(json::to_value(*p), expected);
    EXPECT_EQ(p->to_json(), expected);
    auto all = page({});
    // The two ways of writing a page are compared as dumped text, this time over the whole list,
    // images without a match for the filter above included.
    EXPECT_EQ(all->to_json().dump(), json::to_value(*all).dump());
  }
}

TEST_F(Browse, LocateEdgeCases) {
  struct Case {
    const char* name;
    std::string filters;
    std::optional<std::size_t> image;  // index into the corpus
    // Counts from 1, as does the position in the result, while the indexes into path_order and
    // approval_order count from 0.
    std::optional<std::uint64_t> position;
    std::optional<LocateEdge> edge;
    std::optional<LocateResult> expected;
  };
  // The position is given separately because it counts within the filtered list. Without filters
  // it is i + 1, as in at(2, 3, 8), but the single unreviewed image is at(0, 1, 1).
  const auto at = [&](std::size_t i, std::uint64_t position, std::uint64_t total) {
    return std::optional<LocateResult>(LocateResult{path_order[i], position, total});
  };
  const auto approved_at = [&](std::size_t i, std::uint64_t position, std::uint64_t total) {
    return std::optional<LocateResult>(LocateResult{approval_order[i], position, total});
  };
  const std::string nothing = R"({"qc": {"kind": "tags", "tags": []}})";
  const std::string approved_desc = R"({"order": "approvedDesc"})";
  // Positions outside the list are moved to its nearest end: 0 becomes 1, and 9 or the largest
  // number becomes 8. When a request names more than one target, the image goes before the
  // position and the position before the end. An image that the filters leave out gives an empty
  // answer, not its nearest neighbour.
  const std::vector<Case> cases = {
      {"the last end", "{}", {}, {}, LocateEdge::Last, at(7, 8, 8)},
      {"the first end", "{}", {}, {}, LocateEdge::First, at(0, 1, 8)},
      {"position 0", "{}", {}, 0, {}, at(0, 1, 8)},
      {"a middle position", "{}", {}, 3, {}, at(2, 3, 8)},
      {"past the total", "{}", {}, 9, {}, at(7, 8, 8)},
      {"the largest position", "{}", {}, kU64Max, {}, at(7, 8, 8)},
      {"an image wins over a position and an end", "{}", 4, 1, LocateEdge::First, at(4, 5, 8)},
      {"a position wins over an end", "{}", {}, 2, LocateEdge::Last, at(1, 2, 8)},
      {"an image outside the filters", R"({"workflowStatus": "unreviewed"})", 0, {}, {}, std::nullopt},
      {"an image inside them", R"({"workflowStatus": "unreviewed"})", 1, {}, {}, at(0, 1, 1)},
      {"an end of an empty list", nothing, {}, {}, LocateEdge::First, std::nullopt},
      {"a position in an empty list", nothing, {}, 1, {}, std::nullopt},
      {"newest approval first", approved_desc, 2, {}, {}, approved_at(0, 1, 8)},
      {"an equal approval, later by path", approved_desc, 7, {}, {}, approved_at(1, 2, 8)},
      {"the oldest approval", approved_desc, 0, {}, {}, approved_at(2, 3, 8)},
      {"unapproved after every approved image", approved_desc, 1, {}, {}, approved_at(3, 4, 8)},
      {"the last unapproved", approved_desc, {}, {}, LocateEdge::Last, approved_at(7, 8, 8)},
      {"the approved queue", R"({"workflowStatus": "approved", "order": "approvedDesc"})", {}, {}, LocateEdge::Last,
       approved_at(2, 3, 3)},
  };
  for (bool with_index : {false, true}) {
    open(with_index);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_index ? " (index)" : " (memory)"));
      LocateRequest request{filters_of(c.filters), std::nullopt, c.position, c.edge};
      // The image is a corpus index here, so it goes through id and not through path_order.
      if (c.image) request.image_id = id(*c.image).to_string();
      auto found = locate(*state, request);
      ASSERT_TRUE(found) << found.error().message;
      // The call succeeded by now, so an expected nullopt means "nothing found", which is not an
      // error.
      EXPECT_EQ(*found, c.expected);
    }
    // An unknown id is an empty answer on both paths. That is unlike next_matching, which refuses
    // it in memory.
    auto unknown = locate(*state, {std::nullopt, domain::ImageId::generate().to_string(), std::nullopt, std::nullopt});
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(*unknown);
  }
}

TEST_F(Browse, RequestsAreCheckedBeforeTheProject) {
  // With no project open, a request that still gets an id or target error must have been checked
  // before the project was looked for.
  close();
  // Filters alone name no target, so they are refused like an empty request. A bad id is refused
  // even if a valid position comes with it, and an empty id is a bad id, not a missing one. The
  // last two requests are well formed and so get as far as the missing project.
  const std::pair<LocateRequest, std::string_view> locates[] = {
      {{}, kInvalidLocateCode},
      {{filters_of("{}"), std::nullopt, std::nullopt, std::nullopt}, kInvalidLocateCode},
      {{std::nullopt, "img_01J0000000000000000000000!", 4, std::nullopt}, kInvalidIdCode},
      {{std::nullopt, "prj_01J00000000000000000000000", std::nullopt, std::nullopt}, kInvalidIdCode},
      {{std::nullopt, "", std::nullopt, std::nullopt}, kInvalidIdCode},
      {{std::nullopt, std::nullopt, 1, std::nullopt}, kNoProjectOpenCode},
      {{std::nullopt, std::nullopt, std::nullopt, LocateEdge::Last}, kNoProjectOpenCode},
  };
  for (const auto& [request, code] : locates) {
    auto found = locate(*state, request);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().code, code);
  }
  auto empty = locate(*state, {});
  EXPECT_EQ(empty.error().message, kInvalidLocateMessage);
  EXPECT_EQ(code_of(next_matching(*state, "img_01J0000000000000000000000", {}).error()), kInvalidIdCode);
  EXPECT_EQ(next_matching(*state, "img_01J0000000000000000000000", {}).error().message, kInvalidIdMessage);
  // The same order holds for next_matching: a malformed id is refused as such, while a good one
  // reaches the missing project.
  EXPECT_EQ(code_of(next_matching(*state, id(0).to_string(), {}).error()), kNoProjectOpenCode);
  EXPECT_EQ(code_of(list(*state, {}).error()), kNoProjectOpenCode);
  EXPECT_EQ(list(*state, {}).error().message, kNoProjectOpenMessage);
}

TEST_F(Browse, NextMatchingEdgeCases) {
  struct Case {
    const char* name;
    std::string filters;
    std::size_t current;                 // index into the corpus
    std::optional<std::size_t> expected;  // index into the corpus
  };
  const std::string approved_desc = R"({"order": "approvedDesc"})";
  const std::string approved_queue = R"({"workflowStatus": "approved", "order": "approvedDesc"})";
  // Repeats the fixture's rule for the two images that share a path, because this table names
  // images by corpus index.
  const std::size_t first = corpus.images[2].id.to_string() < corpus.images[3].id.to_string() ? 2 : 3;
  const std::size_t second = first == 2 ? 3 : 2;
  // The search starts behind the current image's place in the order and wraps at the end, but
  // never answers with the current image: with image 1 as the only match, the answer from image 1
  // is empty. The current image need not pass the filters itself. By path the approved images are
  // 2, 0 and 7, and image 4 lies between 0 and 7, so its next match is 7. In approval order, the
  // last unapproved image, 6, wraps to the newest approval, 2.
  const std::vector<Case> cases = {
      {"the next by path", "{}", 1, first},
      {"equal paths go by id", "{}", first, second},
      {"past the last match it wraps", "{}", 7, 1},
      {"the only match is the current image", R"({"workflowStatus": "unreviewed"})", 1, std::nullopt},
      {"no match at all", R"({"qc": {"kind": "tags", "tags": []}})", 1, std::nullopt},
      {"a rule without findings", R"({"findingRule": "absent.rule"})", 4, std::nullopt},
      {"the one image with a finding", R"({"findingRule": "r"})", 0, 4},
      {"a current image outside the filters", R"({"workflowStatus": "approved"})", 4, 7},
      {"outside the filters, past the last match", R"({"workflowStatus": "approved"})", 6, 7},
      {"an equal approval decided by path", approved_queue, 2, 7},
      {"the next older approval", approved_queue, 7, 0},
      {"the oldest approval wraps to the newest", approved_queue, 0, 2},
      {"after the oldest approval, the first unapproved", approved_desc, 0, 1},
      {"unapproved images by path", approved_desc, 3, 4},
      {"past the last unapproved, the newest approval", approved_desc, 6, 2},
  };
  for (bool with_index : {false, true}) {
    open(with_index);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_index ? " (index)" : " (memory)"));
      auto next = next_matching(*state, id(c.current).to_string(), filters_of(c.filters));
      ASSERT_TRUE(next) << next.error().message;
      EXPECT_EQ(*next, c.expected ? std::optional(id(*c.expected)) : std::nullopt);
    }
  }
  // An id that no image has: the index does not know it; the open project says so.
  const std::string stranger = domain::ImageId::generate().to_string();
  // The index answers with success and no image, whereas the records in memory give the not-found
  // error. The difference is expected, so the comparison over the filters asks only about images
  // of the corpus.
  open(true);
  auto indexed = next_matching(*state, stranger, {});
  ASSERT_TRUE(indexed);
  EXPECT_FALSE(*indexed);
  open(false);
  auto in_memory = next_matching(*state, stranger, {});
  ASSERT_FALSE(in_memory);
  EXPECT_EQ(in_memory.error().code, kNotFoundCode);
  EXPECT_EQ(in_memory.error().message, kNotFoundMessage);
}

TEST_F(Browse, ADamagedIndexAnswersAnErrorAndNeverAPartialList) {
  open(true);
  // A stored record that no longer reads, second in path order.
  {
    // The block ends the statement and the connection before the list is read again and before the
    // file is removed further down.
    auto db = ProjectIndex::connect(corpus.index_path);
    ASSERT_TRUE(db);
    // The text stays valid JSON but lacks the fields of a record, so the query itself succeeds and
    // the failure comes when the row is read.
    auto st = db->prepare("UPDATE images SET record_json = '{}' WHERE id = ?1");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, std::string_view(path_order[1].to_string())));
    ASSERT_TRUE(st->run());
  }
  // The damaged record is second in path order, so one good image has been passed by then. The
  // answer must be an error all the same, not a list of that one image.
  auto p = page({});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code, kIndexQueryFailedCode);
  EXPECT_TRUE(p.error().message.starts_with("failed to serialize JSON: ")) << p.error().message;
  // Starting from the first image makes the damaged record the next match.
  auto next = next_matching(*state, path_order[0].to_string(), {});
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().code, kIndexQueryFailedCode);
  EXPECT_TRUE(next.error().message.starts_with("failed to serialize JSON: ")) << next.error().message;

  // A folder where the database file should be.
  fs::remove(corpus.index_path);
  // A folder at this path cannot be opened as a database, so the failure now comes earlier than
  // with the damaged record.
  fs::create_directories(corpus.index_path);
  // One request by id and one by position, so that both ways of locating meet the unusable index.
  const LocateRequest requests[] = {{std::nullopt, id(0).to_string(), std::nullopt, std::nullopt},
                                    {std::nullopt, std::nullopt, 2, std::nullopt}};
  std::vector<domain::ErrorEnvelope> errors;
  errors.push_back(page({}).error());
  for (const auto& r : requests) errors.push_back(locate(*state, r).error());
  errors.push_back(next_matching(*state, id(0).to_string(), {}).error());
  // All four answers share the error code of the damaged record; the start of the message tells
  // the two failures apart. None of them may fall back to the records in memory.
  for (const auto& e : errors) {
    EXPECT_EQ(e.code, kIndexQueryFailedCode);
    EXPECT_TRUE(e.message.starts_with("local project index failed: ")) << e.message;
  }
}

}  // namespace
}  // namespace kestrova::desktop::commands::images
