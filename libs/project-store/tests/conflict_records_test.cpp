#include "kestrova/project_store/conflict_records.hpp"

#include <gtest/gtest.h>

#include "kestrova/platform/json.hpp"
#include "support/corpus.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::conflicts {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Each line after the first indented by `by` spaces: a value nested one level deeper.
std::string indented(const std::string& text, std::size_t by) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(by, ' ');
  }
  return out;
}

TEST(ConflictWriter, TheWrittenFormByteForByte) {
  TempDir app;
  const auto project = domain::ProjectId::generate();
  auto corpus = testing::sample_corpus(1, 1);
  PendingConflict conflict{corpus.images[0], {corpus.annotations[0]}, false};
  conflict.image.content_hash = std::string(64, 'a');
  ASSERT_TRUE(write_conflict(app.path(), project, conflict));

  const fs::path file = conflicts_dir(app.path(), project) / (conflict.image.id.to_string() + ".json");
  const std::string expected = "{\n  \"image\": {\n    \"id\": \"" + conflict.image.id.to_string() +
                               "\",\n    \"relativePath\": \"images/train/frame_0000000.jpg\",\n"
                               "    \"width\": 1920,\n    \"height\": 1080,\n    \"contentHash\": \"" + std::string(64, 'a') + "\",\n"
                               "    \"split\": \"validation\",\n    \"workflowStatus\": \"unreviewed\",\n"
                               "    \"qcTags\": [],\n    \"revision\": 0\n  },\n  \"annotations\": [\n    " +
                               indented(platform::json::to_pretty(corpus.annotations[0]), 4) +
                               "\n  ],\n  \"masksComplete\": false\n}";
  EXPECT_EQ(read_bytes(file), expected);
  EXPECT_EQ(read_conflicts(app.path(), project), std::vector<PendingConflict>{conflict});

  // Written again, the record of the same image is replaced, and no temporary file stays.
  conflict.masks_complete = true;
  conflict.annotations.clear();
  ASSERT_TRUE(write_conflict(app.path(), project, conflict));
  EXPECT_EQ(read_conflicts(app.path(), project), std::vector<PendingConflict>{conflict});
  EXPECT_EQ(testing::list_names(conflicts_dir(app.path(), project)),
            std::vector<std::string>{conflict.image.id.to_string() + ".json"});
  EXPECT_TRUE(read_bytes(file).ends_with("\"annotations\": [],\n  \"masksComplete\": true\n}"));
}

TEST(ConflictWriter, AFolderThatCannotBeMadeIsAnError) {
  TempDir app;
  const auto project = domain::ProjectId::generate();
  write_bytes(app / "mirrors" / project.to_string(), "a file where the copy's folder belongs");
  PendingConflict conflict{testing::sample_corpus(1, 0).images[0], {}, true};
  auto written = write_conflict(app.path(), project, conflict);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().to_string().find(project.to_string()), std::string::npos) << written.error().to_string();
}

TEST(ConflictReader, DuplicateKeysAndTheStableSortByImageId) {
  TempDir app;
  const auto project = domain::ProjectId::generate();
  const fs::path dir = conflicts_dir(app.path(), project);
  auto corpus = testing::sample_corpus(2, 0);
  const std::string later = platform::json::to_pretty(PendingConflict{corpus.images[1], {}, true});
  const std::string earlier = platform::json::to_pretty(PendingConflict{corpus.images[0], {}, true});
  write_bytes(dir / "1.json", later);
  write_bytes(dir / "2.json", earlier);
  write_bytes(dir / "3.json", earlier.substr(0, earlier.size() - 1) + ",\n  \"masksComplete\": false\n}");
  write_bytes(dir / "4.json", earlier + "\n\n");
  auto got = read_conflicts(app.path(), project);
  ASSERT_EQ(got.size(), 3U) << "the record with a key twice is left out";
  EXPECT_EQ(got[0].image.id, corpus.images[0].id);
  EXPECT_EQ(got[1].image.id, corpus.images[0].id);
  EXPECT_EQ(got[2].image.id, corpus.images[1].id);
}

}  // namespace
}  // namespace kestrova::project_store::conflicts
