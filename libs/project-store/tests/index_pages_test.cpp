/*
 * Checks the read side of the index: pages by cursor or by offset, the filters of an ImageScope,
 * and the lookups of single images and annotations. Most tests start from Seven, which keeps its
 * records in memory and sorts them itself, so the order returned by the database is compared with
 * one worked out independently. Each call names the index by its path, and one test reads while a
 * second thread writes to show that a page is one consistent state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "index_fixtures.hpp"

namespace kestrova::project_store::index {
namespace {

using domain::WorkflowStatus;
using testing::box_on;
using testing::BuiltIndex;
using testing::image_at_path;

// Seven images: equal approval times, images without one, paths that sort before and after.
struct Seven : BuiltIndex {
  // Tests refer to these by position: 0 is "c.jpg", 1 is "a.jpg", 3 is "b.jpg" and 4 is "g.jpg".
  // The list follows neither of the two orders, so rows returned as inserted would be noticed.
  std::vector<domain::ImageRecord> images = {
      image_at_path("c.jpg", WorkflowStatus::Approved, 2000), image_at_path("a.jpg"),
      image_at_path("e.jpg", WorkflowStatus::Approved, 2000), image_at_path("b.jpg", WorkflowStatus::Approved, 3000),
      image_at_path("g.jpg", WorkflowStatus::Skipped),        image_at_path("d.jpg", WorkflowStatus::Approved, 1000),
      image_at_path("f.jpg")};
  // The base class and the images are initialised before this body runs, so the path and records
  // are ready. Only "a.jpg" gets annotations.
  Seven() { build(images, {box_on(images[1], 0), box_on(images[1], 1)}); }

  // In path order the first key is 0 for all images, so the path decides. In approval order the
  // time is negated to put the newest first, and an image without one has 0, which sorts after
  // every negative number. The result is b (-3000), c and e (-2000 each, by path), d (-1000), then
  // a, f, g.
  std::vector<std::string> expected(ImageOrder order) const {
    auto sorted = images;
    std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& x, const auto& y) {
      const auto kx = std::tuple(order == ImageOrder::ApprovedDesc ? -approved_at_millis(x.approved_at) : 0,
                                 x.relative_path, x.id.to_string());
      const auto ky = std::tuple(order == ImageOrder::ApprovedDesc ? -approved_at_millis(y.approved_at) : 0,
                                 y.relative_path, y.id.to_string());
      return kx < ky;
    });
    std::vector<std::string> out;
    for (const auto& r : sorted) out.push_back(r.relative_path);
    return out;
  }
};

// A scope that sets the order and leaves every filter at its default.
ImageScope ordered(ImageOrder order) {
  ImageScope s;
  s.order = order;
  return s;
}

// Seven images in twos make four pages of 2, 2, 2 and 1. Comparing the whole list catches an image
// that is skipped or repeated at a page boundary, above all between "c.jpg" and "e.jpg" with their
// equal times.
TEST(ImagePages, SevenImagesTwoAtATimeVisitEachOnceInBothOrdersByCursorAndByOffset) {
  Seven idx;
  for (const ImageOrder order : {ImageOrder(ImageOrder::Path), ImageOrder(ImageOrder::ApprovedDesc)}) {
    SCOPED_TRACE(order.text());
    std::vector<std::string> by_cursor;
    std::optional<std::string> cursor;
    int pages = 0;
    do {
      auto page = ProjectIndex::list_images_page(idx.path, cursor, std::nullopt, 2, ordered(order));
      ASSERT_TRUE(page) << page.error().to_string();
      // The total counts everything in the scope, not just the rows of this page or those after
      // the cursor.
      EXPECT_EQ(page->total, 7u);
      for (const auto& item : page->items) by_cursor.push_back(item.record.relative_path);
      cursor = page->next_cursor;
      // Stops the test if a cursor fails to move forward, which would otherwise keep the loop
      // running forever.
      ASSERT_LT(++pages, 10);
    } while (cursor);
    EXPECT_EQ(by_cursor, idx.expected(order));

    std::vector<std::string> by_offset;
    for (std::uint64_t offset = 0; offset < 8; offset += 2) {
      auto page = ProjectIndex::list_images_page(idx.path, std::nullopt, offset, 2, ordered(order));
      ASSERT_TRUE(page);
      for (const auto& item : page->items) by_offset.push_back(item.record.relative_path);
      // A cursor is given exactly when the page is full. At offset 6 one image is left, so there
      // is none.
      EXPECT_EQ(page->next_cursor.has_value(), page->items.size() == 2);
    }
    EXPECT_EQ(by_offset, idx.expected(order));
  }
}

TEST(ImagePages, ItemsCarryTheirRecordAndAnnotationCount) {
  Seven idx;
  auto page = ProjectIndex::list_images_page(idx.path, std::nullopt, std::nullopt, 1, ordered(ImageOrder::Path));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  // The full record must come back from the index unchanged, not only the columns used for
  // sorting.
  EXPECT_EQ(page->items[0].record, idx.images[1]);
  EXPECT_EQ(page->items[0].annotation_count, 2u);
  EXPECT_EQ(page->projection_revision, idx.revision());
}

TEST(ImagePages, LimitCursorAndOffsetRules) {
  Seven idx;
  const auto path = ordered(ImageOrder::Path);
  // A limit of 0 asks for one row.
  auto one = ProjectIndex::list_images_page(idx.path, std::nullopt, std::nullopt, 0, path);
  ASSERT_EQ(one->items.size(), 1u);
  ASSERT_TRUE(one->next_cursor);
  // With an offset the cursor is ignored.
  auto off = ProjectIndex::list_images_page(idx.path, one->next_cursor, 3, 1, path);
  // Offset 3 skips a, b and c. Had the cursor after "a.jpg" been followed, the result would not be
  // "d.jpg".
  EXPECT_EQ(off->items.at(0).record.relative_path, "d.jpg");
  // An unreadable cursor gives the first page.
  auto bad = ProjectIndex::list_images_page(idx.path, std::string_view("not a cursor!"), std::nullopt, 1, path);
  EXPECT_EQ(bad->items.at(0).record.relative_path, "a.jpg");
  // A page that ends at the last image carries a cursor; the page after it is empty.
  auto last = ProjectIndex::list_images_page(idx.path, std::nullopt, 5, 2, path);
  ASSERT_TRUE(last->next_cursor);
  auto after = ProjectIndex::list_images_page(idx.path, last->next_cursor, std::nullopt, 2, path);
  EXPECT_TRUE(after->items.empty());
  EXPECT_FALSE(after->next_cursor);
  // The total stays 7 although the page is empty.
  EXPECT_EQ(after->total, 7u);
}

TEST(ImagePages, ScopesFilterPageAndTotal) {
  Seven idx;
  ImageScope approved = ordered(ImageOrder::ApprovedDesc);
  approved.status = WorkflowStatus::Approved;
  auto page = ProjectIndex::list_images_page(idx.path, std::nullopt, std::nullopt, 10, approved);
  ASSERT_TRUE(page);
  std::vector<std::string> paths;
  for (const auto& item : page->items) paths.push_back(item.record.relative_path);
  EXPECT_EQ(paths, (std::vector<std::string>{"b.jpg", "c.jpg", "e.jpg", "d.jpg"}));
  EXPECT_EQ(page->total, 4u);

  ImageScope none;
  // An empty list is a filter that matches nothing. Leaving ids unset means no filter at all.
  none.ids = std::make_shared<const std::vector<domain::ImageId>>();
  auto empty = ProjectIndex::list_images_page(idx.path, std::nullopt, std::nullopt, 10, none);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_EQ(empty->total, 0u);

  ImageScope twice;
  // An id listed twice counts once: "g.jpg" and "c.jpg" make 2.
  twice.ids = std::make_shared<const std::vector<domain::ImageId>>(
      std::vector{idx.images[4].id, idx.images[4].id, idx.images[0].id});
  auto listed = ProjectIndex::list_images_page(idx.path, std::nullopt, std::nullopt, 10, twice);
  EXPECT_EQ(listed->total, 2u);
}

// A free-text tag is stored as "other:" plus its text. Quotes and backslashes must match as they
// are, without the escapes that JSON would add.
TEST(ImagePages, TagFiltersMatchStoredKeysExactly) {
  BuiltIndex idx;
  auto quoted = image_at_path("q.jpg");
  quoted.qc_tags = {domain::QcTag::other("say \"hi\" \\ bye")};
  auto blurry = image_at_path("b.jpg");
  blurry.qc_tags = {domain::QcTag(domain::QcTag::Kind::Blurry)};
  idx.build({quoted, blurry, image_at_path("plain.jpg")});
  auto total = [&](std::optional<QcFilter> qc) {
    ImageScope s;
    s.qc = std::move(qc);
    return ProjectIndex::list_images_page(idx.path, std::nullopt, std::nullopt, 10, s).value().total;
  };
  EXPECT_EQ(total(QcFilter{QcFilter::Tags{{"other:say \"hi\" \\ bye"}}}), 1u);
  // Several tags widen the match: an image needs only one of them, so both tagged images are
  // found.
  EXPECT_EQ(total(QcFilter{QcFilter::Tags{{"blurry", "other:say \"hi\" \\ bye"}}}), 2u);
  // An empty list of tags matches no image, unlike Any, which accepts each image that has a tag.
  EXPECT_EQ(total(QcFilter{QcFilter::Tags{{}}}), 0u);
  EXPECT_EQ(total(QcFilter{QcFilter::Any{}}), 2u);
  EXPECT_EQ(total(QcFilter{QcFilter::None{}}), 1u);
}

TEST(ImagePages, CursorOfOneOrderContinuesInTheOther) {
  Seven idx;
  // Made by path order after "c.jpg" (approved at 2000): in approvedDesc order it continues with "e.jpg".
  const KeysetCursor after_c = cursor_after(idx.images[0]);
  auto page = ProjectIndex::list_images_page(idx.path, encode_cursor(after_c), std::nullopt, 1,
                                             ordered(ImageOrder::ApprovedDesc));
  // "e.jpg" has the same time as "c.jpg" and a later path, so it comes directly after it, ahead of
  // "d.jpg" with 1000.
  EXPECT_EQ(page->items.at(0).record.relative_path, "e.jpg");
}

TEST(ImageLookups, ImageAtGetImageAndAnnotations) {
  Seven idx;
  EXPECT_EQ(ProjectIndex::image_at(idx.path, 0, ordered(ImageOrder::Path)).value()->record.relative_path, "a.jpg");
  // Positions count from 0, so 7 is one past the last image. That gives an empty result, not an
  // error, as does an unknown id in get_image.
  EXPECT_FALSE(ProjectIndex::image_at(idx.path, 7, ordered(ImageOrder::Path)).value().has_value());
  EXPECT_EQ(ProjectIndex::get_image(idx.path, idx.images[3].id).value(), idx.images[3]);
  EXPECT_FALSE(ProjectIndex::get_image(idx.path, domain::ImageId::generate()).value().has_value());

  auto annotations = ProjectIndex::annotations_for_image(idx.path, idx.images[1].id);
  ASSERT_TRUE(annotations);
  ASSERT_EQ(annotations->size(), 2u);
  // Annotations are returned in the order of their ids.
  EXPECT_LT((*annotations)[0].id.to_string(), (*annotations)[1].id.to_string());
  EXPECT_TRUE(ProjectIndex::annotations_for_image(idx.path, idx.images[0].id).value().empty());
}

TEST(ImageLookups, DamagedRecordJsonFailsTheWholeCall) {
  Seven idx;
  {
    // The inner block closes this connection before the reads below begin.
    auto db = ProjectIndex::connect(idx.path);
    // The text is valid JSON but not an image record, so the failure comes from its contents and
    // not its syntax.
    ASSERT_TRUE(db->execute_batch("UPDATE images SET record_json = '{\"id\":1}' WHERE relative_path = 'b.jpg'"));
  }
  auto image = ProjectIndex::get_image(idx.path, idx.images[3].id);
  ASSERT_FALSE(image);
  EXPECT_TRUE(image.error().to_string().starts_with("failed to serialize JSON: ")) << image.error().to_string();
  // One bad row fails the page as a whole; it is not silently left out, which would make the items
  // disagree with the total.
  EXPECT_FALSE(ProjectIndex::list_images_page(idx.path, std::nullopt, std::nullopt, 10, ImageScope{}).has_value());
}

TEST(ImagePages, PageTotalAndRevisionDescribeOneStateWhileAWriterRuns) {
  Seven idx;
  // Must be read before the writer starts, because the comparison in the loop counts from here.
  const std::uint64_t base_revision = idx.revision();
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    // Each write adds one image and one revision.
    for (int i = 0; i < 40 && !stop; ++i) {
      std::vector<ImageProjection> one = {{image_at_path("w/" + std::to_string(i) + ".jpg"), {}}};
      if (!ProjectIndex::update_images_projection(idx.path, one)) break;
    }
  });
  for (int i = 0; i < 40; ++i) {
    // The limit is above the 47 images there can be at most (7 + 40), so a page holds them all and
    // its size can be compared with the total.
    auto page = ProjectIndex::list_images_page(idx.path, std::nullopt, std::nullopt, 1000, ImageScope{});
    ASSERT_TRUE(page) << page.error().to_string();
    EXPECT_EQ(page->total, page->items.size());
    // After five writes the total is 12 and the revision is five above the base, so both sides are
    // 5. If the rows, the count and the revision were read from different states, a write in
    // between could break this equation or the one above.
    EXPECT_EQ(page->total - 7, page->projection_revision - base_revision);
  }
  stop = true;
  // The thread uses idx and stop by reference, so it has to end before they are destroyed.
  writer.join();
}

}  // namespace
}  // namespace kestrova::project_store::index
