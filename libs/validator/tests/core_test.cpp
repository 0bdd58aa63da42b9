/*
 * Checks the catalogue lookup, the building and JSON form of a Finding, and the last step that
 * sorts and caps findings. Most of the final-pass tests hand summarise a list made here instead of
 * running rules, so order, cap and ties can be set exactly. The helpers on and many build those
 * lists from real rule ids, because the severity that drives the sort is looked up from the id. A
 * capped rule gives one summary finding ahead of its listed ones, and the indexes in the
 * assertions count on that.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kestrova/validator/catalogue.hpp"
#include "kestrova/validator/lib.hpp"
#include "support/project.hpp"

namespace kestrova::validator {
namespace {

using testing::Json;

// A finding with just the fields the sort looks at: rule, image and message. Passing nullopt gives
// one that belongs to no image.
Finding on(std::string_view rule, std::optional<domain::ImageId> image, std::string message = "m") {
  Finding f = Finding::of(rule, std::move(message));
  f.image_id = image;
  return f;
}

TEST(Catalogue, EveryIdResolvesToItsSeverityAndTheCountsHold) {
  // Indexed by the numeric value of Severity, so the three severities must have the values 0 to 2.
  // The totals below are fixed on purpose: adding a rule or changing its severity means changing
  // them too.
  std::size_t counts[3] = {};
  for (const RuleInfo& rule : RULE_CATALOGUE) {
    EXPECT_EQ(severity_of(rule.id), rule.severity) << rule.id;
    EXPECT_EQ(Finding::of(rule.id, "").severity, rule.severity) << rule.id;
    ++counts[static_cast<int>(rule.severity)];
  }
  EXPECT_EQ(counts[static_cast<int>(Severity::Error)], 18u);
  EXPECT_EQ(counts[static_cast<int>(Severity::Warning)], 18u);
  EXPECT_EQ(counts[static_cast<int>(Severity::Info)], 8u);
  EXPECT_EQ(severity_of("split.unassigned_images"), Severity::Info);
  EXPECT_EQ(severity_of("integrity.duplicate_annotation_id"), Severity::Error);
}

// Lookup is by the exact, case-sensitive id: one letter more, one less or a capital makes it
// unknown. An unknown id falls back to Info and is kept as given.
TEST(Catalogue, NearMissesAreInfoAndKeepTheirId) {
  for (const char* id : {"file.missing_imagex", "File.missing_image", "file.missing_imag", "", "nonsense"}) {
    const Finding f = Finding::of(id, "x");
    EXPECT_EQ(f.severity, Severity::Info) << id;
    EXPECT_EQ(f.rule_id, id);
  }
}

TEST(FindingBuilders, DefaultsAndChaining) {
  Json evidence = Json::object();
  evidence["zeta"] = 1;
  evidence["alpha"] = 2;
  evidence["Beta"] = 3;
  const Finding f = Finding::of("geometry.tiny_box", "msg").advice("do this").with_evidence(evidence);
  EXPECT_EQ(f.message, "msg");
  EXPECT_EQ(f.recommendation, "do this");
  EXPECT_FALSE(f.image_id);
  EXPECT_FALSE(f.annotation_id);
  EXPECT_TRUE(f.related_annotation_ids.empty());
  EXPECT_FALSE(f.safe_fix);
  // Keys come out in byte order and not in the order of insertion, so the capital B sorts ahead of
  // the small letters.
  EXPECT_EQ(platform::json::to_compact(f.evidence.value()), R"({"Beta":3,"alpha":2,"zeta":1})");
  EXPECT_TRUE(Finding::of("x", "").evidence.is_null());
}

// Fields without a value are left out of the text, as with imageId and safeFix in the first
// finding, while an empty recommendation and a null evidence are still written in the second. NaN
// has no JSON form and becomes null.
TEST(FindingJson, KeyOrderOmissionsAndNumbers) {
  Finding f = Finding::of("geometry.tiny_box", "m").advice("r");
  Json evidence = Json::object();
  evidence["b"] = std::numeric_limits<double>::quiet_NaN();
  evidence["a"] = std::uint64_t{7};
  f = std::move(f).with_evidence(evidence);
  EXPECT_EQ(platform::json::to_compact(f),
            R"({"ruleId":"geometry.tiny_box","severity":"info","message":"m","recommendation":"r","evidence":{"a":7,"b":null}})");

  const auto image = testing::next_image_id();
  const auto annotation = testing::next_annotation_id();
  const auto other = testing::next_annotation_id();
  Finding full = Finding::of("suspicion.duplicate_annotation", "d").on_image(image).on_annotation(annotation);
  full.related_annotation_ids.push_back(other);
  full.safe_fix = RegenerateBoxFromPolygon{annotation};
  const std::string text = platform::json::to_compact(full);
  EXPECT_EQ(text, R"({"ruleId":"suspicion.duplicate_annotation","severity":"warning","imageId":")" +
                      image.to_string() + R"(","annotationId":")" + annotation.to_string() +
                      R"(","relatedAnnotationIds":[")" + other.to_string() +
                      R"("],"message":"d","recommendation":"","evidence":null,"safeFix":{"kind":"regenerateBoxFromPolygon","annotationId":")" +
                      annotation.to_string() + R"("}})");
  // Reading the text back must give an equal finding, so the omitted and the null fields have to
  // survive the round trip as well as the filled ones.
  const auto back = platform::json::from_text<Finding>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, full);
}

TEST(FinalPass, EmptyInputGivesNothing) {
  const auto out = run_validation_summarised(ValidationInput{});
  EXPECT_TRUE(out.findings.empty());
  EXPECT_TRUE(out.suppressed.empty());
}

// Findings that differ only in their image. The cap test expects the first one made to be listed
// first, so it relies on next_image_id handing out ids in ascending order.
std::vector<Finding> many(std::string_view rule, std::size_t n) {
  std::vector<Finding> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(on(rule, testing::next_image_id()));
  return out;
}

// With a cap of 5000, 5000 findings pass untouched. One more gives 5000 listed plus a summary for
// the one cut, so 5001 entries come out although one finding was suppressed.
TEST(FinalPass, CapListsWholeAtTheCapAndSummarisesOneMore) {
  struct Case {
    std::size_t findings;
    std::size_t listed;
    std::uint64_t suppressed;
  };
  for (const Case c : {Case{5000, 5000, 0}, Case{5001, 5001, 1}}) {
    auto findings = many("geometry.tiny_box", c.findings);
    // Taken before the vector is moved into summarise, after which it can no longer be relied on.
    const auto first = findings.front().image_id;
    const auto out = summarise(std::move(findings), 5000);
    ASSERT_EQ(out.findings.size(), c.listed) << c.findings;
    if (c.suppressed == 0) {
      EXPECT_TRUE(out.suppressed.empty());
      continue;
    }
    const Finding& summary = out.findings.front();
    EXPECT_EQ(summary.message, "1 more findings of this kind are not listed");
    EXPECT_EQ(summary.recommendation, "Fix the cause behind the listed ones and scan again.");
    EXPECT_EQ(platform::json::to_compact(summary.evidence.value()), R"({"suppressed":1})");
    EXPECT_EQ(summary.severity, Severity::Info);
    EXPECT_FALSE(summary.image_id);
    EXPECT_EQ(out.findings[1].image_id, first);  // the first 5000 in sorted order are kept
    EXPECT_EQ(out.suppressed.at("geometry.tiny_box"), 1u);
    EXPECT_EQ(weight(summary), 1u);
  }
}

// The cap counts per rule. With a cap of 2, the four duplicate_points give a summary and two
// findings at indexes 0 to 2, and the three huge_box give the same at 3 to 5. The rules are
// appended in the opposite order, so the sort has to put them right.
TEST(FinalPass, TwoCappedRulesOfOneSeverityGiveTwoSummariesInIdOrder) {
  auto findings = many("geometry.huge_box", 3);
  auto more = many("geometry.duplicate_points", 4);
  findings.insert(findings.end(), more.begin(), more.end());
  const auto out = summarise(std::move(findings), 2);
  ASSERT_EQ(out.findings.size(), 6u);
  EXPECT_EQ(out.findings[0].rule_id, "geometry.duplicate_points");
  EXPECT_EQ(out.findings[0].message, "2 more findings of this kind are not listed");
  EXPECT_FALSE(out.findings[0].image_id);
  EXPECT_TRUE(out.findings[1].image_id);
  EXPECT_EQ(out.findings[3].rule_id, "geometry.huge_box");
  EXPECT_EQ(out.findings[3].message, "1 more findings of this kind are not listed");
  EXPECT_EQ(out.suppressed.size(), 2u);
}

// Severity comes before the rule id, which is why out_of_bounds precedes huge_box against the
// alphabet. Within a rule, a finding without an image goes first, then images by id, then messages
// by text: "a message" was appended last, yet comes before "m" on the same image.
TEST(FinalPass, SortKeysInOrder) {
  const auto a = testing::next_image_id();
  const auto b = testing::next_image_id();
  std::vector<Finding> findings{on("quality.empty_image", b), on("geometry.out_of_bounds", b),
                                on("geometry.out_of_bounds", a), on("file.missing_image", b),
                                on("geometry.out_of_bounds", std::nullopt), on("geometry.huge_box", a),
                                on("geometry.out_of_bounds", a, "a message")};
  const auto out = summarise(std::move(findings), 5000);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : out.findings) got.emplace_back(f.rule_id, f.message);
  const std::vector<std::pair<std::string, std::string>> want{
      {"file.missing_image", "m"},     {"geometry.out_of_bounds", "m"}, {"geometry.out_of_bounds", "a message"},
      {"geometry.out_of_bounds", "m"}, {"geometry.out_of_bounds", "m"}, {"geometry.huge_box", "m"},
      {"quality.empty_image", "m"}};
  EXPECT_EQ(got, want);
  EXPECT_FALSE(out.findings[1].image_id);
  EXPECT_EQ(out.findings[2].image_id, a);
  EXPECT_EQ(out.findings[4].image_id, b);
}

// The three agree in rule, image and message and differ only in the recommendation, which is no
// sort key. An unstable sort could swap them.
TEST(FinalPass, TiesKeepTheOrderOfAppending) {
  const auto image = testing::next_image_id();
  std::vector<Finding> findings;
  for (const char* r : {"third", "first", "second"}) findings.push_back(on("file.unreadable", image).advice(r));
  const auto out = summarise(std::move(findings), 5000);
  EXPECT_EQ(out.findings[0].recommendation, "third");
  EXPECT_EQ(out.findings[2].recommendation, "second");
}

// With nothing listed, the summary is all that tells of the rule, and it still carries the rule's
// own severity, here Error.
TEST(FinalPass, CapOfZeroListsOnlySummaries) {
  auto findings = many("file.unreadable", 3);
  const auto out = summarise(std::move(findings), 0);
  ASSERT_EQ(out.findings.size(), 1u);
  EXPECT_EQ(out.findings[0].message, "3 more findings of this kind are not listed");
  EXPECT_EQ(out.findings[0].severity, Severity::Error);
}

}  // namespace
}  // namespace kestrova::validator
