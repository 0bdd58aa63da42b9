// The preflight over a view of a project: counts, warnings and blocking errors, the suggested
// name, and the giving up of a check that a newer one replaced.

#include <gtest/gtest.h>

#include "kestrova/export/manifest.hpp"
#include "kestrova/export/preflight.hpp"
#include "kestrova/export/testing/fixtures.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using domain::WorkflowStatus;

// Builds small projects in memory, runs export_::preflight over a view of them and compares the
// report that comes back: counts, warnings, blocking errors and suggested name. Project owns the
// records and annotation lists, and view() hands out a snapshot whose annotation lookup reads back
// into that same Project. A Project must therefore outlive its snapshots and keep its lists
// unchanged while one is in use. two_images() and request() supply the common inputs, which the
// table-driven tests alter case by case.
struct Project {
  std::vector<domain::ImageRecord> records;
  std::map<domain::ImageId, std::vector<domain::Annotation>> annotations;
  std::vector<domain::ClassDef> classes{{0, "thing", "#FF0000"}};

  export_::PreflightSnapshot view() const {
    export_::PreflightSnapshot s;
    s.records = records;
    // The lookup captures this and returns a span into the map's own vector, so nothing is copied.
    // An id without an entry gives an empty span, which reads as an image with no annotations.
    s.annotations = [this](const domain::ImageId& id) -> std::span<const domain::Annotation> {
      const auto it = annotations.find(id);
      return it == annotations.end() ? std::span<const domain::Annotation>{} : std::span(it->second);
    };
    // The total comes from the map and not from the records, so a list whose record was removed
    // still adds to it.
    for (const auto& [id, list] : annotations) s.annotation_count += list.size();
    // A null hash means that none is on record for the image.
    s.content_hashes = [](const domain::ImageId&) -> const std::string* { return nullptr; };
    s.classes = classes;
    // The folder name mixes capitals, spaces and brackets so that the suggested name has something
    // to clean: the first test expects my-dataset-2nd-take from it.
    s.name_root = "/data/My Dataset (2nd take)";
    // The first test passes the same 3 to config_fingerprint, so the two must change together.
    s.workspace_revision = 3;
    return s;
  }
};

// Gives two images without a split and three annotations: images/0.jpg is Approved with a box and
// a polygon, images/1.jpg is Unreviewed with one box.
Project two_images() {
  Project p;
  for (auto status : {WorkflowStatus::Approved, WorkflowStatus::Unreviewed}) {
    auto r = export_testing::image("images/" + std::to_string(p.records.size()) + ".jpg", status);
    // The id is read here, before the record is moved into the list on the next line.
    p.annotations[r.id] = {export_testing::box(r.id, 0)};
    p.records.push_back(std::move(r));
  }
  // The polygon starts as a copy of a box so that its other fields are filled in, and then just
  // the geometry is replaced.
  domain::Annotation polygon = export_testing::box(p.records[0].id, 0);
  polygon.geometry = domain::geometry::Polygon{{{{1, 1}, {5, 1}, {5, 5}}}};
  p.annotations[p.records[0].id].push_back(polygon);
  return p;
}

// Sets the format alone; the default filter lets both images of two_images() through, and no split
// plan is asked for.
export_::PreflightRequest request(std::string format) {
  export_::PreflightRequest r;
  r.format = std::move(format);
  return r;
}

const std::string kNoValidationInImages =
    "No image is in the validation split: data.yaml names images/ for both train and val, so training is validated on "
    "the images it learns from; redistribute the splits to make one";

// A shape the format cannot hold is a warning and does not block. Both images match, so all 3
// annotations match, but the polygon is dropped and 2 are exported.
TEST(Preflight, CountsWhatTheFormatWritesAndWarnsOfTheRest) {
  const Project p = two_images();
  auto out = export_::preflight(p.view(), request("yolo_detection"), {});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->can_export);
  EXPECT_EQ(out->image_count, 2u);
  EXPECT_EQ(out->annotation_count, 3u);
  EXPECT_EQ(out->matched_image_count, 2u);
  EXPECT_EQ(out->matched_annotation_count, 3u);
  EXPECT_EQ(out->exported_annotation_count, 2u);
  // The whole list is compared, so order counts: shapes that are dropped come before the advice on
  // splits.
  EXPECT_EQ(out->warnings, (std::vector<std::string>{"1 polygon has no YOLO detection equivalent and is not exported",
                                                     kNoValidationInImages}));
  // The fingerprint is computed again from the same format and revision, with the other inputs
  // left empty as in the request.
  EXPECT_EQ(out->config_fingerprint, export_::config_fingerprint("yolo_detection", {}, std::nullopt, 3, std::nullopt));
  // The start and the end are checked apart, which leaves the part between them free.
  EXPECT_TRUE(out->suggested_name.starts_with("my-dataset-2nd-take_yolo_")) << out->suggested_name;
  EXPECT_TRUE(out->suggested_name.ends_with("_" + out->config_fingerprint)) << out->suggested_name;
  EXPECT_EQ(out->pose_diagnostics, std::nullopt);
}

TEST(Preflight, BlockingErrorsAndWarnings) {
  struct Case {
    const char* what;
    Project project;
    export_::PreflightRequest request;
    bool uncommitted;
    std::vector<std::string> blocking;
    std::vector<std::string> warnings;
  };
  export_::PreflightRequest approved_only = request("coco_detection");
  // Neither image of two_images() is Skipped, so this filter selects nothing, whatever the
  // variable is called.
  approved_only.filter.statuses = {WorkflowStatus::Skipped};
  export_::PreflightRequest bad_split = request("coco_polygon");
  // 50 + 40 + 0 gives 90, which the plan refuses because shares must sum to 100.
  bad_split.split_plan = export_::SplitPlanRequest{.train = 50, .validation = 40, .test = 0};
  // Blocking errors do not silence warnings: with the bad ratios, the two boxes that COCO polygon
  // cannot hold are still reported. The empty project gets no split warning even for a YOLO
  // format, since no image would be written.
  const std::vector<Case> cases = {
      {"empty project", Project{}, request("yolo_detection"), false, {"Project has no images to export."},
       {"No annotations exist yet \u2014 export will contain images only."}},
      {"nothing matches", two_images(), approved_only, true, {"No images match the selected review statuses."},
       {"There are uncommitted edits; export uses the current in-memory state regardless."}},
      {"split ratios", two_images(), bad_split, false, {"train + validation + test must sum to 100, got 90"},
       {"2 boxes have no COCO polygon equivalent and are not exported"}},
      {"pose without a schema", two_images(), request("yolo_pose"), false,
       {std::string(export_::kMissingPoseSchemaMessage)}, {kNoValidationInImages}},
  };
  for (const Case& c : cases) {
    auto view = c.project.view();
    view.has_uncommitted_changes = c.uncommitted;
    auto out = export_::preflight(view, c.request, {});
    // A blocked export is still a successful check: the reasons stand in the report, and the error
    // side is not used for them.
    ASSERT_TRUE(out) << c.what;
    EXPECT_EQ(out->blocking_errors, c.blocking) << c.what;
    EXPECT_EQ(out->warnings, c.warnings) << c.what;
    EXPECT_FALSE(out->can_export) << c.what;
  }
}

// The YOLO formats' data.yaml names the split folders: images written beside them, and
// validation that falls back on the training images (or training on the validation images), are
// told before the export runs.
TEST(Preflight, WarnsOfImagesTrainersWillNotSeeAndOfValidationOnTrainingImages) {
  // One training image, one validation image and two without a split; the other projects below are
  // copies of this one with small changes.
  Project split;
  for (auto [name, s] : {std::pair{"images/train/a.jpg", domain::DatasetSplit::Train},
                         {"images/val/b.jpg", domain::DatasetSplit::Validation},
                         {"images/c.jpg", domain::DatasetSplit::Unassigned},
                         {"images/d.jpg", domain::DatasetSplit::Unassigned}}) {
    auto r = export_testing::image(name);
    r.split = s;
    // Each image gets a box so that the lists compared below hold split warnings alone.
    split.annotations[r.id] = {export_testing::box(r.id, 0)};
    split.records.push_back(std::move(r));
  }
  // Dropping d.jpg leaves c.jpg as the one loose image, which brings out the singular wording.
  Project one_loose = split;
  one_loose.records.pop_back();
  Project none = split;
  for (auto& r : none.records) r.split = domain::DatasetSplit::Unassigned;
  export_::PreflightRequest only_approved = request("yolo_detection");
  only_approved.filter.statuses = {WorkflowStatus::Approved};
  // The approved filter now leaves b.jpg in validation and c.jpg loose, so the missing training
  // split is judged on the selection and not on the whole project.
  one_loose.records[0].workflow_status = WorkflowStatus::Unreviewed;  // train not selected
  export_::PreflightRequest planned = request("yolo_detection");
  // The plan overrides the stored splits: all four images of none are unassigned, yet with 50/50
  // no split warning remains.
  planned.split_plan = export_::SplitPlanRequest{.train = 50, .validation = 50, .test = 0};
  export_::PreflightRequest bad_plan = request("yolo_detection");
  bad_plan.split_plan = export_::SplitPlanRequest{.train = 50, .validation = 40, .test = 0};
  export_::PreflightRequest train_only = request("yolo_detection");
  train_only.split_plan = export_::SplitPlanRequest{.train = 100, .validation = 0, .test = 0};
  export_::PreflightRequest validation_only = request("yolo_detection");
  validation_only.split_plan = export_::SplitPlanRequest{.train = 0, .validation = 100, .test = 0};
  Project val_only = split;
  for (auto& r : val_only.records) r.split = domain::DatasetSplit::Validation;
  const std::string two_loose =
      "2 images have no split: they are written under images/ but data.yaml names no folder that holds them, so "
      "trainers will not see them; redistribute the splits to include them";
  const std::string one =
      "1 image has no split: it is written under images/ but data.yaml names no folder that holds it, so trainers "
      "will not see it; redistribute the splits to include it";
  struct Case {
    const char* what;
    // Cases share the projects by pointer, so the projects must stay in place until the loop below
    // ends.
    const Project* project;
    export_::PreflightRequest request;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"two loose images", &split, request("yolo_detection"), {two_loose}},
      {"pose too", &split, request("yolo_pose"), {two_loose}},
      {"only the selected images count: no training image among them", &one_loose, only_approved,
       {one,
        "No image is in the training split: data.yaml names images/val/ for both train and val, so training is "
        "validated on the images it learns from; redistribute the splits to make one"}},
      {"COCO names no split folders", &split, request("coco_detection"), {}},
      {"no splits at all", &none, request("yolo_detection"), {kNoValidationInImages}},
      {"a plan gives every image a split", &none, planned, {}},
      {"a plan that fails says nothing of splits", &none, bad_plan, {}},
      {"a plan without validation",
       &none,
       train_only,
       {"No image is in the validation split: data.yaml names images/train/ for both train and val, so training is "
        "validated on the images it learns from; redistribute the splits to make one"}},
      {"only validation images",
       &val_only,
       request("yolo_detection"),
       {"No image is in the training split: data.yaml names images/val/ for both train and val, so training is "
        "validated on the images it learns from; redistribute the splits to make one"}},
      {"a plan without training",
       &none,
       validation_only,
       {"No image is in the training split: data.yaml names images/val/ for both train and val, so training is "
        "validated on the images it learns from; redistribute the splits to make one"}},
      {"COCO names no split folders, validation alone", &val_only, request("coco_detection"), {}},
  };
  for (const Case& c : cases) {
    auto out = export_::preflight(c.project->view(), c.request, {});
    ASSERT_TRUE(out) << c.what;
    // Blocking errors are not compared, because the pose request without a schema and the plan
    // that sums to 90 have them as well.
    EXPECT_EQ(out->warnings, c.warnings) << c.what;
  }
}

// The first callback answers true at once, standing for a newer check. The result is then an error
// with the superseded code, not a report that merely forbids the export.
TEST(Preflight, ACheckThatANewerOneReplacedGivesUp) {
  const Project p = two_images();
  auto out = export_::preflight(p.view(), request("yolo_detection"), {[] { return true; }, {}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, export_::kSupersededCode);
  EXPECT_EQ(out.error().message, export_::kSupersededMessage);
}

}  // namespace
}  // namespace kestrova
