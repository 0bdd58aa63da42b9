/*
 * Pins the text that the image listing puts into cursors, SQL and JSON. A cursor goes through
 * encode_cursor and back through decode_cursor, with the base64url pair underneath. A scope goes
 * through scope_clauses and where_sql, and an order through its predicate and position values. The
 * SQL cases check that conditions and bound values stay in step, because values are bound by
 * position. No database is opened here, so the expected SQL is compared as text, white space
 * included.
 */
#include "kestrova/project_store/index_scope.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace kestrova::project_store::index {
namespace {

namespace json = platform::json;

TEST(KeysetCursorText, EncodesCompactJsonAsUnpaddedBase64Url) {
  const KeysetCursor cursor{"a/b.jpg", "img_01ARZ3NDEKTSV4RRFFQ69G5FAV", 1700000000123};
  const std::string text = encode_cursor(cursor);
  // Comparing the decoded text rather than the cursor fixes the key order and the absence of white
  // space as well as the values.
  EXPECT_EQ(base64url_decode(text).value(),
            R"({"relativePath":"a/b.jpg","imageId":"img_01ARZ3NDEKTSV4RRFFQ69G5FAV","approvedAt":1700000000123})");
  EXPECT_EQ(text.find('='), std::string::npos);
  EXPECT_EQ(decode_cursor(text), cursor);
}

TEST(Base64Url, LengthsAndRemainders) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  // One, two and three bytes give two, three and four characters, so each remainder of three is
  // covered. "f" is 01100110: the first six bits are 25, Z, and the last two, filled up with four
  // zeros, are 32, g. The bytes fb ff give the values 62, 63 and 60, which reach both characters
  // that differ from plain base64.
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg"}, Case{"fo", "Zm8"}, Case{"foo", "Zm9v"},
                        Case{"\xfb\xff", "-_8"}}) {
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    EXPECT_EQ(base64url_decode(c.text), std::string(c.bytes));
  }
}

// An expected value of nullopt means that the text must be refused, not read as some default
// cursor.
struct CursorCase {
  const char* name;
  std::string text;
  std::optional<KeysetCursor> expected;
};

std::string b64(std::string_view json_text) { return base64url_encode(json_text); }

class DecodeCursor : public ::testing::TestWithParam<CursorCase> {};

TEST_P(DecodeCursor, ReadsStrictly) {
  EXPECT_EQ(decode_cursor(GetParam().text), GetParam().expected) << GetParam().name;
}

// Shared by the rows that spell one cursor in different ways: key order, extra keys, white space
// and the array form must make no difference.
const KeysetCursor kAB{"a", "b", 5};

// Leaving out approvedAt gives 0, while leaving out imageId refuses the whole cursor. "Zh" fails
// because h is 33, 100001 in bits: after the one full byte four bits remain, 0001, and they must
// be zero. A single character carries six bits, less than a byte. 9223372036854775808 is 2 to the
// 63rd, one more than a signed 64-bit integer holds. An unknown key is skipped, but a known key
// given twice is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeCursor,
    ::testing::Values(
        CursorCase{"plain", b64(R"({"relativePath":"a","imageId":"b","approvedAt":5})"), kAB},
        CursorCase{"keys in another order, extra key", b64(R"({"imageId":"b","x":[1,{}],"approvedAt":5,"relativePath":"a"})"), kAB},
        CursorCase{"white space around", b64(" \n{\"relativePath\":\"a\",\"imageId\":\"b\",\"approvedAt\":5}\t "), kAB},
        CursorCase{"array form", b64(R"(["a","b",5])"), kAB},
        CursorCase{"array form without approvedAt", b64(R"(["a","b"])"), KeysetCursor{"a", "b", 0}},
        CursorCase{"approvedAt absent", b64(R"({"relativePath":"a","imageId":"b"})"), KeysetCursor{"a", "b", 0}},
        CursorCase{"negative approvedAt", b64(R"({"relativePath":"a","imageId":"b","approvedAt":-3})"),
                   KeysetCursor{"a", "b", -3}},
        CursorCase{"padding", b64(R"({"relativePath":"a","imageId":"b"})") + "=", std::nullopt},
        CursorCase{"plus sign", "eyJ+", std::nullopt},
        CursorCase{"slash", "eyJ/", std::nullopt},
        CursorCase{"leftover bits not zero", "Zh", std::nullopt},
        CursorCase{"one character", "Z", std::nullopt},
        CursorCase{"repeated key", b64(R"({"relativePath":"a","imageId":"b","imageId":"c"})"), std::nullopt},
        CursorCase{"missing imageId", b64(R"({"relativePath":"a"})"), std::nullopt},
        CursorCase{"fractional approvedAt", b64(R"({"relativePath":"a","imageId":"b","approvedAt":1.5})"), std::nullopt},
        CursorCase{"approvedAt past i64", b64(R"({"relativePath":"a","imageId":"b","approvedAt":9223372036854775808})"),
                   std::nullopt},
        CursorCase{"number as path", b64(R"({"relativePath":1,"imageId":"b"})"), std::nullopt},
        CursorCase{"trailing text", b64(R"({"relativePath":"a","imageId":"b"} x)"), std::nullopt},
        CursorCase{"array too long", b64(R"(["a","b",5,6])"), std::nullopt},
        CursorCase{"not JSON", b64("hello"), std::nullopt},
        CursorCase{"empty", "", std::nullopt}),
    [](const auto& info) {
      std::string n;
      // Test names may hold only letters, digits and underscores, so "array form" becomes
      // array_form. Names must also be unique: two rows that differ only in punctuation would
      // collide. The cast is needed because isalnum is undefined for a negative char.
      for (char c : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

TEST(ScopeClauses, NoFiltersGiveNoClauses) {
  const ScopeClauses s = scope_clauses(ImageScope{});
  EXPECT_TRUE(s.clauses.empty());
  EXPECT_TRUE(s.values.empty());
  // An empty list gives an empty string, not a bare WHERE, so the result can be appended to a
  // SELECT without first asking whether there are filters.
  EXPECT_EQ(where_sql(s.clauses), "");
}

TEST(ScopeClauses, FiltersComeInFixedOrderWithOneValueEach) {
  ImageScope scope;
  // The split is set first but comes out third below: the order belongs to scope_clauses, not to
  // the caller.
  scope.split = domain::DatasetSplit::Train;
  scope.review_set_id = domain::ReviewSetId::generate();
  scope.status = domain::WorkflowStatus::Approved;
  // The quote and the backslash in the second tag show that the list is written as escaped JSON. A
  // list of any length is one bound value, which json_each takes apart inside the query, so the
  // SQL text does not grow with it.
  scope.qc = QcFilter{QcFilter::Tags{{"blurry", "other:a\"b\\c"}}};
  scope.ids = std::make_shared<const std::vector<domain::ImageId>>(std::vector{domain::ImageId::generate()});
  const ScopeClauses s = scope_clauses(scope);
  ASSERT_EQ(s.clauses.size(), 5u);
  EXPECT_EQ(where_sql({s.clauses[0], s.clauses[1], s.clauses[2]}),
            " WHERE workflow_status = ? AND review_set_id = ? AND split = ?");
  EXPECT_EQ(s.clauses[3],
            "id IN (SELECT image_id FROM image_qc_tags\n                        WHERE tag IN (SELECT value FROM "
            "json_each(?)))");
  EXPECT_EQ(s.clauses[4], "id IN (SELECT value FROM json_each(?))");
  // The values stand in clause order. If the two lists were ordered differently, the status would
  // be compared with a review set's id.
  const std::vector<SqlValue> expected = {std::string("approved"), scope.review_set_id->to_string(),
                                          std::string("train"), std::string(R"(["blurry","other:a\"b\\c"])"),
                                          "[\"" + (*scope.ids)[0].to_string() + "\"]"};
  EXPECT_EQ(s.values, expected);
}

TEST(ScopeClauses, AnyAndNoneTagFiltersBindNothing) {
  // Both conditions name images.id from inside the subquery, so they work only in a query that
  // reads the table under its own name, without an alias.
  for (const auto& [filter, clause] :
       {std::pair{QcFilter{QcFilter::Any{}}, "EXISTS (SELECT 1 FROM image_qc_tags t WHERE t.image_id = images.id)"},
        std::pair{QcFilter{QcFilter::None{}}, "NOT EXISTS (SELECT 1 FROM image_qc_tags t WHERE t.image_id = images.id)"}}) {
    ImageScope scope;
    scope.qc = filter;
    const ScopeClauses s = scope_clauses(scope);
    EXPECT_EQ(s.clauses, std::vector<std::string>{clause});
    // With no mark in the clause, a value left here would shift each value bound after it by one
    // place.
    EXPECT_TRUE(s.values.empty());
  }
}

TEST(ImageOrderText, PredicateMarksMatchPositionParams) {
  for (const ImageOrder order : {ImageOrder(ImageOrder::Path), ImageOrder(ImageOrder::ApprovedDesc)}) {
    const auto predicate = order.keyset_predicate();
    const auto marks = static_cast<std::size_t>(std::count(predicate.begin(), predicate.end(), '?'));
    // The predicate and its values are produced by two separate methods, so an edit to one that
    // forgets the other shows up here as a different count.
    EXPECT_EQ(marks, order.position_params(7, "p", "i").size()) << order.text();
  }
  EXPECT_EQ(ImageOrder(ImageOrder::ApprovedDesc).order_by(), "approved_at DESC, relative_path, id");
  // A plain ? takes a value of its own, so a value compared several times is repeated: the time
  // three times, the path twice and the id once, six in all.
  EXPECT_EQ(ImageOrder(ImageOrder::ApprovedDesc).position_params(7, "p", "i"),
            (std::vector<SqlValue>{std::int64_t{7}, std::int64_t{7}, std::int64_t{7}, std::string("p"),
                                   std::string("p"), std::string("i")}));
}

TEST(ImageOrderJson, ReadsTheTwoNamesExactly) {
  EXPECT_EQ(json::from_text<ImageOrder>(R"("approvedDesc")").value(), ImageOrder::ApprovedDesc);
  auto bad = json::from_text<ImageOrder>(R"("Path")");
  ASSERT_FALSE(bad);
  // The name is matched with its case, so "Path" is not "path". The message has to quote what was
  // sent and list what is accepted.
  EXPECT_NE(bad.error().text().find("unknown variant `Path`, expected `path` or `approvedDesc`"), std::string::npos)
      << bad.error().text();
  EXPECT_EQ(json::to_compact(ImageOrder(ImageOrder::ApprovedDesc)), R"("approvedDesc")");
}

TEST(QcFilterJson, KindsByNameOrPosition) {
  EXPECT_EQ(json::from_text<QcFilter>(R"({"kind":"none"})").value(), QcFilter{QcFilter::None{}});
  // A kind may also be given as its position: 0 is any, 1 is none, 2 is tags.
  EXPECT_EQ(json::from_text<QcFilter>(R"({"kind":0})").value(), QcFilter{QcFilter::Any{}});
  EXPECT_EQ(json::from_text<QcFilter>(R"({"tags":["blurry"],"kind":2})").value(),
            QcFilter{QcFilter::Tags{{"blurry"}}});
  // Refused in turn: a name in the wrong case, a position past the last, tags without a list, a
  // negative position, and an array in place of the object.
  for (const char* bad : {R"({"kind":"Any"})", R"({"kind":3})", R"({"kind":"tags"})", R"({"kind":-1})", R"([])"}) {
    EXPECT_FALSE(json::from_text<QcFilter>(bad).has_value()) << bad;
  }
  auto named = json::from_text<QcFilter>(R"({"kind":"Any"})");
  EXPECT_NE(named.error().text().find("`Any`"), std::string::npos);
  EXPECT_NE(named.error().text().find("`any`, `none`, `tags`"), std::string::npos) << named.error().text();
  EXPECT_EQ(json::to_compact(QcFilter{QcFilter::Tags{{"x"}}}), R"({"kind":"tags","tags":["x"]})");
}

TEST(ApprovedAtMillis, RaisedToOneAndZeroWithoutTime) {
  using platform::time::Timestamp;
  EXPECT_EQ(approved_at_millis(std::nullopt), 0);
  // The epoch is 0 milliseconds, which already stands for no time at all, so it is raised to 1.
  // Times before the epoch are raised in the same way.
  EXPECT_EQ(approved_at_millis(Timestamp{}), 1);
  EXPECT_EQ(approved_at_millis(Timestamp(std::chrono::seconds(-10))), 1);
  // The fraction is cut off, not rounded: 123.999999 milliseconds stays 123.
  EXPECT_EQ(approved_at_millis(Timestamp(std::chrono::nanoseconds(1'700'000'000'123'999'999))), 1700000000123);
}

}  // namespace
}  // namespace kestrova::project_store::index
