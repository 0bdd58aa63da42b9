// Declared records: required, optional and defaulted keys, duplicates, aliases, enumerations,
// tagged variants, codecs, and where each error is placed.

#include <gtest/gtest.h>

#include <string>

#include "json_test_types.hpp"

namespace {

// A single alternative holding a fixed-length array. It gives the tests a tagged variant whose
// body contains a sequence that can be too short or too long, and a variant with just one tag to
// name in an error.
struct Span {
  std::array<int, 2> range{};
};
using Spans = std::variant<Span>;

}  // namespace

// The unnamed namespace is closed before this point because a template can only be specialized in
// a namespace that encloses it.
template <>
struct kestrova::platform::json::Record<Span> {
  static constexpr std::string_view name = "Span";
  static constexpr auto fields = std::tuple{field("range", &Span::range)};
};
template <>
struct kestrova::platform::json::Tagged<Spans> {
  static constexpr std::string_view name = "Spans";
  static constexpr std::string_view tag = "kind";
  // Tags pair with the alternatives of the variant by position, so this list must keep the length
  // and order of Spans.
  static constexpr std::string_view tags[] = {"span"};
};

namespace {

namespace json = kestrova::platform::json;
using namespace json_test;

// "img_" plus 26 characters makes the 30 that ImageId::parse insists on. With another length the
// Image texts built from this id would fail to read.
const std::string kId = "img_01HZY7K3V9Q2M4N6P8R0S2T4V6";

// " at line 1 column N", N being the bytes up to and including the first `marker`.
std::string after(const std::string& text, const std::string& marker) {
  // find counts from zero and columns from one, so index plus length lands on the marker's last
  // byte. In {"id":5} the marker 5 is at index 6 and gives column 7. The first match counts, so a
  // marker has to be long enough not to match earlier in the text.
  const auto at = text.find(marker);
  // A marker that is not found fails the test but lets it run on, and the marker is printed to
  // show which expectation was built wrongly.
  EXPECT_NE(at, std::string::npos) << marker;
  return " at line 1 column " + std::to_string(at + marker.size());
}
// The texts passed here are a single line, so the size in bytes is also the column of the last
// byte.
std::string at_end(const std::string& text) { return " at line 1 column " + std::to_string(text.size()); }

// Success becomes the word ok, so one string comparison covers both outcomes. A failure keeps
// whatever position the reader attached to its message.
template <class T>
std::string text_error(const std::string& text) {
  auto r = json::from_text<T>(text);
  return r ? "ok" : r.error().text();
}
// Parses to a document first and converts that, so the errors come from the conversion, which has
// no columns to report. The text must be well-formed JSON; syntax errors are tested through
// text_error.
template <class T>
std::string value_error(const std::string& text) {
  auto doc = json::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  auto r = json::from_value<T>(*doc);
  return r ? "ok" : r.error().text();
}

// The middle lands between height and split, so it must be empty or end with a comma. The required
// keys are already present around it, which leaves the middle as the one cause of an error.
std::string image(const std::string& middle) {
  return "{\"id\":\"" + kId + "\",\"relativePath\":\"a/b.jpg\",\"width\":640,\"height\":480," + middle +
         "\"split\":\"train\",\"revision\":0}";
}

TEST(JsonRecord, RequiredKeysOnlyReadAndWriteBackInOrder) {
  auto r = json::from_text<Image>(image(""));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->id.text(), kId);
  EXPECT_FALSE(r->content_hash.has_value());
  EXPECT_TRUE(r->tags.empty());
  // The absent qcTags and attributes come back as an empty list and an empty map at their declared
  // places, while the absent contentHash and geometry leave no key behind.
  EXPECT_EQ(json::to_compact(*r), "{\"id\":\"" + kId +
                                      "\",\"relativePath\":\"a/b.jpg\",\"width\":640,\"height\":480,\"split\":"
                                      "\"train\",\"qcTags\":[],\"attributes\":{},\"revision\":0}");
}

TEST(JsonRecord, RecordErrorsAndTheirPlaces) {
  const std::string no_revision =
      "{\"id\":\"" + kId + "\",\"relativePath\":\"a\",\"width\":1,\"height\":1,\"split\":\"test\"}";
  // Two required keys are missing here. The error names id, the one declared first.
  const std::string no_id_no_split = "{\"relativePath\":\"a\",\"width\":1,\"height\":1,\"revision\":1}";
  // The second key is reported as soon as it is read, before its value. The marker therefore runs
  // from the inserted split through the key that repeats it.
  const std::string split_twice = image("\"split\":\"test\",");
  // Seven bytes are replaced because the quotes around train are part of the match.
  const std::string bad_split = image("").replace(image("").find("\"train\""), 7, "\"val\"");
  const std::string tags_null = image("\"qcTags\":null,");
  // 4294967296 is 2^32, one above the largest u32. It is still an integer, so the error is about
  // its value and not its type.
  const std::string wide = image("").replace(image("").find("640"), 3, "4294967296");
  const std::string negative = image("").replace(image("").find("640"), 3, "-1");
  // 512.0 and 5e2 are whole numbers, but a fraction or an exponent makes them floating point,
  // which an integer field refuses. The message prints the parsed number, so 5e2 shows up as
  // 500.0.
  const std::string fraction = image("").replace(image("").find("640"), 3, "512.0");
  const std::string exponent = image("").replace(image("").find("640"), 3, "5e2");
  const std::string bad_id =
      "{\"id\":\"img_x\",\"relativePath\":\"a\",\"width\":1,\"height\":1,\"split\":\"test\",\"revision\":1}";
  // With the id as the last key the reader has already reached the closing brace when the check
  // fails, so the column is one past the closing quote of img_x.
  const std::string bad_id_last =
      "{\"relativePath\":\"a\",\"width\":1,\"height\":1,\"split\":\"test\",\"revision\":1,\"id\":\"img_x\"}";
  const std::string id_number = "{\"id\":5}";
  // The 8 covers "width": with its quotes and colon, so the text ends exactly where a value is
  // due.
  const std::string cut = image("").substr(0, image("").find("\"width\":") + 8);
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {no_revision, "missing field `revision`" + at_end(no_revision)},
      {no_id_no_split, "missing field `id`" + at_end(no_id_no_split)},
      {split_twice, "duplicate field `split`" + after(split_twice, "\"split\":\"test\",\"split\"")},
      {bad_split, "unknown variant `val`, expected one of `train`, `validation`, `test`, `unassigned`" +
                      after(bad_split, "\"val\"")},
      {tags_null, "invalid type: null, expected a sequence" + after(tags_null, "null")},
      {wide, "invalid value: integer `4294967296`, expected u32" + after(wide, "4294967296")},
      {negative, "invalid value: integer `-1`, expected u32" + after(negative, "-1")},
      {fraction, "invalid type: floating point `512.0`, expected u32" + after(fraction, "512.0")},
      {exponent, "invalid type: floating point `500.0`, expected u32" + after(exponent, "5e2")},
      // A record's own check is placed where the reader stands once the value is done.
      {bad_id, "invalid image id: img_x" + after(bad_id, "\"img_x\"")},
      {bad_id_last, "invalid image id: img_x" + at_end(bad_id_last)},
      {id_number, "invalid type: integer `5`, expected a string" + after(id_number, "5")},
      {cut, "EOF while parsing a value" + at_end(cut)},
      // Records also read from an array of their values in field order.
      {"[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {"[\"" + kId + "\"]", "invalid length 1, expected struct Image with 10 elements" + at_end("[\"" + kId + "\"]")},
      {"\"x\"", "invalid type: string \"x\", expected struct Image at line 1 column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<Image>(c.text), c.error) << c.text;
    // The same document converted after parsing: same message, no position.
    auto doc = json::parse(c.text);
    // The text cut off after the colon does not parse, so it is checked in its text form alone.
    if (doc) {
      // Cutting at " at line " leaves the bare message, which is what the conversion should
      // produce.
      const auto expected = c.error.substr(0, c.error.find(" at line "));
      // Parsing keeps one value per key, so the repeated split is gone before conversion and
      // nothing remains to report.
      EXPECT_EQ(value_error<Image>(c.text), c.text == split_twice ? "ok" : expected) << c.text;
    }
  }
}

TEST(JsonRecord, OptionalAndUnknownKeys) {
  // A null under an optional key reads as absent, and an unknown key is skipped together with
  // everything nested in it. Neither appears when the record is written back.
  auto r = json::from_text<Image>(image("\"contentHash\":null,\"notes\":{\"deep\":[1,2,{\"x\":null}]},"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(r->content_hash.has_value());
  EXPECT_EQ(json::to_compact(*r).find("contentHash"), std::string::npos);
  EXPECT_EQ(json::to_compact(*r).find("notes"), std::string::npos);

  auto h = json::from_text<Image>(image("\"contentHash\":\"abc\","));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->content_hash, "abc");
  // The search text spans both neighbours, so it also proves that contentHash is written at its
  // declared place between height and split.
  EXPECT_NE(json::to_compact(*h).find("\"height\":480,\"contentHash\":\"abc\",\"split\""), std::string::npos);
}

TEST(JsonRecord, MapsAndEscapedKeys) {
  // A repeated key inside a free-form map is no error: the later value replaces the earlier.
  auto r = json::from_text<Image>(image("\"attributes\":{\"b\":1,\"a\":[2],\"b\":{\"c\":null}},"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The keys come out as a, b although b was read first, because attributes is a std::map and that
  // keeps its keys sorted.
  EXPECT_EQ(json::to_compact(r->attributes), "{\"a\":[2],\"b\":{\"c\":null}}");
  const std::string null_map = image("\"attributes\":null,");
  // A declared default stands in for an absent key, not for a null, so null is a type error here.
  EXPECT_EQ(text_error<Image>(null_map), "invalid type: null, expected a map" + after(null_map, "null"));
  // Keys are compared after their escapes are decoded.
  auto p = json::from_text<Point>(R"({"\u0078":1,"\u0079":2})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, (Point{1, 2}));
  EXPECT_EQ(text_error<Point>(R"({"x":1,"\u0078":2,"y":3})"), "duplicate field `x` at line 1 column 15");
  EXPECT_EQ(text_error<Split>("\"val\""),
            "unknown variant `val`, expected one of `train`, `validation`, `test`, "
            "`unassigned` at line 1 column 5");
}

TEST(JsonRecord, LimitsOfUnsignedFields) {
  const std::string base = image("");
  // The 12 replaced bytes are "revision":0 with its quotes and colon. The new number is 2^64 - 1,
  // the largest u64.
  const std::string max =
      std::string(base).replace(base.find("\"revision\":0"), 12, "\"revision\":18446744073709551615");
  auto r = json::from_text<Image>(max);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->revision, 18446744073709551615u);
  // revision is the last key, so including the brace in the search makes sure the number ends
  // there.
  EXPECT_NE(json::to_compact(*r).find("\"revision\":18446744073709551615}"), std::string::npos);
  const std::string over =
      std::string(base).replace(base.find("\"revision\":0"), 12, "\"revision\":18446744073709551616");
  // 2^64 fits no 64-bit integer, so the number is read as a double and refused for its type. That
  // differs from 4294967296 in a u32 field, which is still an integer and is refused for its
  // value.
  EXPECT_EQ(text_error<Image>(over),
            "invalid type: floating point `1.8446744073709552e19`, expected u64" + after(over, "18446744073709551616"));
}

TEST(JsonRecord, ArrayFormDefaultsAndLastWins) {
  // An array may stop early once the fields left over have defaults: [null,"n",[1,2]] omits scale
  // and gets [1.0,1.0], while [5,"n"] stops before the required size and fails with length 2. In
  // the scale rows 0.1 has to come back as 0.1 although it is held in a float.
  const struct {
    std::string text;
    std::string result;  // compact form, or the error
  } cases[] = {
      {"{\"size\":[1,2]}", "{\"level\":null,\"name\":\"unnamed\",\"size\":[1,2],\"scale\":[1.0,1.0]}"},
      {"{\"size\":[1,2],\"name\":\"a\",\"name\":\"b\",\"level\":3,\"level\":null}",
       "{\"level\":null,\"name\":\"b\",\"size\":[1,2],\"scale\":[1.0,1.0]}"},
      {"{\"size\":[1,2],\"scale\":[0.1,3e38]}",
       "{\"level\":null,\"name\":\"unnamed\",\"size\":[1,2],\"scale\":[0.1,3e38]}"},
      {"[5,\"n\",[1,2],[0.5,2]]", "{\"level\":5,\"name\":\"n\",\"size\":[1,2],\"scale\":[0.5,2.0]}"},
      {"[null,\"n\",[1,2]]", "{\"level\":null,\"name\":\"n\",\"size\":[1,2],\"scale\":[1.0,1.0]}"},
      {"{}", "missing field `size` at line 1 column 2"},
      {"[5,\"n\"]", "invalid length 2, expected struct Loose with 4 elements at line 1 column 7"},
      {"[5,\"n\",[1,2],[1,2],9]", "trailing characters at line 1 column 20"},
      {"{\"size\":[1]}", "invalid length 1, expected a tuple of size 2 at line 1 column 11"},
      {"{\"size\":[1,2,3]}", "trailing characters at line 1 column 14"},
      {"{\"size\":[70000,1]}", "invalid value: integer `70000`, expected u16 at line 1 column 14"},
      {"{\"size\":[1,2],\"level\":\"x\"}", "invalid type: string \"x\", expected i32 at line 1 column 25"},
      {"{\"size\":[1,2],\"scale\":[1]}", "invalid length 1, expected an array of length 2 at line 1 column 25"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<Loose>(c.text);
    EXPECT_EQ(r ? json::to_compact(*r) : r.error().text(), c.result) << c.text;
  }
  // A parsed array knows its length, so the surplus is reported as length 5. The text reader in
  // the table stops at the first surplus element instead, the 9 in column 20.
  EXPECT_EQ(value_error<Loose>("[5,\"n\",[1,2],[1,2],9]"), "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(value_error<Loose>("[5,\"n\"]"), "invalid length 2, expected struct Loose with 4 elements");
}

TEST(JsonRecord, CodecWithArrayProxyAndItsOwnExpectedText) {
  auto t = json::from_text<Tile>(" [3, 4] ");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, (Tile{3, 4}));
  EXPECT_EQ(json::to_compact(*t), "[3,4]");
  EXPECT_EQ(json::to_value(*t), json::Value::parse("[3,4]"));
  // The codec's own expected text replaces the usual wording. Column 0 means that no byte had been
  // consumed when the type was refused.
  EXPECT_EQ(text_error<Tile>("{}"), "invalid type: map, expected a tile coordinate at line 1 column 0");
  // Once an array has begun, its length is judged by the proxy, so the message speaks of an array
  // of length 2 and not of a tile coordinate.
  EXPECT_EQ(text_error<Tile>("[1]"), "invalid length 1, expected an array of length 2 at line 1 column 3");
  // A whole text that is only a failing checked value carries no position.
  EXPECT_EQ(text_error<ImageId>("\"img_x\""), "invalid image id: img_x");
  EXPECT_EQ(text_error<ImageId>("\"" + kId + "\""), "ok");
}

TEST(JsonRecord, EnumerationsOutsideAVariant) {
  EXPECT_EQ(json::enum_text(Split::Validation), "validation");
  EXPECT_EQ(json::enum_from_text<Split>("test"), Split::Test);
  // The texts are matched exactly, so a capital letter is enough to find nothing.
  EXPECT_EQ(json::enum_from_text<Split>("Test"), std::nullopt);
  EXPECT_EQ(text_error<Keypoint>("{\"x\":1,\"y\":2,\"visibility\":\"visible\"}"), "ok");
  // From text, a number in the place of an enumeration is reported as a missing value at column
  // 27, where the 2 stands.
  EXPECT_EQ(text_error<Keypoint>("{\"x\":1,\"y\":2,\"visibility\":2}"), "expected value at line 1 column 27");
  EXPECT_EQ(text_error<Keypoint>("{\"x\":1,\"y\":2,\"visibility\":\"Visible\"}"),
            "unknown variant `Visible`, expected one of `notLabeled`, `occluded`, `visible` at line 1 column 35");
  // The conversion already holds an integer, so it can name the type that the text reader did not.
  EXPECT_EQ(value_error<Keypoint>("{\"x\":1,\"y\":2,\"visibility\":2}"),
            "invalid type: integer `2`, expected string or map");
  // The externally tagged form of a unit variant.
  EXPECT_EQ(text_error<Keypoint>("{\"x\":1,\"y\":2,\"visibility\":{\"occluded\":null}}"), "ok");
  EXPECT_EQ(value_error<Keypoint>("{\"x\":1,\"y\":2,\"visibility\":{\"occluded\":null}}"), "ok");
  // The map form needs exactly one key, the name of the variant, so an empty map is refused.
  EXPECT_EQ(value_error<Keypoint>("{\"x\":1,\"y\":2,\"visibility\":{}}"),
            "invalid value: map, expected map with a single key");
}

std::string geometry_error(const std::string& text) { return text_error<Geometry>(text); }

TEST(JsonVariant, TagMayStandAnywhere) {
  // With the tag last, the keys before it cannot be matched to a kind until the end of the object.
  // The label belongs to no field of Box and is dropped.
  const std::string late = "{\"x\":1,\"y\":2,\"width\":3,\"height\":4.5,\"label\":\"l\",\"type\":\"box\"}";
  auto g = json::from_text<Geometry>(late);
  ASSERT_TRUE(g.has_value()) << g.error().text();
  EXPECT_EQ(std::get<Box>(g->shape), (Box{1, 2, 3, 4.5}));
  // Writing puts the tag first and the fields in declared order. A 1 read into a double comes back
  // as 1.0.
  EXPECT_EQ(json::to_compact(*g), "{\"type\":\"box\",\"x\":1.0,\"y\":2.0,\"width\":3.0,\"height\":4.5}");

  auto o = json::from_text<Geometry>(
      "{\"cx\":1,\"cy\":2,\"width\":3,\"height\":4,\"angle_deg\":30,\"type\":\"orientedBox\"}");
  ASSERT_TRUE(o.has_value()) << o.error().text();
  EXPECT_EQ(std::get<OrientedBox>(o->shape).angle_deg, 30.0);
  // The alias angle_deg is accepted on reading, but the field is written under its primary key,
  // angleDeg.
  EXPECT_EQ(json::to_compact(*o),
            "{\"type\":\"orientedBox\",\"cx\":1.0,\"cy\":2.0,\"width\":3.0,\"height\":4.0,\"angleDeg\":30.0}");

  // The freedom of order holds inside the nested maskRef too, and the unknown x there is ignored.
  auto m = json::from_text<Geometry>(
      "{\"width\":640,\"mask_ref\":{\"revision\":2,\"maskId\":\"m1\",\"x\":0},\"height\":480,\"type\":\"mask\"}");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(std::get<Mask>(m->shape), (Mask{MaskRef{"m1", 2}, 640, 480}));
}

TEST(JsonVariant, TagErrors) {
  // Faults of the tag itself do carry a position, even when the variant is the whole text. This
  // sets them apart from the body errors tested further down.
  const std::string circle = "{\"x\":1,\"type\":\"circle\",\"y\":2}";
  const std::string twice = "{\"type\":\"box\",\"x\":1,\"type\":\"box\",\"y\":2}";
  const std::string none = "{\"x\":1,\"y\":2}";
  const std::string number = "{\"type\":5}";
  EXPECT_EQ(geometry_error(circle),
            "unknown variant `circle`, expected one of `box`, `orientedBox`, `polygon`, `mask`, `keypoints`" +
                after(circle, "\"circle\""));
  // The marker starts at the 1 before the comma so that it skips the first type key and ends on
  // the repeated one.
  EXPECT_EQ(geometry_error(twice), "duplicate field `type`" + after(twice, "1,\"type\""));
  EXPECT_EQ(geometry_error(none), "missing field `type`" + at_end(none));
  EXPECT_EQ(geometry_error(number), "invalid type: integer `5`, expected variant identifier" + after(number, "5"));
  EXPECT_EQ(geometry_error("null"), "invalid type: null, expected internally tagged enum Geometry at line 1 column 4");
  EXPECT_EQ(value_error<Geometry>(circle),
            "unknown variant `circle`, expected one of `box`, `orientedBox`, `polygon`, `mask`, `keypoints`");
  EXPECT_EQ(value_error<Geometry>(none), "missing field `type`");
}

// The body of a variant is read as a parsed document would be: its errors carry no position of
// their own and are placed by the record around the variant, after the variant's object.
TEST(JsonVariant, BodyErrorsArePlacedAfterTheVariant) {
  // Errors name the primary key where an alias exists: angleDeg followed by angle_deg is a
  // duplicate of angleDeg, and a mask with neither spelling is missing maskRef.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"{\"type\":\"box\",\"x\":1,\"y\":2,\"width\":3}", "missing field `height`"},
      {"{\"type\":\"box\",\"x\":\"a\",\"y\":2,\"width\":3,\"height\":4}", "invalid type: string \"a\", expected f64"},
      {"{\"type\":\"box\",\"x\":1,\"x\":1,\"y\":2,\"width\":3,\"height\":4}", "duplicate field `x`"},
      {"{\"type\":\"orientedBox\",\"cx\":1,\"cy\":2,\"width\":3,\"height\":4,\"angleDeg\":1,\"angle_deg\":2}",
       "duplicate field `angleDeg`"},
      {"{\"type\":\"orientedBox\",\"cx\":1,\"cy\":2,\"width\":3,\"height\":4}", "missing field `angleDeg`"},
      {"{\"type\":\"mask\",\"width\":1,\"height\":1}", "missing field `maskRef`"},
      {"{\"type\":\"mask\",\"maskRef\":{\"maskId\":\"m\",\"revision\":-1},\"width\":1,\"height\":1}",
       "invalid value: integer `-1`, expected u64"},
      {"{\"type\":\"mask\",\"maskRef\":{\"maskId\":\"m\",\"revision\":1},\"width\":512.0,\"height\":1}",
       "invalid type: floating point `512.0`, expected u32"},
      {"{\"type\":\"keypoints\",\"points\":[{\"x\":1,\"y\":2,\"visibility\":2}]}",
       "invalid type: integer `2`, expected string or map"},
      {"{\"type\":\"keypoints\",\"points\":[{\"x\":1,\"y\":2,\"visibility\":\"hidden\"}]}",
       "unknown variant `hidden`, expected one of `notLabeled`, `occluded`, `visible`"},
      {"{\"type\":\"polygon\",\"rings\":[[{\"x\":1}]]}", "missing field `y`"},
      {"{\"type\":\"polygon\",\"rings\":{}}", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(geometry_error(c.body), c.error) << c.body;
    // A parsed document holds one value per key: a repeated key is gone before conversion,
    // while a key and its alias are still two keys.
    const bool repeat = c.error == "duplicate field `x`";
    EXPECT_EQ(value_error<Geometry>(c.body), repeat ? "ok" : c.error) << c.body;
    // Inside an Image the same message gains a position, the closing brace of the body, even if
    // the field at fault stands much earlier.
    const std::string middle = image("\"geometry\":" + c.body + ",");
    EXPECT_EQ(text_error<Image>(middle), c.error + after(middle, c.body)) << middle;
  }
}

TEST(JsonVariant, WholeObjectFaultsComeBeforeBodyErrors) {
  // The object is checked whole first: a later syntax error or repeated tag wins over a body error.
  const std::string syntax = "{\"type\":\"box\",\"x\":\"a\",,}";
  // The first comma is legal and the second stands where a key is due, so the error is in column
  // 23 and the wrong type of x goes unreported.
  EXPECT_EQ(geometry_error(syntax), "key must be a string" + after(syntax, ",,"));
  const std::string twice = "{\"type\":\"box\",\"x\":\"a\",\"type\":\"box\"}";
  EXPECT_EQ(geometry_error(twice), "duplicate field `type`" + after(twice, "\"a\",\"type\""));
  const std::string range = "{\"type\":\"box\",\"x\":\"a\",\"extra\":1e999}";
  // 1e999 is beyond the range of a double. It is refused although extra is an unknown key, so
  // skipped values still have to be valid.
  EXPECT_EQ(geometry_error(range), "number out of range" + after(range, "1e999"));
  // The tag comes after the fault here, so the error appears before the kind of the variant is
  // known.
  const std::string late_comma = "{\"x\":1,\"y\":2,\"width\":3,\"height\":4,\"extra\":[1,],\"type\":\"box\"}";
  EXPECT_EQ(geometry_error(late_comma), "trailing comma" + after(late_comma, "[1,]"));
}

TEST(JsonVariant, FixedLengthSequencesInsideABody) {
  const std::string long_range = "{\"kind\":\"span\",\"range\":[1,2,3]}";
  // The two routes word a surplus differently: a body read from text expects 2 elements in
  // sequence, a converted document expects fewer elements in array. A sequence that is too short
  // gets the same words as elsewhere.
  EXPECT_EQ(text_error<Spans>(long_range), "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(value_error<Spans>(long_range), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(text_error<Spans>("{\"kind\":\"span\",\"range\":[1]}"), "invalid length 1, expected an array of length 2");
  // With a single tag to offer, the message drops "one of". Column 14 is the closing quote of
  // line.
  EXPECT_EQ(text_error<Spans>("{\"kind\":\"line\"}"), "unknown variant `line`, expected `span` at line 1 column 14");
}

TEST(JsonVariant, ArrayFormTagFirst) {
  // The first element is the tag and the rest fill the fields in declared order. Lengths in the
  // errors leave the tag out, so ["box",1,2] has length 2. The point [3,4] shows that a record
  // nested in a body may take the array form as well.
  const struct {
    std::string text;
    std::string result;
  } cases[] = {
      {"[\"box\",1,2,3,4]", "{\"type\":\"box\",\"x\":1.0,\"y\":2.0,\"width\":3.0,\"height\":4.0}"},
      {" [ \"polygon\" , [[{\"x\":1,\"y\":2},[3,4]]] ] ",
       "{\"type\":\"polygon\",\"rings\":[[{\"x\":1.0,\"y\":2.0},{\"x\":3.0,\"y\":4.0}]]}"},
      {"[]", "missing field `type` at line 1 column 2"},
      {"[\"circle\",1]",
       "unknown variant `circle`, expected one of `box`, `orientedBox`, `polygon`, `mask`, `keypoints` at line 1 "
       "column "
       "9"},
      {"[\"box\",1,2]", "invalid length 2, expected struct variant Geometry::Box with 4 elements"},
      {"[\"box\",1,2,3,4,5]", "invalid length 5, expected 4 elements in sequence"},
      {"[\"box\",1,2,3,4,]", "trailing comma at line 1 column 16"},
      {"[\"box\",1,2,\"a\",4]", "invalid type: string \"a\", expected f64"},
  };
  for (const auto& c : cases) {
    auto g = json::from_text<Geometry>(c.text);
    EXPECT_EQ(g ? json::to_compact(*g) : g.error().text(), c.result) << c.text;
  }
  EXPECT_EQ(value_error<Geometry>("[\"box\",1,2]"),
            "invalid length 2, expected struct variant Geometry::Box with 4 elements");
  // Unlike the fixed-length range of Span, a surplus in the variant's own array is worded alike on
  // both routes.
  EXPECT_EQ(value_error<Geometry>("[\"box\",1,2,3,4,5]"), "invalid length 5, expected 4 elements in sequence");
  EXPECT_EQ(value_error<Geometry>("[]"), "missing field `type`");
  EXPECT_EQ(value_error<Geometry>("[\"box\",1,2,3,4]"), "ok");
  // A kind without payload takes no further element.
  EXPECT_EQ(text_error<Tag>("[\"blurry\"]"), "ok");
  EXPECT_EQ(text_error<Tag>("[\"blurry\",1]"), "invalid length 1, expected 0 elements in sequence");
  // Within a record the array form is placed like the object form, at the last byte of the
  // variant, here its closing bracket.
  const std::string inside = image("\"geometry\":[\"box\",1,2],");
  EXPECT_EQ(text_error<Image>(inside),
            "invalid length 2, expected struct variant Geometry::Box with 4 elements" + after(inside, "[\"box\",1,2]"));
}

TEST(JsonVariant, TagsWithoutPayloadIgnoreOtherKeys) {
  // blurry declares no fields, so a label beside it is skipped and not written back. For other the
  // label is required, and its trailing space is kept.
  const struct {
    std::string text;
    std::string result;
  } cases[] = {
      {"{\"kind\":\"blurry\",\"label\":\"x\"}", "{\"kind\":\"blurry\"}"},
      {"{\"label\":\"Glare \",\"kind\":\"other\"}", "{\"kind\":\"other\",\"label\":\"Glare \"}"},
      {"{\"kind\":\"other\"}", "missing field `label`"},
      {"{\"kind\":\"other\",\"label\":\"a\",\"label\":\"b\"}", "duplicate field `label`"},
      {"{\"kind\":\"Blurry\"}",
       "unknown variant `Blurry`, expected one of `blurry`, `duplicate`, `other` at line 1 column 16"},
      {"{\"kind\":\"blurry\",\"kind\":\"blurry\"}", "duplicate field `kind` at line 1 column 23"},
  };
  for (const auto& c : cases) {
    auto t = json::from_text<Tag>(c.text);
    EXPECT_EQ(t ? json::to_compact(*t) : t.error().text(), c.result) << c.text;
  }
  // The marker takes in the bracket that closes the list, so the column is one past the brace of
  // the failing tag.
  const std::string tags = image("\"qcTags\":[{\"kind\":\"duplicate\"},{\"kind\":\"other\"}],");
  EXPECT_EQ(text_error<Image>(tags), "missing field `label`" + after(tags, "{\"kind\":\"other\"}]"));
}

Image sample() {
  Image im;
  // parse returns an expected, and kId meets its checks, so there is a value to take.
  im.id = *ImageId::parse(kId);
  // A non-ASCII letter, quotes, a backslash and a newline make the round trip depend on escaping
  // in both directions.
  im.relative_path = "train/ÿ \"quoted\"\\\n.jpg";
  im.width = 4294967295u;
  im.height = 1;
  im.content_hash = "sha256:00";
  im.split = Split::Validation;
  im.tags = {Blurry{}, OtherTag{"Glare"}, Duplicate{}};
  im.attributes["z"] = json::Value::parse(R"({"b":[1,-2,3.5,null,true],"a":{}})");
  im.attributes["coco.iscrowd"] = 0;
  Polygon p;
  // The second ring is empty. The first runs from 5e-324, the smallest positive double, up to 1e21
  // and includes a negative zero.
  p.rings = {{{0.1, 0.2}, {1e21, -0.0}, {5e-324, 123456789012345680.0}}, {}};
  im.geometry = Geometry{p};
  im.revision = 7;
  return im;
}

TEST(JsonRoundTrip, NestedRecordsSurviveEveryForm) {
  const Image im = sample();
  const std::string compact = json::to_compact(im);
  const std::string pretty = json::to_pretty(im);
  for (const auto& text : {compact, pretty}) {
    auto back = json::from_text<Image>(text);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, im);
  }
  const json::Value value = json::to_value(im);
  // This holds only if a document keeps its keys in the order they were written, since id,
  // relativePath, width is not alphabetical.
  EXPECT_EQ(json::to_compact(value), compact);
  auto from_doc = json::from_value<Image>(value);
  ASSERT_TRUE(from_doc.has_value()) << from_doc.error().text();
  EXPECT_EQ(*from_doc, im);
  auto parsed = json::parse(pretty);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(json::to_compact(*parsed), compact);
  // These kinds are not part of the sample. 18446744073709551615 has no exact double, so the mask
  // survives only if its revision stays an integer all the way.
  for (const Geometry& g :
       {Geometry{Keypoints{{{1, 2, Visibility::Occluded}}}},
        Geometry{Mask{MaskRef{"m", 18446744073709551615u}, 640, 480}}, Geometry{OrientedBox{1, 2, 3, 4, -720}}}) {
    auto back = json::from_text<Geometry>(json::to_compact(g));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, g);
  }
}

}  // namespace
