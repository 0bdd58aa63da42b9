#pragma once
// Committed workspace generations: each commit writes a new immutable folder of two JSON Lines
// files, reads them back against their SHA-256 digests, and only then names them in the
// manifest. Readers verify every file against the manifest they read. A content-addressed copy
// of the current files in a local folder spares later opens the read from a shared folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/platform/json_record.hpp"
#include "kestrova/project_store/error.hpp"

namespace kestrova::project_store::workspace {

inline constexpr std::string_view kWorkspaceFolderName = "workspace";
inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kGenerationsFolderName = "generations";
inline constexpr std::string_view kMaterializedFolderName = "materialized";
inline constexpr std::string_view kImagesFileName = "images.jsonl";
inline constexpr std::string_view kAnnotationsFileName = "annotations.jsonl";
inline constexpr std::string_view kCorpusCacheFolderName = "corpus-cache";  // in the app-data folder
inline constexpr std::string_view kCopyExtension = ".jsonl";
inline constexpr std::uint32_t kGenerationSchemaVersion = 1;
// A manifest is refused above this size before it is parsed: a real one holds a few hundred
// bytes, and a share's can be of any size.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
// Why a generation file whose length changed while it was read is refused.
inline constexpr std::string_view kChangedWhileReadMessage = "the file changed while it was read";
// Complete generations kept by a prune besides the current one.
inline constexpr std::size_t kSupersededGenerationsKept = 3;

inline constexpr std::string_view kLogTarget = "kestrova_project_store::workspace";
inline constexpr std::string_view kPruneFailedWarning = "could not prune a superseded generation";
inline constexpr std::string_view kCopyRemoveFailedWarning = "could not remove a superseded corpus copy";
inline constexpr std::string_view kCopyDamagedWarning = "local corpus copy is damaged; reading the project's own copy";
inline constexpr std::string_view kCopyStoreFailedWarning = "could not keep a local copy of the project corpus";

// One record file of a generation.
struct GenerationFile {
  std::string path;    // relative to the workspace folder, "/"-separated
  std::string sha256;  // of the file's exact bytes, 64 lower-case hexadecimal digits
  std::uint64_t record_count = 0;
  friend bool operator==(const GenerationFile&, const GenerationFile&) = default;
};

// manifest.json: which generation is current and what its files must hash to.
struct GenerationManifest {
  std::uint32_t schema_version = kGenerationSchemaVersion;  // not checked when read; the corpus readers check it
  std::string generation_id;                                // a ULID text, the generation's folder name
  std::string created_at;                                   // RFC 3339 in UTC
  GenerationFile images;
  GenerationFile annotations;
  friend bool operator==(const GenerationManifest&, const GenerationManifest&) = default;
};

// A project's committed records.
struct Corpus {
  std::vector<domain::ImageRecord> images;
  std::vector<domain::Annotation> annotations;
  friend bool operator==(const Corpus&, const Corpus&) = default;
};

std::filesystem::path workspace_folder(const std::filesystem::path& dataset_root);
std::filesystem::path manifest_path(const std::filesystem::path& dataset_root);
// The corpus-copy folder of one project in the app-data folder.
std::filesystem::path corpus_cache_folder(const std::filesystem::path& app_data_dir, const domain::ProjectId& project);

// None only when manifest.json does not exist (or names something other than a file); a failure
// to look at it is an error, so an unreachable share never reads as a project without a corpus.
std::expected<std::optional<GenerationManifest>, ProjectStoreError> read_generation_manifest(
    const std::filesystem::path& dataset_root);

// Both files read and verified, then parsed.
std::expected<Corpus, ProjectStoreError> read_generation(const std::filesystem::path& dataset_root,
                                                         const GenerationManifest& manifest);

// The current corpus: the manifest's generation, else the older "materialized" layout (without
// digests), else none.
std::expected<std::optional<Corpus>, ProjectStoreError> read_materialized(const std::filesystem::path& dataset_root);

// Told the image records of a generation as soon as they are parsed, before the annotations
// are, so that a caller can start work on them meanwhile. The records move into the corpus
// afterwards; they stay where they are in memory.
using ImagesParsed = std::function<void(std::span<const domain::ImageRecord>)>;

// As read_materialized, but the generation files come from (and are kept in) `copy_folder`
// when their copies match the manifest. `images_parsed`, when given, is called at most once
// (never for the older layout).
std::expected<std::optional<Corpus>, ProjectStoreError> read_materialized_cached(
    const std::filesystem::path& dataset_root, const std::filesystem::path& copy_folder,
    const ImagesParsed& images_parsed = {});

// One image's annotations as a generation lists them, one after another.
struct AnnotationRun {
  domain::ImageId image_id;
  std::vector<domain::Annotation> annotations;
  friend bool operator==(const AnnotationRun&, const AnnotationRun&) = default;
};

// A corpus whose annotations were gathered into runs of one image each as they were parsed, so
// that a reader keeping them by image takes each list as it was made instead of moving every
// annotation out of one list of the whole corpus. One image can have several runs: a file keeps
// an image's annotations together, but nothing makes it.
struct GroupedCorpus {
  std::vector<domain::ImageRecord> images;
  std::vector<std::vector<AnnotationRun>> runs;  // parts in file order, each part's runs in file order
  std::size_t annotation_count = 0;
  friend bool operator==(const GroupedCorpus&, const GroupedCorpus&) = default;
};

// The runs of a list in its order, as one part; the list is emptied on the way.
std::vector<AnnotationRun> group_into_runs(std::vector<domain::Annotation>&& annotations);
GroupedCorpus grouped(Corpus&& corpus);

// As read_generation, read_materialized and read_materialized_cached, with the annotations in runs.
std::expected<GroupedCorpus, ProjectStoreError> read_generation_grouped(const std::filesystem::path& dataset_root,
                                                                        const GenerationManifest& manifest);
std::expected<std::optional<GroupedCorpus>, ProjectStoreError> read_materialized_grouped(
    const std::filesystem::path& dataset_root);
std::expected<std::optional<GroupedCorpus>, ProjectStoreError> read_materialized_cached_grouped(
    const std::filesystem::path& dataset_root, const std::filesystem::path& copy_folder,
    const ImagesParsed& images_parsed = {});

// A generation's records as runs of the caller's own lists, written one run after another: a
// caller that keeps its records grouped (annotations by image, say) writes them without first
// gathering a copy of the whole corpus. The lists must outlive the write.
struct CorpusRuns {
  std::vector<std::span<const domain::ImageRecord>> images;
  std::vector<std::span<const domain::Annotation>> annotations;
};

// Writes a new generation, verifies it from disk and makes it current; returns its id. Older
// generations stay until prune_generations.
std::expected<std::string, ProjectStoreError> write_materialized(const std::filesystem::path& dataset_root,
                                                                 const std::vector<domain::ImageRecord>& images,
                                                                 const std::vector<domain::Annotation>& annotations);

// As write_materialized, for a commit based on the generation `based_on` (none: no manifest).
// Just before the manifest is replaced this writer claims `based_on` in "claims" beside it (a
// file created exclusively: one successor per generation, where locks do not hold) and reads
// the manifest again; when another writer holds the claim or the manifest names another
// generation by then, it is left alone and the answer is none (the written files stay until a
// prune).
std::expected<std::optional<std::string>, ProjectStoreError> write_materialized_over(
    const std::filesystem::path& dataset_root, const std::vector<domain::ImageRecord>& images,
    const std::vector<domain::Annotation>& annotations, const std::optional<std::string>& based_on);
std::expected<std::optional<std::string>, ProjectStoreError> write_materialized_over(
    const std::filesystem::path& dataset_root, const CorpusRuns& corpus, const std::optional<std::string>& based_on);

// A generation's text and digests, made before anything is written: a caller can make it on
// another thread while it does other work on the same folder.
// A file's text in the parts it was made in, written one after another: a large generation is
// never held twice, as parts and as one text.
struct GenerationText {
  std::vector<std::string> parts;
  std::size_t size() const;
  std::string joined() const;
};
std::string sha256(const GenerationText& text);

struct PreparedGeneration {
  std::string generation_id;  // the folder it will be written to, known before anything is written
  GenerationText images_text, annotations_text;
  std::size_t image_count = 0, annotation_count = 0;
  std::string images_sha256, annotations_sha256;
};
PreparedGeneration prepare_generation(const CorpusRuns& corpus);
PreparedGeneration prepare_generation(const std::vector<domain::ImageRecord>& images,
                                      const std::vector<domain::Annotation>& annotations);

// As write_materialized_over, with the text already made.
std::expected<std::optional<std::string>, ProjectStoreError> write_prepared_over(
    const std::filesystem::path& dataset_root, const PreparedGeneration& generation,
    const std::optional<std::string>& based_on);

// Removes complete superseded generations beyond the three with the greatest names. Never fails:
// the current generation, `also_kept` (when given), incomplete folders and links are never
// removed; failures are logged.
void prune_generations(const std::filesystem::path& dataset_root,
                       const std::optional<std::string>& also_kept = std::nullopt);

// The file's bytes after checking them against `file.sha256`. A path with a ".." part is refused
// without opening anything.
std::expected<std::string, ProjectStoreError> read_file_verified(const std::filesystem::path& workspace_dir,
                                                                 const GenerationFile& file);

// "{sha256}.jsonl" in `copy_folder`, only when the digest is 64 lower-case hexadecimal digits.
std::optional<std::filesystem::path> cache_path(const std::filesystem::path& copy_folder, const GenerationFile& file);

// Deletes every ".jsonl" copy in `copy_folder` but the kept ones; other entries stay.
void prune_cache(const std::filesystem::path& copy_folder, const std::vector<std::filesystem::path>& keep);

// 64 lower-case hexadecimal digits.
std::string sha256(std::string_view bytes);

// Records of one type, one per non-blank line; the first bad line fails the whole read.
template <class Record>
std::expected<std::vector<Record>, ProjectStoreError> read_jsonl_bytes(const std::filesystem::path& path,
                                                                       std::string_view bytes);
extern template std::expected<std::vector<domain::ImageRecord>, ProjectStoreError>
read_jsonl_bytes<domain::ImageRecord>(const std::filesystem::path&, std::string_view);
extern template std::expected<std::vector<domain::Annotation>, ProjectStoreError>
read_jsonl_bytes<domain::Annotation>(const std::filesystem::path&, std::string_view);

}  // namespace kestrova::project_store::workspace

namespace kestrova::platform::json {

template <>
struct Record<project_store::workspace::GenerationFile> {
  using F = project_store::workspace::GenerationFile;
  static constexpr std::string_view name = "GenerationFile";
  static constexpr auto fields = std::tuple{field("path", &F::path), field("sha256", &F::sha256),
                                            field("recordCount", &F::record_count)};
};

template <>
struct Record<project_store::workspace::GenerationManifest> {
  using M = project_store::workspace::GenerationManifest;
  static constexpr std::string_view name = "GenerationManifest";
  static constexpr auto fields =
      std::tuple{field("schemaVersion", &M::schema_version), field("generationId", &M::generation_id),
                 field("createdAt", &M::created_at), field("images", &M::images),
                 field("annotations", &M::annotations)};
};

}  // namespace kestrova::platform::json
