/*
 * Exercises two groups of rules: those that check how annotations, images and ids refer to each
 * other, and those that check the class list and its use. The integrity tests build a small
 * project, then bend its annotation lists by hand to get orphans, repeated ids and conflicts. The
 * schema tests call class_references on a whole project but class_list on the bare class vector,
 * since the latter needs no images. Messages and compact JSON evidence are compared as exact text,
 * so wording and key order are fixed here too.
 */
#include <gtest/gtest.h>

#include "kestrova/validator/rules/integrity.hpp"
#include "kestrova/validator/rules/schema.hpp"
#include "support/project.hpp"

namespace kestrova::validator {
namespace {

using testing::box;
using testing::Project;

std::string evidence_of(const Finding& f) { return platform::json::to_compact(f.evidence.value()); }

TEST(IntegrityRules, OrphansOfBothForms) {
  Project p;
  const auto known = p.image("k.png");
  const auto unknown = testing::next_image_id();
  // For this form the finding carries the image that the annotation names, and the key it was
  // filed under appears in the evidence alone.
  const auto first_form = p.annotate(unknown, box(0, 0, 5, 5), 0, known);  // filed under no image, names one
  const auto second_form = p.annotate(known, box(0, 0, 5, 5), 0, unknown);  // filed under an image, names another
  p.annotate(known, box(0, 0, 5, 5));
  // Indexing creates the entry. A list without annotations must give no finding even though its
  // key is an unknown image.
  p.annotations[testing::next_image_id()];  // an empty list
  const auto out = rules::integrity::check(p.input());
  ASSERT_EQ(out.size(), 2u);
  // Either order of the two findings is accepted, so each is picked out by its annotation id.
  const Finding& a = out[0].annotation_id == first_form ? out[0] : out[1];
  const Finding& b = out[0].annotation_id == first_form ? out[1] : out[0];
  EXPECT_EQ(a.message, "annotation belongs to an image the project does not contain");
  EXPECT_EQ(a.image_id, known);
  EXPECT_EQ(a.recommendation, "Delete this annotation, or restore its image.");
  EXPECT_EQ(evidence_of(a), R"({"filedUnder":")" + unknown.to_string() + R"("})");
  EXPECT_EQ(b.annotation_id, second_form);
  EXPECT_EQ(b.message, "annotation is filed under a different image than it names");
  EXPECT_EQ(b.image_id, known);
  EXPECT_EQ(evidence_of(b),
            R"({"filedUnder":")" + known.to_string() + R"(","namesImage":")" + unknown.to_string() + R"("})");
}

TEST(IntegrityRules, RepeatedIdsNameThePreviousOccurrence) {
  Project p;
  const auto first = p.image();
  const auto second = p.image();
  const auto third = p.image();
  const auto id = p.annotate(first, box(0, 0, 5, 5));
  // The findings must still follow the order second, third, and each points to the occurrence just
  // before it: second names first, third names second, not first again.
  for (const auto& image : {third, second}) {  // filed out of key order on purpose
    p.annotate(image, box(0, 0, 5, 5));
    // The annotation just added gets the first one's id in place of its own, which makes the same
    // id appear under three images.
    p.annotations[image].back().id = id;
  }
  const auto out = testing::of_rule(rules::integrity::check(p.input()), "integrity.duplicate_annotation_id");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].image_id, second);
  EXPECT_EQ(evidence_of(out[0]), R"({"alsoOnImage":")" + first.to_string() + R"("})");
  EXPECT_EQ(out[1].image_id, third);
  EXPECT_EQ(evidence_of(out[1]), R"({"alsoOnImage":")" + second.to_string() + R"("})");
  EXPECT_EQ(out[0].message, "annotation id " + id.to_string() + " is used more than once");
}

TEST(IntegrityRules, SameIdTwiceInOneListAndConflicts) {
  Project p;
  const auto image = p.image("c.png");
  p.record(image).workflow_status = domain::WorkflowStatus::Conflict;
  const auto id = p.annotate(image, box(0, 0, 5, 5));
  p.annotate(image, box(0, 0, 5, 5));
  // With both uses in one list, the previous occurrence is on the same image, so alsoOnImage names
  // the image that the finding itself is about.
  p.annotations[image].back().id = id;
  p.image("fine.png");
  const auto out = rules::integrity::check(p.input());
  ASSERT_EQ(testing::rules_of(out),
            (std::vector<std::string>{"integrity.duplicate_annotation_id", "review.unresolved_conflict"}));
  EXPECT_EQ(evidence_of(out[0]), R"({"alsoOnImage":")" + image.to_string() + R"("})");
  EXPECT_EQ(out[1].message, "sync conflict on c.png is waiting for a decision");
  EXPECT_TRUE(out[1].evidence.is_null());
  // A conflict concerns the image as a whole, so there is no annotation id and the evidence stays
  // null.
  EXPECT_FALSE(out[1].annotation_id);
}

TEST(IntegrityRules, WithoutImagesEveryAnnotationIsAnOrphan) {
  Project p;
  const auto key = testing::next_image_id();
  p.annotate(key, box(0, 0, 1, 1));
  p.annotate(key, box(0, 0, 1, 1));
  const auto out = rules::integrity::check(p.input());
  ASSERT_EQ(out.size(), 2u);
  // Orphans are reported one per annotation, not one per list, so two findings share the same key.
  for (const auto& f : out) EXPECT_EQ(evidence_of(f), R"({"filedUnder":")" + key.to_string() + R"("})");
}

TEST(SchemaRules, UnknownClasses) {
  Project p;
  const auto image = p.image();
  p.annotate(image, box(0, 0, 5, 5), 7);
  auto out = rules::schema::class_references(p.input());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].message, "annotation references undefined class 7");
  EXPECT_EQ(evidence_of(out[0]), R"({"classId":7})");
  EXPECT_EQ(out[0].recommendation, "Reassign this annotation to a defined class, or delete it.");
  // An empty class list is not a finding in itself; the undefined class shows up through the
  // annotation that uses it.
  EXPECT_TRUE(rules::schema::class_list(p.classes).empty());
  p.add_class(7, "a");
  // Two classes now share id 7. For references it is enough that the id exists; the clash is left
  // to class_list.
  p.add_class(7, "b");
  EXPECT_TRUE(rules::schema::class_references(p.input()).empty());
}

TEST(SchemaRules, ClassListTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<domain::ClassId, std::string>> classes;
    std::vector<std::string> messages;
    std::vector<std::string> evidence;
  };
  // Names are compared with case folded and outer white space trimmed, which includes U+3000,
  // while inner white space counts. Two spellings on one id give the id finding alone, with the
  // names as written; a shared name is reported in folded form. Blank names are reported per class
  // and not grouped as equal. Ids must start at 0, so 1 and 2 are reported although they are
  // consecutive. U+0130 folds to i followed by U+0307, which makes the last pair equal.
  const Case cases[] = {
      {"car and Car on one id",
       {{0, "car"}, {0, "Car"}},
       {"class id 0 is defined 2 times: car, Car"},
       {R"({"classId":0,"names":["car","Car"]})"}},
      {"one name three ways",
       {{0, "Car"}, {1, " car "}, {2, "CAR"}},
       {"classes {0, 1, 2} are all named \"car\""},
       {R"({"classIds":[0,1,2],"name":"car"})"}},
      {"inner white space counts",
       {{0, "big car"}, {1, "big  car"}},
       {},
       {}},
      {"empty names",
       {{0, ""}, {1, " \u3000 "}, {1, "x"}},
       {"class id 1 is defined 2 times:  \u3000 , x", "class 0 has no name", "class 1 has no name"},
       {R"({"classId":1,"names":[" 　 ","x"]})", R"({"classId":0})", R"({"classId":1})"}},
      {"ids 1 and 2",
       {{1, "a"}, {2, "b"}},
       {"class ids are not 0, 1, 2 \u2026 without gaps"},
       {R"({"classIds":[1,2]})"}},
      {"ids 0 1 3", {{0, "a"}, {1, "b"}, {3, "c"}}, {"class ids are not 0, 1, 2 \u2026 without gaps"}, {R"({"classIds":[0,1,3]})"}},
      {"ids 0 1 2", {{0, "a"}, {1, "b"}, {2, "c"}}, {}, {}},
      {"dotted capital I", {{0, "\u0130stanbul"}, {1, "i\u0307stanbul"}}, {"classes {0, 1} are all named \"i\u0307stanbul\""},
       {R"({"classIds":[0,1],"name":"i̇stanbul"})"}},
  };
  for (const Case& c : cases) {
    std::vector<domain::project::ClassDef> classes;
    for (const auto& [id, name] : c.classes) classes.push_back({id, name, ""});
    const auto out = rules::schema::class_list(classes);
    // Whole vectors are compared, so an extra finding or a different order fails as well as a
    // changed text.
    EXPECT_EQ(testing::messages_of(out), c.messages) << c.name;
    std::vector<std::string> evidence;
    for (const auto& f : out) evidence.push_back(evidence_of(f));
    EXPECT_EQ(evidence, c.evidence) << c.name;
  }
}

}  // namespace
}  // namespace kestrova::validator
