/*
 * Drives the editing engine with operations written as JSON. `apply` parses the text and runs it
 * on the project `p` as `user`; `ok` and `refused` wrap it for tests that expect one outcome.
 * GoogleTest builds a new fixture for each test, so no edits carry over.
 */
#pragma once
// An open project in a scratch folder for the editing tests: three 640 x 480 images (one with a
// box), the classes 0 and 2, and an acting user.

#include <gtest/gtest.h>

#include <string>

#include "kestrova/domain/error.hpp"
#include "kestrova/editing/apply.hpp"
#include "kestrova/editing/history.hpp"
#include "kestrova/editing/open_project.hpp"
#include "kestrova/editing/testing/corpus.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::editing::testing {

inline AnnotationOperation operation(std::string_view json) {
  auto parsed = platform::json::parse(json);
  EXPECT_TRUE(parsed.has_value()) << json;
  auto op = read_operation(*parsed);
  EXPECT_TRUE(op.has_value()) << json << ": " << (op ? "" : op.error());
  // A rejected operation has already failed the test; the default value only lets the function
  // return.
  return op ? std::move(*op) : AnnotationOperation{};
}

// Adds the quotes and escapes nothing, so it suits ids but not free text.
inline std::string quoted(const auto& id) { return "\"" + id.to_string() + "\""; }

struct EditingFixture : ::testing::Test {
  // Members are initialised in this order: `box` needs the id of `a`, and `p` needs the folder,
  // the images and the box.
  test_support::TempDir dir;
  domain::ImageRecord a = image("a.jpg", 3);
  domain::ImageRecord b = image("b.jpg", 5);
  domain::ImageRecord c = image("c.jpg", 0);
  domain::Annotation box = box_on(a.id);
  domain::UserId user = domain::UserId::generate();
  OpenProject p = OpenProject::with_review_sets(dir.path(), project_file(), {a, b, c}, {box},
                                                project_store::review_sets::ReviewSets::empty());

  std::expected<ApplyResult, domain::ErrorEnvelope> apply(std::string_view json) {
    return apply_operation(p, operation(json), user);
  }
  // An unexpected refusal fails the test but does not stop it; the caller goes on with a default
  // result.
  ApplyResult ok(std::string_view json) {
    auto r = apply(json);
    EXPECT_TRUE(r.has_value()) << json << ": " << (r ? "" : r.error().code + " " + r.error().message);
    return r ? std::move(*r) : ApplyResult{};
  }
  // An operation that goes through fails the test, gives an empty code and leaves its change in
  // `p`.
  std::string refused(std::string_view json) {
    auto r = apply(json);
    EXPECT_FALSE(r.has_value()) << json;
    return r ? "" : r.error().code;
  }
  // Searches the lists themselves, so the answer does not depend on the annotation index.
  const domain::Annotation* find(const domain::AnnotationId& id) const {
    for (const auto& [image, list] : p.annotations_by_image)
      for (const auto& x : list)
        if (x.id == id) return &x;
    return nullptr;
  }
  // `points` is pasted in as JSON, for example `[[100,100],[130,100]]`.
  std::string stroke(const domain::ImageId& image, std::string_view points, double radius = 5) {
    return R"({"type":"createMaskWithStroke","imageId":)" + quoted(image) + R"(,"classId":0,"points":)" +
           std::string(points) + R"(,"radius":)" + std::to_string(radius) + "}";
  }
  // Looks the tiles up by mask id, so an older copy of an annotation still shows the mask's
  // current pixels. The mask must already be in the cache.
  const image_engine::mask::MaskTiles& mask_of(const domain::Annotation& x) const {
    return p.mask_cache.at(x.geometry.get_if<domain::geometry::Mask>()->mask_ref.mask_id);
  }
};

}  // namespace kestrova::editing::testing
