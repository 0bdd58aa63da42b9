/*
 * Checks that reading a generation as runs of one image each yields the records, order and errors
 * of the flat readers. The read tests write a sample corpus to a temporary folder and put what the
 * grouped readers return through two helpers, one that joins the runs again and one that checks
 * their shape. The failure test damages the annotations file and compares error texts. The last
 * test drives the grouping function alone on small hand-made lists.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrova/platform/sha256.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "support/corpus.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::workspace {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::sample_corpus;
using testing::TempDir;
using testing::write_bytes;
using ::testing::HasSubstr;

// An ASSERT needs a function returning void, so a failed read is recorded with EXPECT and a
// default manifest is handed back instead of dereferencing an empty optional.
GenerationManifest current_manifest(const fs::path& root) {
  auto manifest = read_generation_manifest(root);
  EXPECT_TRUE(manifest && manifest->has_value());
  return manifest && *manifest ? **manifest : GenerationManifest{};
}

// The annotations of every part's runs, in order.
std::vector<domain::Annotation> flattened(const GroupedCorpus& corpus) {
  std::vector<domain::Annotation> out;
  for (const auto& part : corpus.runs)
    for (const AnnotationRun& run : part) out.insert(out.end(), run.annotations.begin(), run.annotations.end());
  return out;
}

// Each run one image's, none empty, and no two neighbours within a part of the same image.
bool runs_are_whole(const GroupedCorpus& corpus) {
  for (const auto& part : corpus.runs)
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (part[i].annotations.empty()) return false;
      // The comparison stays inside one part: the last run of a part and the first of the next may
      // share an image, because a part can end within that image's annotations.
      if (i > 0 && part[i - 1].image_id == part[i].image_id) return false;
      for (const domain::Annotation& a : part[i].annotations)
        if (a.image_id != part[i].image_id) return false;
    }
  return true;
}

// Parsed in parts, a part's end can fall inside one image's annotations: the grouped readers
// give the same annotations in the same order, in runs of one image each.
TEST(ReadGeneration, GroupedReadersGiveTheFlatReadInRunsOfOneImage) {
  TempDir dir;
  auto sample = sample_corpus(14000, 3);
  std::swap(sample.annotations[5], sample.annotations[40]);  // two images' runs broken up
  ASSERT_TRUE(write_materialized(dir.path(), sample.images, sample.annotations));
  for (int attempt = 0; attempt < 2; ++attempt) {  // the second cached read comes from the copies
    // The explicit conversion gives the third result the type of the other two, which a braced
    // list needs to deduce its element type.
    for (auto corpus : {read_materialized_grouped(dir.path()), read_materialized_cached_grouped(dir.path(), dir / "copies"),
                        std::expected<std::optional<GroupedCorpus>, ProjectStoreError>(
                            read_generation_grouped(dir.path(), current_manifest(dir.path())))}) {
      ASSERT_TRUE(corpus && *corpus);
      EXPECT_EQ((*corpus)->images, sample.images);
      EXPECT_EQ((*corpus)->annotation_count, sample.annotations.size());
      EXPECT_TRUE(flattened(**corpus) == sample.annotations);
      EXPECT_TRUE(runs_are_whole(**corpus));
    }
  }
  auto cached = read_materialized_cached_grouped(dir.path(), dir / "copies");
  ASSERT_TRUE(cached && *cached);
  // Without a second part the checks above would pass without having met a part's end.
  EXPECT_GT((*cached)->runs.size(), 1u);
}

// A bad line in a later part, or bytes that no longer match their digest: every grouped reader
// fails as its flat reader does.
TEST(ReadGeneration, GroupedReadFailsAsTheFlatReadDoes) {
  for (const bool digest_updated : {true, false}) {
    TempDir dir;
    const auto sample = sample_corpus(9000, 2);
    ASSERT_TRUE(write_materialized(dir.path(), sample.images, sample.annotations));
    GenerationManifest m = current_manifest(dir.path());
    const fs::path annotations = workspace_folder(dir.path()) / m.annotations.path;
    std::string bytes = read_bytes(annotations);
    // The search starts two thirds into the file, and the text goes in just before a line feed, so
    // a whole record is followed by trailing characters.
    const std::size_t line = bytes.find('\n', bytes.size() * 2 / 3);
    bytes.insert(line, " x");
    write_bytes(annotations, bytes);
    // With the digest renewed the damaged bytes pass the digest check and the bad line causes the
    // failure; with the old digest the mismatch does.
    if (digest_updated) m.annotations.sha256 = platform::Sha256::hex(bytes);
    ASSERT_TRUE(atomic::write_atomic_json(manifest_path(dir.path()), m));
    auto flat = read_materialized_cached(dir.path(), dir / "copies");
    // A separate folder for the copies keeps either reader from finding what the other one left.
    auto grouped = read_materialized_cached_grouped(dir.path(), dir / "other-copies");
    ASSERT_FALSE(flat);
    ASSERT_FALSE(grouped);
    EXPECT_EQ(grouped.error().to_string(), flat.error().to_string());
    EXPECT_THAT(grouped.error().to_string(), HasSubstr(annotations.string()));
    auto direct_flat = read_materialized(dir.path());
    auto direct = read_materialized_grouped(dir.path());
    ASSERT_FALSE(direct_flat);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().to_string(), direct_flat.error().to_string()) << digest_updated;
  }
}

TEST(GroupIntoRuns, NeighboursOfOneImageMakeARun) {
  const auto sample = sample_corpus(3, 1);
  // With one annotation to an image, an image's index is also the index of its annotation.
  const auto on = [&](std::size_t image) { return sample.annotations[image]; };
  struct Case {
    const char* name;
    std::vector<std::size_t> images;  // each annotation's image
    std::vector<std::size_t> run_sizes;
  };
  // A run ends where the image changes, whether or not that image was met before: images 0, 1, 0,
  // 0 give sizes 1, 1, 2, with two runs for image 0.
  const Case cases[] = {
      {"none", {}, {}},
      {"one", {0}, {1}},
      {"together", {0, 0, 1, 2, 2, 2}, {2, 1, 3}},
      {"an image met again", {0, 1, 0, 0}, {1, 1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<domain::Annotation> list;
    for (std::size_t image : c.images) list.push_back(on(image));
    // Copied first, because the call below takes the list's contents.
    const std::vector<domain::Annotation> before = list;
    const std::vector<AnnotationRun> runs = group_into_runs(std::move(list));
    std::vector<std::size_t> sizes;
    std::vector<domain::Annotation> again;
    for (const AnnotationRun& run : runs) {
      sizes.push_back(run.annotations.size());
      again.insert(again.end(), run.annotations.begin(), run.annotations.end());
      EXPECT_EQ(run.image_id, run.annotations.front().image_id) << c.name;
    }
    EXPECT_EQ(sizes, c.run_sizes) << c.name;
    EXPECT_TRUE(again == before) << c.name;
    // `std::move` by itself moves nothing, so an empty list shows that the function really took
    // the annotations over.
    EXPECT_TRUE(list.empty()) << c.name;
  }
}

}  // namespace
}  // namespace kestrova::project_store::workspace
