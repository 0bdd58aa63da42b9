/*
 * Checks an import of a second dataset into the project that is already open, from its helpers up
 * to the whole call. The helpers are tested on their own: picking a free name for a copied file,
 * removing copies again, and refusing a dataset that does not fit. The fixture sets up a one-image
 * project in the application state, and its tests send another dataset through import_into_open,
 * which reports phases to a callback and reads a shared cancel flag. Results are read back from
 * the images folder, the project file, the open project and the index, which have to agree after
 * an import.
 */
#include "commands/project/import_into_open.hpp"

#include <gtest/gtest.h>

#include <set>

#include "commands/project/close.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/index.hpp"
#include "kestrova/project_store/index_stats.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "kestrova/project_store/project.hpp"
#include "project_commands/fixture.hpp"

namespace kestrova::desktop::commands::project {
namespace {

namespace fs = std::filesystem;
using testing::Dataset;
using testing::ProjectEnv;

// The error_code overload turns a folder that cannot be opened into an empty set instead of an
// exception, and the set keeps comparisons independent of directory order.
std::set<std::string> imported_names_in(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

// The cases share in_use and copied, so their order matters: a name one case takes is gone for the
// cases after it.
TEST(PlaceCopy, NamesThatClashWithNothing) {
  desktop::testing::ScratchDir d;
  const fs::path images = d / "images";
  fs::create_directories(images);
  desktop::testing::write_text(d / "src.bin", "bytes");
  desktop::testing::write_text(d / "other.bin", "other");
  desktop::testing::write_text(images / "same.jpg", "bytes");
  desktop::testing::write_text(images / "diff.jpg", "different");
  // A check that follows links would call this name free, and writing to it would then create
  // outside.jpg beyond the images folder.
  fs::create_symlink(d / "outside.jpg", images / "dangling.jpg");
  std::unordered_set<std::string> in_use{"used.jpg"};
  CopiedFiles copied;
  struct Case {
    std::string record_path;
    std::string want;
  };
  // Every copy has the same bytes, yet the three a.jpg records get a.jpg, a_1.jpg and a_2.jpg,
  // because a name taken by an earlier call is not shared. same.jpg is reused, since it stood on
  // disk with equal bytes and was unclaimed, while diff.jpg holds other bytes and gives
  // diff_1.jpg. used.jpg exists only in in_use and still counts as taken. A leading dot starts no
  // extension, so .hidden gains .jpg just as scan does.
  const std::vector<Case> cases = {
      {"x/a.jpg", "a.jpg"},         {"y/a.jpg", "a_1.jpg"},       {"z/a.jpg", "a_2.jpg"},
      {"used.jpg", "used_1.jpg"},   {"same.jpg", "same.jpg"},     {"diff.jpg", "diff_1.jpg"},
      {"scan", "scan.jpg"},         {".hidden", ".hidden.jpg"},   {"photo.tar.gz", "photo.tar.gz"},
      {"dot.", "dot."},             {"dangling.jpg", "dangling_1.jpg"}, {"..", "image.jpg"},
  };
  for (const auto& c : cases) {
    auto name = place_copy(d / "src.bin", c.record_path, images, in_use, copied);
    ASSERT_TRUE(name) << c.record_path << ": " << name.error().message;
    EXPECT_EQ(*name, c.want) << c.record_path;
    EXPECT_EQ(desktop::testing::read_text(images / *name), "bytes") << c.record_path;
  }
  EXPECT_FALSE(fs::exists(d / "outside.jpg"));  // the dangling link was not written through
  // The reused file was there before the call; if it were listed, undoing the import would delete
  // one of the project's own files.
  EXPECT_EQ(std::find(copied.files().begin(), copied.files().end(), images / "same.jpg"), copied.files().end());
  // Twelve cases less the reused same.jpg make eleven new files.
  EXPECT_EQ(copied.files().size(), cases.size() - 1);
  // A place that cannot be looked up fails the copy.
  desktop::testing::write_text(images / "blocked", "a file where a folder should be");
  std::unordered_set<std::string> none;
  // The images folder passed here is a regular file, so the lookup of x.jpg fails with something
  // other than "not found", which must not be taken for a free name.
  auto blocked = place_copy(d / "src.bin", "blocked/x.jpg", images / "blocked", none, copied);
  EXPECT_FALSE(blocked);
}

TEST(CopiedFiles, RemovesItsFilesWhenDroppedArmed) {
  desktop::testing::ScratchDir d;
  desktop::testing::write_text(d / "a", "1");
  desktop::testing::write_text(d / "b", "2");
  {
    // The object takes charge of a file that already exists, and leaving the scope deletes it
    // unless disarm was called first.
    CopiedFiles c;
    c.add(d / "a");
  }
  {
    CopiedFiles c;
    c.add(d / "b");
    c.disarm();
  }
  EXPECT_FALSE(fs::exists(d / "a"));
  EXPECT_TRUE(fs::exists(d / "b"));
}

struct IntoOpen : ::testing::Test {
  ProjectEnv env;
  Dataset project;
  Dataset incoming;
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> reports;
  state::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);

  // The yaml file names class 0 "cat"; the merge test relies on that name when it brings in "Cat".
  void SetUp() override {
    project.image("a.jpg", 20, 10, "0 0.5 0.5 0.2 0.2\n");
    project.file("data.yaml", "names: [cat]\n");
    auto r = ProjectEnv::request(project);
    r.yaml_path = "data.yaml";
    ASSERT_TRUE(import_now(r, *env.state, ProjectImportMode::Initialize));
  }
  ImportIntoOpenRequest request(std::string format = "yolo_detection") const {
    ImportIntoOpenRequest r;
    r.path = incoming.root().string();
    r.format = std::move(format);
    r.images_path = "images";
    r.labels_path = "labels";
    return r;
  }
  // The phase is copied into a string because reports outlives the callback's view.
  std::expected<ImportIntoOpenOutcome, domain::ErrorEnvelope> run(ImportIntoOpenRequest r) {
    return import_into_open(
        std::move(r), *env.state,
        [&](std::string_view phase, std::uint64_t done, std::uint64_t total) {
          reports.emplace_back(std::string(phase), done, total);
        },
        cancel);
  }
  std::set<std::string> project_images() const { return imported_names_in(project.root() / "images"); }
};

// "Cat" joins the existing "cat" without regard to case and only "Chat" is new, so one class is
// added. The incoming label rows number 2 + 1 = 3, and with the project's own row the total is 4.
// "Chat" has one row in each incoming image, hence its count of 2 in the index.
TEST_F(IntoOpen, AddsImagesMergesClassesByNameAndMarksEdits) {
  incoming.image("x/a.jpg", 30, 20, "0 0.5 0.5 0.2 0.2\n1 0.5 0.5 0.1 0.1\n");
  incoming.image("y/a.jpg", 30, 20, "1 0.5 0.5 0.2 0.2\n");
  incoming.file("data.yaml", "names: [Cat, Chat]\n");
  auto r = request();
  r.yaml_path = "data.yaml";
  r.target_workflow_status = domain::WorkflowStatus::Approved;
  r.target_split = domain::DatasetSplit::Test;
  auto outcome = run(r);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->images_imported, 2u);
  EXPECT_EQ(outcome->annotations_imported, 3u);
  EXPECT_EQ(outcome->classes_added, 1u);
  EXPECT_EQ(outcome->summary.image_count, 3u);
  EXPECT_EQ(outcome->summary.annotation_count, 4u);
  EXPECT_EQ(project_images(), (std::set<std::string>{"a.jpg", "a_1.jpg", "a_2.jpg"}));
  auto file = project_store::project::open_project(project.root());
  ASSERT_TRUE(file && *file);
  ASSERT_EQ((*file)->classes.size(), 2u);
  EXPECT_EQ((*file)->classes[0].name, "cat");
  EXPECT_EQ((*file)->classes[1].name, "Chat");
  EXPECT_EQ((*file)->classes[1].id, (*file)->classes[0].id + 1);
  auto open = env.state->open_project.lock_recover();
  const auto& p = **open;
  // The project file on disk already lists the new class at this point, but the project still
  // counts as having edits to commit.
  EXPECT_TRUE(p.has_uncommitted_changes);
  // The index counts the new class too, as the statistics read it.
  ASSERT_TRUE(p.index);
  auto db = project_store::index::ProjectIndex::connect(p.index->db_path);
  ASSERT_TRUE(db);
  auto counts = project_store::index::class_counts(*db);
  ASSERT_TRUE(counts);
  ASSERT_EQ(counts->size(), 2u);
  EXPECT_EQ((*counts)[1].name, "Chat");
  EXPECT_EQ((*counts)[1].annotation_count, 2u);
  ASSERT_EQ(p.image_records.size(), 3u);
  // Record 0 is the image the project began with, so the requested split and status are checked
  // from record 1 on.
  for (std::size_t i = 1; i < 3; ++i) {
    const auto& rec = p.image_records[i];
    EXPECT_EQ(rec.revision, 1u);
    EXPECT_EQ(rec.split, domain::DatasetSplit::Test);
    EXPECT_EQ(rec.workflow_status, domain::WorkflowStatus::Approved);
    EXPECT_TRUE(rec.approved_at);
  }
  // A set drops repeated reports of a phase and their order, so the last report is checked
  // separately below.
  std::set<std::string> phases;
  for (const auto& [phase, done, total] : reports) phases.insert(phase);
  EXPECT_EQ(phases, (std::set<std::string>{"read", "copy", "finish"}));
  EXPECT_EQ(reports.back(), std::make_tuple(std::string("finish"), std::uint64_t{2}, std::uint64_t{2}));
}

TEST_F(IntoOpen, ACancelLeavesTheImagesFolderAsItWas) {
  incoming.image("b.jpg", 30, 20, "0 0.5 0.5 0.2 0.2\n");
  incoming.image("c.jpg", 30, 20, "0 0.5 0.5 0.2 0.2\n");
  const auto before = project_images();
  // During "read": the engine stops at once.
  cancel->store(true);
  auto during_read = run(request());
  ASSERT_FALSE(during_read);
  EXPECT_EQ(during_read.error().code, "project.cancelled");
  EXPECT_EQ(during_read.error().message, "the import was cancelled; nothing was added");
  EXPECT_EQ(project_images(), before);
  // During "copy": the first copy is made, then the cancel removes it.
  cancel->store(false);
  // Called directly rather than through run, because the callback has to raise the flag in the
  // middle of the import.
  auto during_copy = import_into_open(
      request(), *env.state,
      [&](std::string_view phase, std::uint64_t done, std::uint64_t) {
        if (phase == kPhaseCopy && done == 0) cancel->store(true);  // after the first check, before its copy
      },
      cancel);
  ASSERT_FALSE(during_copy);
  EXPECT_EQ(during_copy.error().code, "project.cancelled");
  EXPECT_EQ(project_images(), before);
  EXPECT_EQ(env.state->open_project.lock_recover()->value().image_records.size(), 1u);
}

TEST_F(IntoOpen, RefusalsBeforeAnythingIsRead) {
  incoming.image("b.jpg", 30, 20, "0 0.5 0.5 0.2 0.2\n");
  auto incompatible = run(request("yolo_segmentation"));
  ASSERT_FALSE(incompatible);
  EXPECT_EQ(incompatible.error().code, "project.import_incompatible");
  EXPECT_EQ(incompatible.error().message,
            "this project is yolo_detection, so a yolo_segmentation dataset cannot be imported into it");
  auto file = request();
  file.path = (incoming.root() / "images/b.jpg").string();
  EXPECT_EQ(run(file).error().code, "project.invalid_path");

  // An images path in the project file that leaves the dataset folder; named after this
  // project's folder so that nothing else in the temporary folder can stand there.
  const std::string outside = project.root().filename().string() + "-outside";
  {
    // The lock is held only in this block, since the import that follows needs the open project
    // itself.
    auto open = env.state->open_project.lock_recover();
    (*open)->project.source.images_path = "../" + outside;
  }
  auto escaping = run(request());
  ASSERT_FALSE(escaping);
  EXPECT_EQ(escaping.error().code, "project.import_failed");
  EXPECT_EQ(escaping.error().message, "the project's images folder lies outside the dataset folder: ../" + outside);
  EXPECT_FALSE(fs::exists(project.root().parent_path() / outside));
  EXPECT_TRUE(reports.empty());

  // A local copy, as its link record and remote root say.
  {
    // The images path is put back so that the previous refusal cannot be the one that answers;
    // remote_root alone then marks the project as a local copy.
    auto open = env.state->open_project.lock_recover();
    (*open)->project.source.images_path = "images";
    (*open)->remote_root = "/share/team";
  }
  auto copy = run(request());
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().code, "project.import_on_local_copy");
  EXPECT_EQ(copy.error().message, "images cannot be imported into a local copy; open the shared folder and import there");

  ASSERT_TRUE(close_project(*env.state, true));
  auto none = run(request());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "project.no_project_open");
}

// The dataset's 17 comes from kpt_shape in its data.yaml and the project's 5 from its pose schema.
TEST(GuardImportFits, KeypointCountsMustAgree) {
  Dataset d;
  d.file("data.yaml", "kpt_shape: [17, 3]\nnames: [p]\n");
  auto project = editing::OpenProject::with_review_sets(d.root(), {}, {}, {}, project_store::review_sets::ReviewSets::empty());
  project.project.source.format = "yolo_pose";
  project.project.pose_schema = domain::PoseSchema{5, {"a", "b", "c", "d", "e"}, {}};
  project_store::project::ProjectSource source{".", "yolo_pose", "images", "labels", std::nullopt, "data.yaml"};
  auto refused = guard_import_fits(project, d.root(), source);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "project.import_incompatible");
  EXPECT_EQ(refused.error().message, "this project has 5 keypoints per object and the dataset has 17");
  // The 5 and 17 still disagree here, but neither side is a pose format any more, so the counts
  // are not compared and polygons fit a segmentation project.
  source.format = "coco_polygon";
  project.project.source.format = "yolo_segmentation";
  EXPECT_TRUE(guard_import_fits(project, d.root(), source));
}

}  // namespace
}  // namespace kestrova::desktop::commands::project
