/*
 * Checks the plan for copying a shared project to this computer: which files it names, in what
 * order, and when it refuses to plan. Each planning test writes a project into one temporary
 * folder, plans towards another and compares the destinations relative to the local root. Planning
 * is separate from copying, so a refused plan must leave the local folder empty. Both corpus
 * layouts are covered, the one with a generation manifest and the older one without. The texts of
 * the pull errors are checked word for word.
 */
#include "kestrova/project_store/mirror_pull.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "kestrova/project_store/workspace.hpp"
#include "support/shared_project.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::mirror {
namespace {
namespace fs = std::filesystem;
using testing::shared_project;
using testing::TempDir;
using testing::write_bytes;
using testing::write_shared;

// Destinations relative to the local root, in plan order.
std::vector<std::string> planned(const PullPlan& plan, const fs::path& local) {
  std::vector<std::string> out;
  // The relative path is worked out from the text alone, so the planned files need not exist yet.
  for (const PullItem& item : plan.items) out.push_back(item.destination.lexically_relative(local).string());
  return out;
}

bool has(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Decoys are placed beside the wanted files, so the exact count of 11 shows that they were left
// out: four project files, one mask tile, two change logs, the yaml, one label and two images.
TEST(PlanPull, OrdersProjectFilesMasksLogsSourcesLabelsThenImages) {
  TempDir share, local;
  auto project = shared_project({"b.jpg", "sub/a.jpg"});
  project.file.source.yaml_path = "data.yaml";
  domain::Annotation mask;
  mask.id = domain::AnnotationId::generate();
  mask.image_id = project.images[0].id;
  mask.geometry = domain::geometry::Mask{{"m-1", 1}, 4, 4};
  domain::Annotation dotted = mask;
  // This mask id contains a dot. Its tile exists on the share, yet it must not appear in the plan.
  dotted.geometry = domain::geometry::Mask{{"m.2", 1}, 4, 4};
  // The same mask is listed twice, and its tile must still be planned once.
  project.annotations = {mask, dotted, mask};
  write_shared(share.path(), project);
  write_bytes(share / ".kestrova/review-sets.json", "{}");
  write_bytes(share / ".kestrova/workspace/masks/m-1/0_0.bin", "t");
  // Neither an upper-case extension nor a name that is nothing but the extension counts as a mask
  // tile.
  write_bytes(share / ".kestrova/workspace/masks/m-1/0_1.BIN", "t");
  write_bytes(share / ".kestrova/workspace/masks/m-1/.bin", "t");
  write_bytes(share / ".kestrova/workspace/masks/m.2/0_0.bin", "t");
  for (const char* name : {"events-dev_x.jsonl", "events.jsonl", "events.json", "other.jsonl"})
    write_bytes(share / ".kestrova/changes" / name, "");
  // A folder whose name fits the change log pattern is not a log file and must be skipped.
  fs::create_directories(share / ".kestrova/changes/events-old.jsonl");
  write_bytes(share / "data.yaml", "names: {}");
  write_bytes(share / "labels/train/b.txt", "0 0.5 0.5 1 1");
  // Three label decoys follow: a text file below a dot folder, a file with another extension, and
  // a symlink to a real label.
  write_bytes(share / "labels/.cache/a.txt", "");
  write_bytes(share / "labels/notes.md", "");
  fs::create_symlink(share / "labels/train/b.txt", share / "labels/link.txt");

  auto plan = plan_pull(share.path(), local.path());
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(plan->image_count, 2u);
  ASSERT_TRUE(plan->manifest);
  const auto got = planned(*plan, local.path());
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[0], ".kestrova/project.json");
  EXPECT_EQ(got[1], ".kestrova/review-sets.json");
  EXPECT_EQ(got[2], ".kestrova/workspace/" + plan->manifest->images.path);
  EXPECT_EQ(got[3], ".kestrova/workspace/" + plan->manifest->annotations.path);
  EXPECT_EQ(got[4], ".kestrova/workspace/masks/m-1/0_0.bin");
  // The two logs are sorted before comparing because their order within the group is not part of
  // the contract checked here; their place after the masks is.
  std::vector<std::string> change_logs(got.begin() + 5, got.begin() + 7);
  std::sort(change_logs.begin(), change_logs.end());
  EXPECT_EQ(change_logs,
            (std::vector<std::string>{".kestrova/changes/events-dev_x.jsonl", ".kestrova/changes/events.jsonl"}));
  EXPECT_EQ(std::vector<std::string>(got.begin() + 7, got.end()),
            (std::vector<std::string>{"data.yaml", "labels/train/b.txt", "images/b.jpg", "images/sub/a.jpg"}));
  for (const PullItem& item : plan->items) {
    const bool project_file = item.destination.string().find("/.kestrova/") != std::string::npos;
    // Files below .kestrova are marked to be copied every time, while the yaml, labels and images
    // are not.
    EXPECT_EQ(item.always_copy, project_file) << item.destination;
    EXPECT_EQ(item.source, share.path() / item.destination.lexically_relative(local.path()));
  }
}

TEST(PlanPull, RefusesUnsafePathsAndCaseTwins) {
  struct Case {
    std::vector<std::string> images;
    std::optional<std::string> labels;
    std::string images_path;
    std::string message;
  };
  const std::string outside = " points outside the dataset folder, so this project cannot be copied safely";
  const std::vector<Case> cases = {
      {{"A.jpg", "b.jpg", "a.jpg"}, "labels", "images",
       "A.jpg and a.jpg differ only in capitalisation and cannot both be copied to this computer's filesystem"},
      {{"Ä.jpg", "ä.jpg"}, "labels", "images",
       "Ä.jpg and ä.jpg differ only in capitalisation and cannot both be copied to this computer's filesystem"},
      {{"ok.jpg", "../up.jpg"}, "labels", "images", "../up.jpg" + outside},
      {{"/etc/passwd"}, "labels", "images", "/etc/passwd" + outside},
      {{"C:/x.jpg"}, "labels", "images", "C:/x.jpg" + outside},
      {{"ok.jpg"}, "labels/../../x", "images", "labels/../../x" + outside},
      {{"ok.jpg"}, "labels", "..", ".." + outside},
      // The labels path is checked before any image.
      {{"../up.jpg"}, "../labels", "images", "../labels" + outside},
  };
  for (const Case& c : cases) {
    TempDir share, local;
    auto project = shared_project(c.images);
    project.file.source.labels_path = c.labels;
    project.file.source.images_path = c.images_path;
    write_shared(share.path(), project);
    auto plan = plan_pull(share.path(), local.path());
    ASSERT_FALSE(plan) << c.message;
    EXPECT_EQ(plan.error().to_string(), c.message);
    // Refusal comes before anything is created locally, so there is no partial copy to clean up.
    EXPECT_TRUE(fs::is_empty(local.path()));
  }
}

// Two records share a.jpg. An identical path is no case twin: it is planned once, but the image
// count stays at three because it counts records, not files.
TEST(PlanPull, PlansEachDestinationOnceAndCountsEveryRecord) {
  TempDir share, local;
  auto project = shared_project({"a.jpg", "a.jpg", "b.jpg"});
  write_shared(share.path(), project);
  auto plan = plan_pull(share.path(), local.path());
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(plan->image_count, 3u);
  const auto got = planned(*plan, local.path());
  EXPECT_EQ(std::count(got.begin(), got.end(), "images/a.jpg"), 1);
  EXPECT_TRUE(has(got, "images/b.jpg"));
}

TEST(PlanPull, TheOlderLayoutAndAMissingProject) {
  TempDir share, local;
  auto project = shared_project({});
  // With the last argument false the project has no manifest. The plan then succeeds with the
  // project file alone and zero images.
  write_shared(share.path(), project, false);
  auto plan = plan_pull(share.path(), local.path());
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_FALSE(plan->manifest);
  EXPECT_EQ(plan->image_count, 0u);
  EXPECT_EQ(planned(*plan, local.path()), std::vector<std::string>{".kestrova/project.json"});

  // Empty files are enough here: their presence puts them in the plan, with images ahead of
  // annotations.
  write_bytes(share / ".kestrova/workspace/materialized/images.jsonl", "");
  write_bytes(share / ".kestrova/workspace/materialized/annotations.jsonl", "");
  plan = plan_pull(share.path(), local.path());
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(planned(*plan, local.path()),
            (std::vector<std::string>{".kestrova/project.json", ".kestrova/workspace/materialized/images.jsonl",
                                      ".kestrova/workspace/materialized/annotations.jsonl"}));
  // Index 2 is the annotations file, which the copy may not treat as optional.
  EXPECT_TRUE(plan->items[2].required);

  TempDir empty;
  auto none = plan_pull(empty.path(), local.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "failed to read " + (empty / ".kestrova/project.json").string() + ": no project at this root");
}

// Quotes, backslashes and the newline come out escaped, and the byte 0xff, which is not valid
// UTF-8, is shown as \xff instead of breaking the message.
TEST(PullError, CopyNamesThePathInQuotedDebugForm) {
  const PullError e = PullError::Copy{fs::path("/a \"b\"\\c\n\xff.jpg"), IoError::from_errno(ENOENT)};
  EXPECT_EQ(e.to_string(), "failed to copy \"/a \\\"b\\\"\\\\c\\n\\xff.jpg\": No such file or directory (os error 2)");
  EXPECT_EQ(PullError(PullError::Cancelled{}).to_string(), "the download was cancelled");
}

}  // namespace
}  // namespace kestrova::project_store::mirror
