/*
 * Makes valid images, annotations and classes with fixed contents, and stores them through the
 * real build function in a folder of their own. A test creates records first, passes them to
 * BuiltIndex::build, then inspects the result with revision and scalar, which go back to the file
 * each time and keep no state.
 */
#pragma once
// Records and a built index for the index tests.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/domain/project.hpp"
#include "kestrova/project_store/index.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::testing {

// The approval time does not depend on the status: a caller that wants an approved image with a
// time has to pass both.
inline domain::ImageRecord image_at_path(std::string path,
                                         domain::WorkflowStatus status = domain::WorkflowStatus::Unreviewed,
                                         std::optional<std::int64_t> approved_ms = std::nullopt) {
  auto record = domain::ImageRecord::make(std::move(path), 640, 480);
  EXPECT_TRUE(record.has_value());
  record->workflow_status = status;
  if (approved_ms)
    record->approved_at = platform::time::Timestamp(std::chrono::milliseconds(*approved_ms));
  return *record;
}

// The default id is generated anew at each call, so several boxes on one image stay distinct. The
// geometry is the same for all, and the user is created once and shared.
inline domain::Annotation box_on(const domain::ImageRecord& image, domain::ClassId class_id,
                                 domain::AnnotationId id = domain::AnnotationId::generate()) {
  static const domain::UserId user = domain::UserId::generate();
  domain::Annotation a;
  a.id = id;
  a.image_id = image.id;
  a.class_id = class_id;
  a.geometry = domain::geometry::Box{1.0, 2.0, 30.0, 40.0};
  a.created_by = user;
  a.updated_by = user;
  a.revision = 1;
  return a;
}

inline std::vector<domain::ClassDef> three_classes() {
  return {{0, "cat", "#FF0000"}, {1, "dog", "#00FF00"}, {2, "bird", "#0000FF"}};
}

// A temporary folder with an index built from the given records.
struct BuiltIndex {
  TempDir dir;
  domain::ProjectId project = domain::ProjectId::generate();
  // Uses dir and project, so it must stay declared after them. The "indexes" folder is left for
  // the build to create.
  std::filesystem::path path = dir / "indexes" / (project.to_string() + ".sqlite");

  // Calling this again with the default generation normally reuses the file and ignores the new
  // records. A failed assertion here leaves only this method, not the calling test.
  void build(const std::vector<domain::ImageRecord>& images, const std::vector<domain::Annotation>& annotations = {},
             const std::vector<domain::ClassDef>& classes = three_classes(), std::string generation = "gen-1") {
    auto built = index::ProjectIndex::open_or_rebuild_with_progress(path, project, generation, classes, images,
                                                                    annotations);
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
  }

  std::uint64_t revision() const {
    auto r = index::ProjectIndex::projection_revision(path);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    // A built index starts at revision 1, so 0 cannot be mistaken for a real one.
    return r.value_or(0);
  }

  // One integer of a query without parameters, on a fresh connection.
  std::int64_t scalar(std::string_view sql) const {
    auto db = index::ProjectIndex::connect(path);
    EXPECT_TRUE(db.has_value());
    auto st = db->prepare(sql);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message);
    auto row = st->step();
    EXPECT_TRUE(row.has_value() && *row);
    // Gives -1 when the column yields no value, which differs from an ordinary count of 0.
    return st->column_i64(0).value_or(-1);
  }
};

}  // namespace kestrova::project_store::testing
