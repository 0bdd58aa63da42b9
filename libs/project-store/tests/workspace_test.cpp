/*
 * Exercises how a dataset's workspace is stored: committing image and annotation records as a new
 * generation, reading them back, and pruning old generations. A commit writes two JSONL files into
 * a folder of its own and replaces the manifest last, and the manifest decides which generation a
 * read returns. The tests work on real temporary folders and compare against the system's hash
 * tool, text built in one pass, or exact error messages. Some of them act in the middle of a
 * commit through the fault observer, which has to be set and armed before the commit and cleared
 * after it.
 */
#include "kestrova/project_store/workspace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrova/platform/fault_injection.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/sha256.hpp"
#include "kestrova/project_store/atomic.hpp"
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
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Expected for both files of a generation without records, and put into the hand-made manifests of
// the pruning tests, whose files have no bytes either.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// What the system's own tool says the file hashes to.
std::string sha256sum_of(const fs::path& file) {
  const std::string command = "sha256sum '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char digest[65] = {};
  // The tool prints the 64 hex digits before the file name, so the first 64 bytes are the digest.
  // If the command fails, fewer bytes arrive and the caller's comparison fails.
  const std::size_t n = std::fread(digest, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(digest, n);
}

// A missing or unreadable manifest is recorded as a failure and gives a default one, so the
// caller's later comparisons run on empty fields rather than on an empty optional.
GenerationManifest manifest_of(const fs::path& root) {
  auto manifest = read_generation_manifest(root);
  EXPECT_TRUE(manifest && manifest->has_value());
  return manifest && *manifest ? **manifest : GenerationManifest{};
}

TEST(WorkspaceRead, NoManifestAndNoOlderLayoutIsNone) {
  TempDir dir;
  // The result has two layers: the outer one tells whether looking for the manifest worked, the
  // inner one whether there is a manifest. Absence is therefore a success that holds nothing.
  auto manifest = read_generation_manifest(dir.path());
  ASSERT_TRUE(manifest);
  EXPECT_FALSE(manifest->has_value());
  auto corpus = read_materialized(dir.path());
  ASSERT_TRUE(corpus);
  EXPECT_FALSE(corpus->has_value());
}

TEST(WorkspaceRead, FailureToLookAtTheManifestIsAnError) {
  TempDir dir;
  fs::create_directories(workspace_folder(dir.path()));
  fs::create_symlink(kManifestFileName, manifest_path(dir.path()));  // a loop: the manifest cannot be looked at
  auto manifest = read_generation_manifest(dir.path());
  ASSERT_FALSE(manifest);
  // Error 40 is ELOOP on Linux. If this failure passed for a missing manifest, an existing
  // workspace would read as none at all.
  EXPECT_EQ(manifest.error().to_string(), "failed to read " + manifest_path(dir.path()).string() +
                                              ": Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(read_materialized(dir.path()));
  EXPECT_FALSE(read_materialized_cached(dir.path(), dir / "copies"));
}

TEST(WorkspaceRead, OlderLayoutIsReadWithoutDigests) {
  TempDir dir;
  const auto sample = sample_corpus(2, 1);
  const fs::path materialized = workspace_folder(dir.path()) / "materialized";
  // A carriage return, an empty line, a line of spaces and a missing final line feed are all
  // present, yet exactly two records must come out.
  write_bytes(materialized / "images.jsonl",
              platform::json::to_compact(sample.images[0]) + "\r\n\n  \n" + platform::json::to_compact(sample.images[1]));
  // With the images file there and the annotations file absent, the read has to fail; half of the
  // older layout does not count as a corpus without annotations.
  auto missing_annotations = read_materialized(dir.path());
  ASSERT_FALSE(missing_annotations);
  EXPECT_THAT(missing_annotations.error().to_string(),
              StartsWith("failed to read " + (materialized / "annotations.jsonl").string() + ": "));

  write_bytes(materialized / "annotations.jsonl", platform::json::to_compact(sample.annotations[1]) + "\n");
  auto corpus = read_materialized(dir.path());
  ASSERT_TRUE(corpus && corpus->has_value()) << corpus.error().to_string();
  EXPECT_EQ((*corpus)->images, sample.images);
  EXPECT_EQ((*corpus)->annotations, std::vector{sample.annotations[1]});
}

TEST(WriteMaterialized, ManifestNamesVerifiedFilesMatchingSha256sum) {
  TempDir dir;
  const auto sample = sample_corpus(3, 2);
  auto id = write_materialized(dir.path(), sample.images, sample.annotations);
  ASSERT_TRUE(id) << id.error().to_string();
  const GenerationManifest m = manifest_of(dir.path());
  EXPECT_EQ(m.schema_version, 1U);
  EXPECT_EQ(m.generation_id, *id);
  // The paths in the manifest are relative to the workspace folder, so the files are found below
  // by joining them to it.
  EXPECT_EQ(m.images.path, "generations/" + *id + "/images.jsonl");
  EXPECT_EQ(m.annotations.path, "generations/" + *id + "/annotations.jsonl");
  EXPECT_EQ(m.images.record_count, 3U);
  // Three images with two annotations each make six records.
  EXPECT_EQ(m.annotations.record_count, 6U);
  const fs::path ws = workspace_folder(dir.path());
  // The digests come from a separate program reading the files on disk, so an error shared by the
  // write and its own check would still show.
  EXPECT_EQ(m.images.sha256, sha256sum_of(ws / m.images.path));
  EXPECT_EQ(m.annotations.sha256, sha256sum_of(ws / m.annotations.path));
  EXPECT_TRUE(platform::time::parse_rfc3339(m.created_at));

  const std::string images_text = read_bytes(ws / m.images.path);
  EXPECT_EQ(images_text, platform::json::to_compact(sample.images[0]) + "\n" +
                             platform::json::to_compact(sample.images[1]) + "\n" +
                             platform::json::to_compact(sample.images[2]) + "\n");
  const std::string manifest_text = read_bytes(manifest_path(dir.path()));
  // Key order, spacing and indentation are fixed by this check too, not only the values.
  EXPECT_THAT(manifest_text, StartsWith("{\n  \"schemaVersion\": 1,\n  \"generationId\": \"" + *id + "\",\n"));
  EXPECT_THAT(manifest_text, HasSubstr("\"images\": {\n    \"path\": \"generations/"));

  auto corpus = read_materialized(dir.path());
  ASSERT_TRUE(corpus && corpus->has_value());
  EXPECT_EQ((*corpus)->images, sample.images);
  EXPECT_EQ((*corpus)->annotations, sample.annotations);
}

TEST(WriteMaterialized, EmptyListsGiveEmptyFilesWithTheEmptyDigest) {
  TempDir dir;
  ASSERT_TRUE(write_materialized(dir.path(), {}, {}));
  const GenerationManifest m = manifest_of(dir.path());
  // An empty list still gives a file, of zero bytes, and the read below returns a corpus with no
  // records rather than no corpus.
  for (const GenerationFile* f : {&m.images, &m.annotations}) {
    EXPECT_EQ(f->record_count, 0U);
    EXPECT_EQ(f->sha256, kEmptyDigest);
    EXPECT_EQ(fs::file_size(workspace_folder(dir.path()) / f->path), 0U);
  }
  auto corpus = read_materialized(dir.path());
  ASSERT_TRUE(corpus && corpus->has_value());
  EXPECT_TRUE((*corpus)->images.empty());
  EXPECT_TRUE((*corpus)->annotations.empty());
}

TEST(WriteMaterialized, ManifestWriteFailureLeavesTheNewFolderAndTheOldManifest) {
  TempDir dir;
  // A folder stands where the manifest should go, and a file cannot be renamed onto a folder. The
  // commit therefore fails at its last step, when both generation files are already in place.
  fs::create_directories(manifest_path(dir.path()));
  auto id = write_materialized(dir.path(), sample_corpus(1, 1).images, {});
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().is<ProjectStoreError::Atomic>()) << id.error().to_string();
  const fs::path generations = workspace_folder(dir.path()) / "generations";
  const auto folders = list_names(generations);
  ASSERT_EQ(folders.size(), 1U);
  EXPECT_EQ(list_names(generations / folders[0]), (std::vector<std::string>{"annotations.jsonl", "images.jsonl"}));
}

TEST(WriteMaterializedOver, ReplacesTheManifestOnlyWhileItStillNamesTheBase) {
  TempDir dir;
  const auto sample = sample_corpus(2, 1);
  // No manifest yet: a commit based on none writes.
  auto first = write_materialized_over(dir.path(), sample.images, sample.annotations, std::nullopt);
  // An error means that the write failed, while an empty optional means that the manifest no
  // longer named the base. The second is an ordinary outcome, so both layers are tested before the
  // id is read.
  ASSERT_TRUE(first && *first) << (first ? "superseded" : first.error().to_string());
  EXPECT_EQ(manifest_of(dir.path()).generation_id, **first);

  // Based on the current generation: writes the next one.
  auto second = write_materialized_over(dir.path(), sample.images, {}, **first);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(manifest_of(dir.path()).generation_id, **second);

  // Based on a generation that is no longer current (or on none while one exists): the manifest
  // is left alone.
  for (const std::optional<std::string>& stale : {std::optional<std::string>(**first), std::optional<std::string>()}) {
    auto refused = write_materialized_over(dir.path(), {}, {}, stale);
    ASSERT_TRUE(refused) << refused.error().to_string();
    EXPECT_FALSE(*refused);
    EXPECT_EQ(manifest_of(dir.path()).generation_id, **second);
  }
  for (const auto& name : list_names(workspace_folder(dir.path())))
    EXPECT_FALSE(name.ends_with(".tmp")) << "a left-alone manifest leaves no temporary file: " << name;
}

TEST(WriteMaterializedOver, RunsWriteTheSameFilesAsWholeLists) {
  TempDir dir;
  const auto sample = sample_corpus(3, 2);
  auto whole = write_materialized(dir.path(), sample.images, sample.annotations);
  ASSERT_TRUE(whole);
  const GenerationManifest first = manifest_of(dir.path());

  // Split anywhere, with empty runs between: the bytes, and so the digests, do not change.
  const std::span<const domain::ImageRecord> images(sample.images);
  const std::span<const domain::Annotation> annotations(sample.annotations);
  // The three images are split 1, 0, 2 and the six annotations 0, 3, 0, 3.
  const CorpusRuns runs{{images.subspan(0, 1), {}, images.subspan(1)},
                        {{}, annotations.subspan(0, 3), annotations.subspan(3, 0), annotations.subspan(3)}};
  // The base is the generation just written; with another one the commit would be refused and
  // there would be no second manifest to compare.
  auto split = write_materialized_over(dir.path(), runs, *whole);
  ASSERT_TRUE(split && *split) << (split ? "superseded" : split.error().to_string());
  const GenerationManifest second = manifest_of(dir.path());
  EXPECT_EQ(second.images.sha256, first.images.sha256);
  EXPECT_EQ(second.annotations.sha256, first.annotations.sha256);
  EXPECT_EQ(second.images.record_count, 3u);
  EXPECT_EQ(second.annotations.record_count, sample.annotations.size());
  auto back = read_materialized(dir.path());
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->images, sample.images);
  EXPECT_EQ((*back)->annotations, sample.annotations);
}

// Lines are made in parts on several threads from 16,384 records on: either side of that, and
// across runs that split the parts, the text is the one a single pass makes.
TEST(PrepareGeneration, ALargeCorpusIsTheTextOfOnePass) {
  for (const std::size_t images : {std::size_t{16383}, std::size_t{16384}, std::size_t{20001}}) {
    const auto sample = sample_corpus(images, 1);
    std::string images_text, annotations_text;
    for (const auto& r : sample.images) images_text += platform::json::to_compact(r) + "\n";
    for (const auto& a : sample.annotations) annotations_text += platform::json::to_compact(a) + "\n";
    const std::span<const domain::ImageRecord> all_images(sample.images);
    const std::span<const domain::Annotation> all_annotations(sample.annotations);
    // With 16,383 images the runs hold 4,097, 0 and 12,286 records. The annotations split
    // elsewhere, after the fifth, so the two lists do not share their boundaries.
    const CorpusRuns runs{{all_images.subspan(0, 4097), {}, all_images.subspan(4097)},
                          {all_annotations.subspan(0, 5), all_annotations.subspan(5)}};
    for (const PreparedGeneration& g : {prepare_generation(sample.images, sample.annotations), prepare_generation(runs)}) {
      EXPECT_TRUE(g.images_text.joined() == images_text) << images;
      EXPECT_TRUE(g.annotations_text.joined() == annotations_text) << images;
      // The size has to be that of the whole text, without the caller joining it first.
      EXPECT_EQ(g.annotations_text.size(), annotations_text.size()) << images;
      EXPECT_EQ(g.image_count, images);
      EXPECT_EQ(g.annotation_count, sample.annotations.size());
      // The digest must be the one of the complete text, since the manifest later records it for
      // the file as a whole.
      EXPECT_EQ(g.images_sha256, platform::Sha256::hex(images_text));
      EXPECT_EQ(g.annotations_sha256, platform::Sha256::hex(annotations_text));
    }
  }
}

TEST(WritePreparedOver, WritesTheTextItWasGivenAndHonoursTheBase) {
  TempDir dir;
  const auto sample = sample_corpus(3, 2);
  auto base = write_materialized(dir.path(), sample.images, {});
  ASSERT_TRUE(base);
  const PreparedGeneration text = prepare_generation(sample.images, sample.annotations);
  // This id is not the current generation's, so the write is refused and the manifest keeps naming
  // the base.
  auto stale = write_prepared_over(dir.path(), text, std::string("01J0000000000000000000000A"));
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);
  EXPECT_EQ(manifest_of(dir.path()).generation_id, *base);
  // The same prepared text goes in again: a refused attempt does not use it up, so only the base
  // has to be right this time.
  auto written = write_prepared_over(dir.path(), text, *base);
  ASSERT_TRUE(written && *written);
  // Its id is known before anything is written, and each preparation has its own.
  EXPECT_EQ(**written, text.generation_id);
  EXPECT_NE(prepare_generation(sample.images, sample.annotations).generation_id, text.generation_id);
  const GenerationManifest m = manifest_of(dir.path());
  EXPECT_EQ(m.generation_id, **written);
  EXPECT_EQ(m.annotations.sha256, text.annotations_sha256);
  EXPECT_EQ(read_bytes(workspace_folder(dir.path()) / m.annotations.path), text.annotations_text.joined());
  auto back = read_materialized(dir.path());
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->annotations, sample.annotations);
}

TEST(WriteMaterializedOver, ACommitLandingJustBeforeTheRenameWins) {
  TempDir dir;
  const auto sample = sample_corpus(1, 0);
  auto base = write_materialized(dir.path(), sample.images, {});
  ASSERT_TRUE(base);
  std::optional<std::string> other;
  // The other device's commit happens once this commit's manifest is complete on disk.
  platform::fault::testing::observe([&] {
    // Once the other commit has landed, the remaining steps of this one run undisturbed.
    if (other) return;
    // The temporary manifest carries a name starting with `.manifest.json.`, and a size above zero
    // shows that its text has been written. At that moment the real manifest still names the base,
    // so only a check made after this point can notice the other commit.
    for (const auto& name : list_names(workspace_folder(dir.path())))
      if (name.starts_with(".manifest.json.") && fs::file_size(workspace_folder(dir.path()) / name) > 0) {
        other = *write_materialized(dir.path(), sample.images, {});
        return;
      }
  });
  platform::fault::testing::arm(platform::fault::testing::Action::Count);
  auto mine = write_materialized_over(dir.path(), sample.images, sample.annotations, *base);
  // The observer is taken down before the asserts, because a failing ASSERT leaves the test at
  // once. The lambda refers to local variables that would then be gone while later tests still
  // called it.
  platform::fault::testing::disarm();
  platform::fault::testing::observe({});
  ASSERT_TRUE(other);
  ASSERT_TRUE(mine) << mine.error().to_string();
  // Losing the race is reported as superseded, not as an error, and the manifest keeps the other
  // commit's id.
  EXPECT_FALSE(*mine);
  EXPECT_EQ(manifest_of(dir.path()).generation_id, *other);
}

// The manifest of a sample corpus written into `root`.
GenerationManifest written_sample(const fs::path& root, std::size_t images, std::size_t per_image) {
  const auto sample = sample_corpus(images, per_image);
  EXPECT_TRUE(write_materialized(root, sample.images, sample.annotations));
  return manifest_of(root);
}

// A step of a second commit on `root` changes its new generation's folder once, as soon as
// `ready` finds the folder in the state it waits for; the commit's result.
std::expected<std::string, ProjectStoreError> commit_disturbed(
    const fs::path& root, const std::function<bool(const fs::path&)>& ready,
    const std::function<void(const fs::path&)>& disturb) {
  namespace fault = platform::fault::testing;
  // The id of the current generation is noted first, so the scan below can tell its folder from
  // the new one.
  const std::string before = manifest_of(root).generation_id;
  const fs::path generations = workspace_folder(root) / kGenerationsFolderName;
  bool done = false;
  fault::observe([&] {
    // With an error code, a folder that cannot be opened gives an empty iteration instead of an
    // exception thrown through the middle of the commit.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(generations, ec)) {
      // `done` is checked for each entry and lasts across calls of the observer, so the
      // disturbance happens at most once in a commit.
      if (done || entry.path().filename() == before || !ready(entry.path())) continue;
      disturb(entry.path());
      done = true;
    }
  });
  fault::arm(fault::Action::Count);
  const auto sample = sample_corpus(3, 2);
  auto written = write_materialized(root, sample.images, sample.annotations);
  // The observer refers to this function's locals and parameters, so it must be cleared before the
  // return.
  fault::disarm();
  fault::observe({});
  // A commit that ran undisturbed would say nothing about the case under test, so this is a
  // failure whatever the commit returned.
  EXPECT_TRUE(done) << "the folder never reached the state waited for";
  return written;
}

// The check before the manifest names a generation digests what is on disk: a file changed in
// place after its write is a checksum mismatch and the manifest stays as it was.
TEST(WriteMaterialized, AFileChangedBetweenItsWriteAndTheCheckKeepsTheManifest) {
  TempDir dir;
  const GenerationManifest first = written_sample(dir.path(), 2, 1);
  // The images file shows up under its final name only once it has been put in place, so waiting
  // for that name puts the change after the write and before the check.
  auto written = commit_disturbed(
      dir.path(), [](const fs::path& folder) { return fs::exists(folder / kImagesFileName); },
      [](const fs::path& folder) {
        // Opening for both reading and writing keeps the contents. Only the third byte is replaced
        // and the length stays the same, so comparing sizes would not reveal the change.
        std::fstream file(folder / kImagesFileName, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(2);
        file.put('#');
      });
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is<ProjectStoreError::ChecksumMismatch>()) << written.error().to_string();
  EXPECT_EQ(manifest_of(dir.path()).generation_id, first.generation_id);
}

// A generation file that cannot be put in place leaves nothing of its generation, neither the
// other file nor a temporary one, which no prune would ever take.
TEST(WriteMaterialized, AFailedRenameLeavesNoPartOfItsGeneration) {
  TempDir dir;
  const GenerationManifest first = written_sample(dir.path(), 2, 1);
  // The temporary annotations file shows that its rename is still to come. The disturbance then
  // creates a folder with a file in it under the final name, and the rename onto that folder
  // fails.
  auto written = commit_disturbed(
      dir.path(),
      [](const fs::path& folder) {
        for (const auto& entry : fs::directory_iterator(folder))
          if (entry.path().filename().string().starts_with(".annotations.jsonl.")) return true;
        return false;
      },
      [](const fs::path& folder) { write_bytes(folder / kAnnotationsFileName / "in-the-way", "x"); });
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is<ProjectStoreError::Atomic>()) << written.error().to_string();
  // Only the first generation is left: the failed one's folder is gone with the images file
  // already placed in it, and so is the obstacle.
  EXPECT_EQ(list_names(workspace_folder(dir.path()) / kGenerationsFolderName),
            (std::vector<std::string>{first.generation_id}));
  EXPECT_EQ(manifest_of(dir.path()).generation_id, first.generation_id);
}

TEST(ReadGeneration, FlippedByteIsAChecksumMismatchWithBothDigests) {
  TempDir dir;
  const GenerationManifest m = written_sample(dir.path(), 2, 1);
  const fs::path file = workspace_folder(dir.path()) / m.images.path;
  std::string bytes = read_bytes(file);
  // Flipping the lowest bit always changes the byte and keeps the length, so the digest is certain
  // to differ.
  bytes[10] ^= 0x01;
  write_bytes(file, bytes);
  const std::string actual = sha256sum_of(file);
  for (int attempt = 0; attempt < 2; ++attempt) {  // nothing is repaired: every read fails alike
    auto corpus = read_materialized(dir.path());
    ASSERT_FALSE(corpus);
    EXPECT_EQ(corpus.error().to_string(),
              "checksum mismatch for " + file.string() + ": expected " + m.images.sha256 + ", got " + actual);
  }
}

// A large generation is digested while it is parsed; a damaged byte that also breaks a line is
// still reported as the digest's failure, the images' before the annotations'.
TEST(ReadGeneration, ALargeDamagedGenerationIsAChecksumMismatchNotAParseError) {
  TempDir dir;
  const GenerationManifest m = written_sample(dir.path(), 6000, 2);
  const fs::path images = workspace_folder(dir.path()) / m.images.path;
  const fs::path annotations = workspace_folder(dir.path()) / m.annotations.path;
  // The two files must reach 2 MiB, or 2,097,152 bytes, together; a smaller sample would not be
  // the large generation this test is about.
  ASSERT_GE(fs::file_size(images) + fs::file_size(annotations), std::size_t{2} << 20);
  const auto damage = [](const fs::path& file) {
    std::string bytes = read_bytes(file);
    // JSON allows no raw control character of this value anywhere in its text, so the line stops
    // parsing as well as the digest failing.
    bytes[bytes.size() / 2] = '\x01';
    write_bytes(file, bytes);
  };
  // The annotations are damaged first, while the images are still whole, so the first read has to
  // name the annotations. After the second damage both files are bad and the images are reported.
  damage(annotations);
  auto one = read_materialized(dir.path());
  ASSERT_FALSE(one);
  EXPECT_THAT(one.error().to_string(), StartsWith("checksum mismatch for " + annotations.string()));
  damage(images);
  auto both = read_materialized(dir.path());
  ASSERT_FALSE(both);
  EXPECT_THAT(both.error().to_string(), StartsWith("checksum mismatch for " + images.string()));
}

// Read in parts, with the texts let go before the parts are joined: every reader gives back the
// corpus as written, in order.
// Past 4 MiB, so that the write's own check reads the file back in more than one piece.
TEST(ReadGeneration, ALargeGenerationReadsBackWholeThroughEveryReader) {
  TempDir dir;
  // 28,000 annotations are meant to carry the file past 4 MiB, which the assertion below confirms.
  const auto sample = sample_corpus(14000, 2);
  ASSERT_TRUE(write_materialized(dir.path(), sample.images, sample.annotations));
  const GenerationManifest m = manifest_of(dir.path());
  ASSERT_GT(fs::file_size(workspace_folder(dir.path()) / m.annotations.path), std::size_t{4} << 20);
  for (int attempt = 0; attempt < 2; ++attempt) {  // the cached reader's second read comes from its copies
    for (auto corpus : {read_materialized(dir.path()), read_materialized_cached(dir.path(), dir / "copies")}) {
      ASSERT_TRUE(corpus && *corpus);
      EXPECT_EQ((*corpus)->images, sample.images);
      EXPECT_EQ((*corpus)->annotations, sample.annotations);
    }
  }
}

TEST(ReadGeneration, UnsupportedSchemaIsRefusedButTheManifestStillReads) {
  TempDir dir;
  ASSERT_TRUE(write_materialized(dir.path(), {}, {}));
  GenerationManifest m = manifest_of(dir.path());
  // The version is judged when the corpus is read, not when the manifest is, so a caller can still
  // see which version it has met.
  m.schema_version = 2;
  ASSERT_TRUE(atomic::write_atomic_json(manifest_path(dir.path()), m));
  EXPECT_EQ(manifest_of(dir.path()).schema_version, 2U);
  for (auto corpus : {read_materialized(dir.path()), read_materialized_cached(dir.path(), dir / "copies")}) {
    ASSERT_FALSE(corpus);
    EXPECT_EQ(corpus.error().to_string(), "unsupported workspace generation schema version 2 (expected 1)");
  }
  // The refusal comes before the cached reader creates its folder, so a generation it cannot read
  // leaves no copies behind.
  EXPECT_FALSE(fs::exists(dir / "copies"));
}

TEST(ReadGenerationManifest, MalformedManifestsAreParseErrors) {
  // In order: `annotations` is missing, `generationId` is given twice, a record count is negative,
  // and the schema version is 2^32, one more than an unsigned 32-bit number can hold.
  const char* texts[] = {
      R"({"schemaVersion": 1, "generationId": "g", "createdAt": "t", "images": {"path": "a", "sha256": "b", "recordCount": 0}})",
      R"({"schemaVersion": 1, "generationId": "g", "generationId": "h", "createdAt": "t",
          "images": {"path": "a", "sha256": "b", "recordCount": 0}, "annotations": {"path": "a", "sha256": "b", "recordCount": 0}})",
      R"({"schemaVersion": 1, "generationId": "g", "createdAt": "t", "images": {"path": "a", "sha256": "b", "recordCount": -1},
          "annotations": {"path": "a", "sha256": "b", "recordCount": 0}})",
      R"({"schemaVersion": 4294967296, "generationId": "g", "createdAt": "t", "images": {"path": "a", "sha256": "b", "recordCount": 1},
          "annotations": {"path": "a", "sha256": "b", "recordCount": 0}})",
  };
  for (const char* text : texts) {
    TempDir dir;
    write_bytes(manifest_path(dir.path()), text);
    auto manifest = read_generation_manifest(dir.path());
    ASSERT_FALSE(manifest) << text;
    EXPECT_TRUE(manifest.error().is<ProjectStoreError::ParseJson>()) << manifest.error().to_string();
  }
}

TEST(ReadFileVerified, PathsArePartByPartAndNeverLeaveTheWorkspace) {
  TempDir dir;
  const fs::path ws = dir / "ds/.kestrova/workspace";
  write_bytes(ws / "generations/g/images.jsonl", "abc");
  write_bytes(dir / "ds/.kestrova/secret.jsonl", "abc");  // same content: a read of it would pass the digest
  const std::string digest = sha256("abc");

  // Empty parts are dropped, so a leading slash does not make the path absolute. A `..` part is
  // refused wherever it stands, even in `generations/g/..`, which would not leave the workspace.
  const struct {
    const char* path;
    bool ok;
  } cases[] = {
      {"generations/g/images.jsonl", true},
      {"/generations//g/images.jsonl", true},
      {"generations/g/../../secret.jsonl", false},
      {"../secret.jsonl", false},
      {"generations/g/..", false},
  };
  for (const auto& c : cases) {
    auto bytes = read_file_verified(ws, GenerationFile{c.path, digest, 1});
    if (c.ok) {
      ASSERT_TRUE(bytes) << c.path << ": " << bytes.error().to_string();
      EXPECT_EQ(*bytes, "abc");
      continue;
    }
    ASSERT_FALSE(bytes) << c.path;
    const auto* read = bytes.error().get_if<ProjectStoreError::Read>();
    ASSERT_NE(read, nullptr) << bytes.error().to_string();
    EXPECT_EQ(read->path, ws / c.path);
    // EINVAL shows that the path itself was refused. Looking up the first `..` case would have
    // given a missing-file error instead, as no such file exists inside the workspace.
    EXPECT_EQ(read->source, IoError::from_errno(EINVAL));
  }
  // An upper-case digest never matches the computed one.
  std::string upper = digest;
  // `std::toupper` is undefined for negative values other than EOF, hence the cast to unsigned
  // char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto mismatch = read_file_verified(ws, GenerationFile{"generations/g/images.jsonl", upper, 1});
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().is<ProjectStoreError::ChecksumMismatch>());
}

TEST(ReadJsonlBytes, LineRulesAndWholeFileFailures) {
  const auto sample = sample_corpus(2, 0);
  const std::string a = platform::json::to_compact(sample.images[0]);
  const std::string b = platform::json::to_compact(sample.images[1]);
  const fs::path path = "/ws/generations/g/images.jsonl";
  // Between them the three texts hold blank lines, lines of spaces or a tab, carriage returns,
  // padding around a record and a last line without a line feed. Each must give the same two
  // records.
  for (const std::string& text : {a + "\n" + b + "\n", "\n" + a + "\r\n   \n\t\n" + b, "  " + a + "  \n" + b + "\r\n"}) {
    auto records = read_jsonl_bytes<domain::ImageRecord>(path, text);
    ASSERT_TRUE(records) << records.error().to_string();
    EXPECT_EQ(*records, sample.images);
  }

  // The good first record is not returned when a later line is bad: the file is read whole or not
  // at all.
  auto bad_line = read_jsonl_bytes<domain::ImageRecord>(path, a + "\n\n" + b + " x\n");
  ASSERT_FALSE(bad_line);
  const std::string message = bad_line.error().to_string();
  EXPECT_THAT(message, StartsWith("failed to parse JSON in /ws/generations/g/images.jsonl: trailing characters"));
  EXPECT_THAT(message, HasSubstr(" at line 1 column "));  // counted within the one line

  // The bytes e2 82 begin a three-byte sequence that the quote cuts short. The index counts from
  // the start of the file: the first line, its line feed and the seven characters before the bad
  // bytes make `a.size() + 8`.
  auto not_utf8 = read_jsonl_bytes<domain::ImageRecord>(path, a + "\n{\"x\": \"\xe2\x82\"}\n");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().to_string(),
            "invalid UTF-8 in /ws/generations/g/images.jsonl: invalid utf-8 sequence of 2 bytes from index " +
                std::to_string(a.size() + 8));
}

// Files of several mebibytes are parsed in parts on several threads: the records, their order
// and the first error must be what one pass over the lines gives.
TEST(ReadJsonlBytes, ALargeFileReadsAsOnePassWould) {
  const auto sample = sample_corpus(2, 0);
  const std::string line = platform::json::to_compact(sample.images[0]);
  const std::string other = platform::json::to_compact(sample.images[1]);
  // Dividing 5 MiB by the line's length gives the count: lines of 200 bytes would make 26,214 of
  // them. The line endings come on top.
  const std::size_t n = (std::size_t{5} << 20) / line.size();  // a few parts
  const fs::path path = "/ws/generations/g/images.jsonl";
  const std::string bad_a = line + " x";   // trailing characters
  const std::string bad_b = "{\"id\": 3}";  // another error
  // The expected message is made by reading the bad line alone. That works because positions are
  // counted within a line, so the message does not depend on where the line stands.
  const auto single_error = [&](const std::string& bad) {
    auto one = read_jsonl_bytes<domain::ImageRecord>(path, bad + "\n");
    return one ? std::string("no error") : one.error().to_string();
  };
  struct Case {
    const char* name;
    std::string ending;                       // between the lines
    std::vector<std::pair<std::size_t, std::string>> bad;  // line index, replacement
    bool final_line_feed;
  };
  const Case cases[] = {
      {"line feeds", "\n", {}, true},
      {"carriage returns and blank lines", "\r\n \n", {}, true},
      {"no line feed at the end", "\n", {}, false},
      {"a bad line in the first part", "\n", {{3, bad_a}}, true},
      {"a bad line in the last part", "\n", {{n - 1, bad_b}}, false},
      {"two bad lines in different parts: the earlier one", "\n", {{n / 2, bad_b}, {n - 2, bad_a}}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines(n, line);
    // Every 97th line holds the other image, so parts joined in the wrong order give a list that
    // differs from the expected one.
    for (std::size_t i = 1; i < n; i += 97) lines[i] = other;  // order matters
    // The bad lines go in after the mixing, so they stay in place even at an index that the loop
    // above has set.
    for (const auto& [at, text] : c.bad) lines[at] = text;
    std::string text;
    std::vector<domain::ImageRecord> expected;
    for (std::size_t i = 0; i < n; ++i) {
      text += lines[i];
      // Without a final line feed the whole ending is dropped after the last line, not just its
      // last character.
      if (i + 1 < n || c.final_line_feed) text += c.ending;
      // A bad line is entered here as the first image, which has no effect: the list is compared
      // only in the cases without bad lines.
      expected.push_back(lines[i] == other ? sample.images[1] : sample.images[0]);
    }
    ASSERT_GT(text.size(), std::size_t{4} << 20) << c.name;
    auto records = read_jsonl_bytes<domain::ImageRecord>(path, text);
    if (c.bad.empty()) {
      ASSERT_TRUE(records) << c.name << ": " << records.error().to_string();
      EXPECT_TRUE(*records == expected) << c.name;
      continue;
    }
    ASSERT_FALSE(records) << c.name;
    // The first entry of `bad` is taken as the expected error, so a case with several must list
    // them by rising line index.
    EXPECT_EQ(records.error().to_string(), single_error(c.bad.front().second)) << c.name;
  }
}

// ---- pruning -------------------------------------------------------------------------------

// Generations are named by ULIDs; the cases name each by the id's last two characters.
constexpr std::string_view kIdStem = "01J000000000000000000000";
// Two-character names get the common stem, so the folders sort by those two characters. Longer
// names such as `partial` are used as they are.
std::string folder_name(const std::string& name) { return name.size() == 2 ? std::string(kIdStem) + name : name; }

// The stem is cut off again so that results compare with the short names in the cases; names
// without it pass through unchanged.
std::vector<std::string> generation_names(const fs::path& root) {
  std::vector<std::string> out = list_names(workspace_folder(root) / "generations");
  for (std::string& name : out)
    if (name.starts_with(kIdStem)) name.erase(0, kIdStem.size());
  return out;
}

// A complete generation folder named `name` (only `images.jsonl` when `complete` is false).
void make_generation(const fs::path& root, const std::string& name, bool complete = true) {
  const fs::path folder = workspace_folder(root) / "generations" / folder_name(name);
  // Files without bytes are enough, since these tests tell a complete generation from an
  // incomplete one by which files exist.
  write_bytes(folder / "images.jsonl", "");
  if (complete) write_bytes(folder / "annotations.jsonl", "");
}

void point_manifest_at(const fs::path& root, const std::string& name) {
  const std::string generation = folder_name(name);
  GenerationManifest m;
  m.generation_id = generation;
  m.created_at = "2024-01-01T00:00:00Z";
  m.images = {"generations/" + generation + "/images.jsonl", kEmptyDigest, 0};
  m.annotations = {"generations/" + generation + "/annotations.jsonl", kEmptyDigest, 0};
  // A failing ASSERT leaves only this helper, and the calling test would go on without the
  // manifest it asked for.
  ASSERT_TRUE(atomic::write_atomic_json(manifest_path(root), m));
}

TEST(PruneGenerations, KeepsCurrentAndThreeGreatestCompleteOnes) {
  // The current generation is kept first, then the three greatest of the others. With G0 current,
  // G5, G4 and G3 stay beside it while G1 and G2 go; with G3 current, the three are G6, G5 and G4.
  // The last case asks to keep G9, which does not exist, and changes nothing.
  const struct {
    std::vector<std::string> folders;  // the current one and five others, all complete
    const char* current;
    std::vector<std::string> after;
    std::optional<std::string> also_kept = std::nullopt;
  } cases[] = {
      {{"G1", "G2", "G3", "G4", "G5", "G6"}, "G6", {"G3", "G4", "G5", "G6", "partial", "plain-file"}},
      {{"G0", "G1", "G2", "G3", "G4", "G5"}, "G0", {"G0", "G3", "G4", "G5", "partial", "plain-file"}},
      {{"G1", "G2", "G3", "G4", "G5", "G6"}, "G3", {"G3", "G4", "G5", "G6", "partial", "plain-file"}},
      // A generation asked to be kept stays besides the three newest, and takes no place of theirs.
      {{"G1", "G2", "G3", "G4", "G5", "G6"}, "G6", {"G1", "G3", "G4", "G5", "G6", "partial", "plain-file"}, "G1"},
      {{"G1", "G2", "G3", "G4", "G5", "G6"}, "G6", {"G3", "G4", "G5", "G6", "partial", "plain-file"}, "G9"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& name : c.folders) make_generation(dir.path(), name);
    // The incomplete folder must neither be removed nor take one of the three places; the same
    // goes for the plain file.
    make_generation(dir.path(), "partial", false);  // older than all of them, yet incomplete
    write_bytes(workspace_folder(dir.path()) / "generations/plain-file", "x");
    point_manifest_at(dir.path(), c.current);
    // The name to keep is widened to the full folder name, as the manifest's id is.
    prune_generations(dir.path(), c.also_kept ? std::optional<std::string>(folder_name(*c.also_kept)) : std::nullopt);
    EXPECT_EQ(generation_names(dir.path()), c.after) << c.current;
  }
}

TEST(PruneGenerations, NeverRemovesThroughALink) {
  TempDir dir;
  TempDir outside;
  write_bytes(outside / "images.jsonl", "keep");
  write_bytes(outside / "annotations.jsonl", "keep");
  for (const char* name : {"G1", "G2", "G3", "G4", "G5"}) make_generation(dir.path(), name);
  // The link has the lowest id and points at a folder with both files, so as a real folder it
  // would be among the first to go. G1 is removed instead, and the link and what it points at both
  // stay.
  fs::create_directory_symlink(outside.path(), workspace_folder(dir.path()) / "generations" / folder_name("G0"));
  point_manifest_at(dir.path(), "G5");
  prune_generations(dir.path());
  EXPECT_EQ(generation_names(dir.path()), (std::vector<std::string>{"G0", "G2", "G3", "G4", "G5"}));
  EXPECT_EQ(read_bytes(outside / "images.jsonl"), "keep");

  // A generations folder that is itself a link out of the dataset is left alone.
  TempDir linked;
  TempDir elsewhere;
  for (const char* name : {"G1", "G2", "G3", "G4", "G5"}) make_generation(elsewhere.path(), name);
  fs::create_directories(workspace_folder(linked.path()));
  fs::create_directory_symlink(workspace_folder(elsewhere.path()) / "generations",
                               workspace_folder(linked.path()) / "generations");
  point_manifest_at(linked.path(), "G5");
  prune_generations(linked.path());
  // Pruning through the link would have removed G1, since G5 is current and G2 to G4 fill the
  // three places. A count of five shows that nothing was taken.
  EXPECT_EQ(list_names(workspace_folder(elsewhere.path()) / "generations").size(), 5U);
}

TEST(PruneGenerations, WithoutAReadableManifestNothingIsRemoved) {
  TempDir dir;
  for (const char* name : {"G1", "G2", "G3", "G4", "G5"}) make_generation(dir.path(), name);
  prune_generations(dir.path());
  // The first prune found no manifest, and this one finds text that is not JSON. Either way the
  // current generation is unknown, so removing anything could take the one in use.
  write_bytes(manifest_path(dir.path()), "{");
  prune_generations(dir.path());
  EXPECT_EQ(list_names(workspace_folder(dir.path()) / "generations").size(), 5U);
}

TEST(PruneGenerations, AfterRealCommitsKeepsTheLatestFour) {
  TempDir dir;
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    auto id = write_materialized(dir.path(), {}, {});
    ASSERT_TRUE(id);
    ids.push_back(*id);
    // Pruning runs after every commit, as the folders build up. The fifth commit makes five of
    // them and the first id goes; the sixth pushes out the second.
    prune_generations(dir.path());
  }
  // The choice goes by name, so this also depends on ids made in quick succession sorting in the
  // order of their commits.
  EXPECT_EQ(list_names(workspace_folder(dir.path()) / "generations"),
            (std::vector<std::string>{ids[2], ids[3], ids[4], ids[5]}));
}

}  // namespace
}  // namespace kestrova::project_store::workspace
