// The content-addressed copies of a generation's files that later opens read in place of the
// project's own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "support/corpus.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::workspace {
namespace {

namespace fs = std::filesystem;
namespace log = platform::log;
using testing::list_names;
using testing::read_bytes;
using testing::sample_corpus;
using testing::TempDir;
using testing::write_bytes;
using ::testing::StartsWith;

// With no records, the images and annotations files have the same bytes, so both carry this digest
// and share one copy's name.
constexpr const char* kEmptyFileDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A manifest that is missing or unreadable fails the test without stopping it, and the caller gets
// a default one. ASSERT cannot be used here, as it needs a function that returns void.
GenerationManifest current_manifest(const fs::path& root) {
  auto manifest = read_generation_manifest(root);
  EXPECT_TRUE(manifest && manifest->has_value());
  return manifest && *manifest ? **manifest : GenerationManifest{};
}

// ---- corpus copies -------------------------------------------------------------------------

TEST(CorpusCopies, SecondReadComesFromTheCopiesAlone) {
  TempDir dir;
  const fs::path copies = dir / "app-data/corpus-cache/prj";
  const auto sample = sample_corpus(4, 3);
  ASSERT_TRUE(write_materialized(dir / "ds", sample.images, sample.annotations));
  const GenerationManifest m = current_manifest(dir / "ds");

  // The copies folder does not exist yet, so this read goes to the project's files and leaves a
  // copy of each behind, named by its digest.
  auto first = read_materialized_cached(dir / "ds", copies);
  ASSERT_TRUE(first && first->has_value()) << first.error().to_string();
  EXPECT_EQ((*first)->images, sample.images);
  // list_names sorts, and which of the two digests comes first depends on the files' contents,
  // hence min and max.
  EXPECT_EQ(list_names(copies), (std::vector<std::string>{std::min(m.images.sha256, m.annotations.sha256) + ".jsonl",
                                                          std::max(m.images.sha256, m.annotations.sha256) + ".jsonl"}));
  EXPECT_EQ(read_bytes(copies / (m.images.sha256 + ".jsonl")),
            read_bytes(workspace_folder(dir / "ds") / m.images.path));

  // Only the generation's files go. The manifest stays, because the next read still takes from it
  // the digests that name the copies.
  fs::remove_all(workspace_folder(dir / "ds") / "generations");
  auto second = read_materialized_cached(dir / "ds", copies);
  ASSERT_TRUE(second && second->has_value()) << second.error().to_string();
  EXPECT_EQ((*second)->images, sample.images);
  EXPECT_EQ((*second)->annotations, sample.annotations);
  EXPECT_FALSE(read_materialized(dir / "ds"));  // the project's own files really are gone
}

// The callback sees the image records while the read is still under way, so a caller may start on
// them early. It may also keep pointers to them, as long as it keeps the returned corpus.
TEST(CorpusCopies, TheImagesAreToldOnceBeforeTheAnnotationsAreRead) {
  TempDir dir;
  const auto sample = sample_corpus(4, 3);
  ASSERT_TRUE(write_materialized(dir / "ds", sample.images, sample.annotations));
  std::vector<std::vector<domain::ImageRecord>> told;
  // Only compared with the returned vector's data, never followed, so it does no harm if the
  // records did move.
  const domain::ImageRecord* place = nullptr;
  auto corpus = read_materialized_cached(dir / "ds", dir / "copies", [&](std::span<const domain::ImageRecord> images) {
    told.emplace_back(images.begin(), images.end());
    place = images.data();
  });
  ASSERT_TRUE(corpus && corpus->has_value()) << corpus.error().to_string();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], sample.images);
  EXPECT_EQ(place, (*corpus)->images.data()) << "the records are not moved in memory after the call";

  // A damaged annotations file still fails the read after the images were told.
  const GenerationManifest m = current_manifest(dir / "ds");
  // The manifest keeps the digest of the old bytes, so this file no longer matches it. The images
  // file stays intact.
  write_bytes(workspace_folder(dir / "ds") / m.annotations.path, "{}\n");
  // With the copies left in place, the read would find good bytes under the same digests and never
  // reach the damaged file.
  fs::remove_all(dir / "copies");
  told.clear();
  EXPECT_FALSE(read_materialized_cached(dir / "ds", dir / "copies",
                                        [&](std::span<const domain::ImageRecord> images) {
                                          told.emplace_back(images.begin(), images.end());
                                        }));
  // The images alone would pass, so an empty list shows that the annotations' digest is checked
  // before the callback runs too.
  EXPECT_TRUE(told.empty()) << "a file that fails its digest is refused before anything is parsed";
}

// A read after a commit stores the new generation's copies and removes those whose digests the
// manifest no longer names. Other files in the folder are left alone.
TEST(CorpusCopies, ANewCommitReplacesTheOldCopies) {
  TempDir dir;
  const fs::path copies = dir / "copies";
  ASSERT_TRUE(write_materialized(dir / "ds", sample_corpus(1, 1).images, sample_corpus(1, 1).annotations));
  ASSERT_TRUE(read_materialized_cached(dir / "ds", copies));
  // Neither name is a digest followed by .jsonl: one is a temporary file that another writer might
  // still be filling, the other is unrelated. Both must outlive the clearing of old copies.
  write_bytes(copies / ".x.jsonl.01HZY0000000000000000000PA.tmp", "writer's leftover");
  write_bytes(copies / "notes.txt", "other");

  const auto next = sample_corpus(2, 2);
  ASSERT_TRUE(write_materialized(dir / "ds", next.images, next.annotations));
  const GenerationManifest m = current_manifest(dir / "ds");
  auto corpus = read_materialized_cached(dir / "ds", copies);
  ASSERT_TRUE(corpus && corpus->has_value());
  EXPECT_EQ((*corpus)->annotations, next.annotations);
  auto names = list_names(copies);
  // Two new copies and the two foreign files; the first generation's copies are absent. The
  // digests' place among the other names is not known beforehand, so the list is sorted as
  // list_names does it.
  std::vector<std::string> expected{".x.jsonl.01HZY0000000000000000000PA.tmp", m.annotations.sha256 + ".jsonl",
                                    m.images.sha256 + ".jsonl", "notes.txt"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

// A copy is checked against the digest in its name on each read, so damage costs one warning and a
// read of the project's file, not a failed open.
TEST(CorpusCopies, DamagedCopyIsLoggedAndReplaced) {
  TempDir dir;
  const fs::path copies = dir / "copies";
  const auto sample = sample_corpus(2, 1);
  ASSERT_TRUE(write_materialized(dir / "ds", sample.images, sample.annotations));
  ASSERT_TRUE(read_materialized_cached(dir / "ds", copies));
  const GenerationManifest m = current_manifest(dir / "ds");
  const fs::path copy = copies / (m.images.sha256 + ".jsonl");
  write_bytes(copy, "damaged");

  // Starts after the set-up, so that only the read under test is counted. The annotations copy is
  // intact, hence a single warning below.
  log::ScopedCapture capture;
  auto corpus = read_materialized_cached(dir / "ds", copies);
  ASSERT_TRUE(corpus && corpus->has_value());
  EXPECT_EQ((*corpus)->images, sample.images);
  const auto warnings = capture.sink().find("local corpus copy is damaged; reading the project's own copy");
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0].target, "kestrova_project_store::workspace");
  EXPECT_EQ(warnings[0].fields, (log::Fields{{"path", copy.string()}}));
  // The copy was rewritten under the same name, so the next read can use it again.
  EXPECT_EQ(sha256(read_bytes(copy)), m.images.sha256);
}

// Copies are mapped, not read: an empty one maps to nothing, and one that is a link or a folder
// is not followed but read from the project and put back as a file (or left, when it cannot be).
TEST(CorpusCopies, EmptyCopiesAndCopiesThatAreNotFiles) {
  TempDir dir;
  const fs::path copies = dir / "copies";
  // No annotations makes the annotations file, and so its copy, zero bytes long. That is the empty
  // case, since mmap refuses a length of zero.
  const auto sample = sample_corpus(3, 0);
  ASSERT_TRUE(write_materialized(dir / "ds", sample.images, sample.annotations));
  ASSERT_TRUE(read_materialized_cached(dir / "ds", copies));
  const GenerationManifest m = current_manifest(dir / "ds");
  const fs::path images_copy = copies / (m.images.sha256 + ".jsonl");
  const fs::path empty_copy = copies / (m.annotations.sha256 + ".jsonl");
  ASSERT_EQ(fs::file_size(empty_copy), 0U);

  // The link's target holds the right bytes, so a digest check alone would accept it. Only a look
  // at the kind of file can turn it down.
  write_bytes(dir / "elsewhere.jsonl", read_bytes(images_copy));
  fs::remove(images_copy);
  fs::create_symlink(dir / "elsewhere.jsonl", images_copy);
  auto linked = read_materialized_cached(dir / "ds", copies);
  ASSERT_TRUE(linked && linked->has_value()) << linked.error().to_string();
  EXPECT_EQ((*linked)->images, sample.images);
  EXPECT_TRUE((*linked)->annotations.empty());
  // symlink_status does not follow links; a plain is_regular_file on the path would also pass if
  // the link were still there.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(images_copy)));

  // A folder under the copy's name can be neither read as a copy nor replaced by a file. The read
  // still succeeds from the project, with one warning, as the images copy was put right above.
  fs::remove(empty_copy);
  fs::create_directory(empty_copy);
  log::ScopedCapture capture;
  auto folder = read_materialized_cached(dir / "ds", copies);
  ASSERT_TRUE(folder && folder->has_value()) << folder.error().to_string();
  EXPECT_EQ((*folder)->images, sample.images);
  EXPECT_EQ(capture.sink().find(std::string(kCopyStoreFailedWarning)).size(), 1U);
}

// Copies are keyed by digest alone, so two files with equal bytes need one copy. A digest in upper
// case gets no cache path at all.
TEST(CorpusCopies, EqualFilesShareOneCopyAndUpperCaseDigestsAreNeverCopied) {
  TempDir dir;
  const fs::path copies = dir / "copies";
  ASSERT_TRUE(write_materialized(dir / "ds", {}, {}));
  ASSERT_TRUE(read_materialized_cached(dir / "ds", copies));
  EXPECT_EQ(list_names(copies), std::vector<std::string>{std::string(kEmptyFileDigest) + ".jsonl"});

  TempDir upper;
  ASSERT_TRUE(write_materialized(upper / "ds", {}, {}));
  GenerationManifest m = current_manifest(upper / "ds");
  // The cast to unsigned char is needed because toupper is undefined for negative char values. The
  // annotations' digest stays in lower case.
  for (char& ch : m.images.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(cache_path(copies, m.images), std::nullopt);
  // Puts the altered manifest in place of the committed one. The files themselves are unchanged,
  // so the mismatch below comes from the letters' case alone.
  ASSERT_TRUE(atomic::write_atomic_json(manifest_path(upper / "ds"), m));
  auto corpus = read_materialized_cached(upper / "ds", upper / "copies");
  ASSERT_FALSE(corpus);
  EXPECT_TRUE(corpus.error().is<ProjectStoreError::ChecksumMismatch>());
  // The annotations' digest is still good, yet a read that fails leaves no copy of either file.
  EXPECT_FALSE(fs::exists(upper / "copies"));
}

// The copies only save time: when they cannot be stored, the corpus is still returned and the
// failure goes to the log.
TEST(CorpusCopies, FailedStoreIsLoggedAndTheReadSucceeds) {
  TempDir dir;
  write_bytes(dir / "copies", "a file where the folder should be");
  ASSERT_TRUE(write_materialized(dir / "ds", {}, {}));
  log::ScopedCapture capture;
  auto corpus = read_materialized_cached(dir / "ds", dir / "copies");
  ASSERT_TRUE(corpus && corpus->has_value()) << corpus.error().to_string();
  const auto warnings = capture.sink().find("could not keep a local copy of the project corpus");
  // One for each file. They share a digest, but the first store left no copy for the second to
  // find.
  ASSERT_EQ(warnings.size(), 2U);
  EXPECT_THAT(warnings[0].fields.at(0).second.get<std::string>(), StartsWith("failed to create parent directory "));
}

// The older layout has no manifest and so no digest to name or check a copy by. Its files are
// written by hand here, as write_materialized would commit a manifest with them.
TEST(CorpusCopies, WithoutAManifestTheOlderLayoutIsNeverCopied) {
  TempDir dir;
  const auto sample = sample_corpus(1, 1);
  const fs::path materialized = workspace_folder(dir / "ds") / "materialized";
  write_bytes(materialized / "images.jsonl", platform::json::to_compact(sample.images[0]) + "\n");
  write_bytes(materialized / "annotations.jsonl", "");
  auto corpus = read_materialized_cached(dir / "ds", dir / "copies");
  ASSERT_TRUE(corpus && corpus->has_value());
  EXPECT_EQ((*corpus)->images, sample.images);
  EXPECT_FALSE(fs::exists(dir / "copies"));
}

// Each project needs a folder of its own: a read clears out copies its manifest does not name, so
// two projects in one folder would keep removing each other's.
TEST(CorpusCacheFolder, IsNamedByTheProjectId) {
  const auto id = domain::ProjectId::generate();
  EXPECT_EQ(corpus_cache_folder("/app", id), fs::path("/app/corpus-cache") / id.to_string());
}

}  // namespace
}  // namespace kestrova::project_store::workspace
