/*
 * Stores a dataset's images and annotations as immutable generation folders and commits one by
 * replacing a small manifest that names its two files, their digests and counts. A write goes from
 * prepare_generation, which serializes and hashes in memory, to write_generation, which writes
 * both files, reads them back and replaces the manifest last. A read starts at the manifest,
 * verifies both files and then parses JSON lines, on several threads for a large text, into a flat
 * Corpus or into runs of annotations per image. Writers that build on a known generation go
 * through write_prepared_over, where a claim and a second manifest read let only one successor
 * through. prune_generations later removes superseded folders, keeping the current one and the
 * newest of the rest.
 */
#include "kestrova/project_store/workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "file_io.hpp"
#include "workspace_claim.hpp"
#include "workspace_internal.hpp"
#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/huge_pages.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/parallel.hpp"
#include "kestrova/platform/quote.hpp"
#include "kestrova/platform/sha256.hpp"
#include "kestrova/platform/share_watch.hpp"
#include "kestrova/platform/time.hpp"
#include "kestrova/platform/ulid.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/project.hpp"

namespace kestrova::project_store::workspace {

namespace fs = std::filesystem;
namespace json = platform::json;
using error::display_path;

fs::path workspace_folder(const fs::path& dataset_root) {
  return project::project_folder(dataset_root) / kWorkspaceFolderName;
}

fs::path manifest_path(const fs::path& dataset_root) { return workspace_folder(dataset_root) / kManifestFileName; }

// Built from the app's data folder and the project id, not from the dataset root, so the cache
// does not sit in the dataset's own workspace folder.
fs::path corpus_cache_folder(const fs::path& app_data_dir, const domain::ProjectId& project) {
  return app_data_dir / kCorpusCacheFolderName / project.to_string();
}

std::string sha256(std::string_view bytes) { return platform::Sha256::hex(bytes); }

// Feeds the parts to one digest in order, so the result equals the digest of the joined text
// without building that text. Where the part borders fall makes no difference: "ab" + "c" hashes
// like "abc".
std::string sha256(const GenerationText& text) {
  platform::Sha256 digest;
  for (const std::string& part : text.parts) digest.update(std::string_view(part));
  return digest.finish_hex();
}

std::size_t GenerationText::size() const {
  std::size_t total = 0;
  for (const std::string& part : parts) total += part.size();
  return total;
}

// Makes a second full copy of the text while the parts stay alive, so for a large corpus the
// memory doubles. The writing and hashing code works on the parts instead.
std::string GenerationText::joined() const {
  std::string out;
  out.reserve(size());
  for (const std::string& part : parts) out += part;
  return out;
}

namespace {

// A SHA-256 digest is 32 bytes, written as two hex digits each.
constexpr std::size_t kDigestLength = 64;
constexpr std::size_t kMaxFilePathBytes = 4096;  // PATH_MAX

// What a manifest from elsewhere holds that no manifest can: its texts reach folder names, the
// copy's records and messages. The id must be a ULID's text, a digest 64 characters (an
// upper-case one is read, and never matches), a path no longer than a path can be.
std::optional<std::string> outsized_field(const GenerationManifest& manifest) {
  // The quoted text comes out of the manifest and may be huge, so it is cut before it goes into a
  // message.
  const auto quoted = [](std::string_view text) { return "'" + platform::quote::cut(text) + "'"; };
  if (!platform::Ulid::parse(manifest.generation_id)) return "invalid generation id " + quoted(manifest.generation_id);
  for (const GenerationFile* file : {&manifest.images, &manifest.annotations}) {
    if (file->sha256.size() != kDigestLength) return "invalid sha256 " + quoted(file->sha256);
    if (file->path.size() > kMaxFilePathBytes) return "invalid path " + quoted(file->path);
  }
  // Empty means nothing was found wrong; otherwise the caller gets the first bad field's message.
  return std::nullopt;
}

}  // namespace

// Has three outcomes: an error when the file can't be read, parsed or accepted, an empty optional
// when there is no manifest, and the manifest itself. Callers must keep the first two apart, since
// "no manifest" leads to the older layout or to a first commit, while an error must stop them.
std::expected<std::optional<GenerationManifest>, ProjectStoreError> read_generation_manifest(
    const fs::path& dataset_root) {
  const fs::path path = manifest_path(dataset_root);
  // Beneath the dataset folder and never waiting on a pipe: a share's manifest is written by
  // others. Only a manifest that is not there is none.
  auto text = detail::read_dataset_text_if_present(dataset_root, path, kMaxManifestBytes);
  if (!text) return std::unexpected(ProjectStoreError::Read{path, std::move(text.error())});
  if (!*text) return std::optional<GenerationManifest>{};
  auto manifest = json::from_text<GenerationManifest>(**text);
  if (!manifest) return std::unexpected(ProjectStoreError::ParseJson{path, std::move(manifest.error())});
  // Checked here, before the manifest is handed out, because callers build folder names and file
  // paths from these fields. A field that fails is reported as a parse error of the manifest's
  // path.
  if (auto bad = outsized_field(*manifest))
    return std::unexpected(ProjectStoreError::ParseJson{path, json::Error(std::move(*bad))});
  return std::optional<GenerationManifest>(std::move(*manifest));
}

namespace {

// Below this a file is parsed on the calling thread alone.
constexpr std::size_t kParallelParseBytes = std::size_t{2} << 20;
// A part reaches at least this size and then runs on to the next line feed, unless the text ends
// first. A 2 MiB text, the smallest that is split, therefore gives at most two parts.
constexpr std::size_t kParsePartBytes = std::size_t{1} << 20;
constexpr std::size_t kParseThreads = 4;

// Whole lines of `bytes`, one run per part of about `part_bytes`, each ending after a line feed
// (the last one at the end of the text).
std::vector<std::string_view> split_at_lines(std::string_view bytes, std::size_t part_bytes) {
  std::vector<std::string_view> parts;
  while (!bytes.empty()) {
    std::size_t end = bytes.size();
    if (bytes.size() > part_bytes) {
      // The search starts at the part's last byte, so a line feed exactly there ends the part at
      // `part_bytes`. With part_bytes 4, "ab\ncdef\ngh" is searched from index 3, finds the line
      // feed at 7 and gives "ab\ncdef\n"; the remaining "gh" is short enough to be the last part.
      // With no line feed left, the whole rest becomes one part.
      const std::size_t nl = bytes.find('\n', part_bytes - 1);
      if (nl != std::string_view::npos) end = nl + 1;
    }
    parts.push_back(bytes.substr(0, end));
    bytes.remove_prefix(end);
  }
  return parts;
}

// Each record of the text's lines to `take`, in order; the first bad line stops it.
template <class Record, class Take>
std::expected<void, json::Error> parse_each(std::string_view bytes, const Take& take) {
  json::JsonLines lines(bytes);
  while (auto line = lines.next()) {
    auto record = json::from_text<Record>(line->text);
    // Records before the bad line have already gone to `take`, so after an error the receiver
    // holds a partial result that its caller must drop.
    if (!record) return std::unexpected(std::move(record.error()));
    take(std::move(*record));
  }
  return {};
}

// Reserves one slot per line feed and one more for a last line that has none, so "a\nb" reserves
// two. Counting first costs a pass over the text but spares the list from growing and moving its
// records.
template <class Record>
std::expected<void, json::Error> parse_lines(std::string_view bytes, std::vector<Record>& records) {
  records.reserve(records.size() + static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) + 1);
  return parse_each<Record>(bytes, [&](Record&& record) { records.push_back(std::move(record)); });
}

// Gathers one image's annotations in a list of their own, made at its final size once the run
// ends, so that no list grows on the way.
class RunGatherer {
 public:
  // Appends to the caller's list and keeps a reference to it, so the list must outlive the
  // gatherer. Call flush() after the last take(), or the last run is lost.
  explicit RunGatherer(std::vector<AnnotationRun>& runs) : runs_(runs) {}
  void take(domain::Annotation&& a) {
    // Only neighbours are compared: annotations for images A, A, B, A give three runs of 2, 1 and
    // 1, and A appears twice. The order of the input is kept, and nothing is sorted or merged.
    if (!pending_.empty() && pending_.front().image_id != a.image_id) flush();
    pending_.push_back(std::move(a));
  }
  void flush() {
    if (pending_.empty()) return;
    const domain::ImageId image = pending_.front().image_id;
    // The range constructor allocates for the exact number of annotations, while `pending_` keeps
    // its capacity after clear() and serves the next run.
    runs_.push_back(AnnotationRun{image, std::vector<domain::Annotation>(std::make_move_iterator(pending_.begin()),
                                                                          std::make_move_iterator(pending_.end()))});
    pending_.clear();
  }

 private:
  std::vector<AnnotationRun>& runs_;
  std::vector<domain::Annotation> pending_;
};

// The last run is flushed even when a line failed. That does no harm, because parse_in_parts
// returns the error and drops the runs with it.
std::expected<void, json::Error> parse_runs(std::string_view bytes, std::vector<AnnotationRun>& runs) {
  RunGatherer gather(runs);
  auto parsed = parse_each<domain::Annotation>(bytes, [&](domain::Annotation&& a) { gather.take(std::move(a)); });
  gather.flush();
  return parsed;
}

// The text's lines parsed into `Part`s by `parse(text, part)`: one part for a small text, else
// parts of about a megabyte each on a few threads. Lines are independent, so the first failing
// part's error is the one a single pass would have met first.
template <class Part, class Parse>
std::expected<std::vector<Part>, ProjectStoreError> parse_in_parts(const fs::path& path, std::string_view bytes,
                                                                   const Parse& parse) {
  // The whole text is checked before it is split. The cuts fall just after a line feed, a byte
  // that never occurs inside a multi-byte UTF-8 sequence, so each part is valid as well.
  if (auto bad = error::Utf8Error::check(bytes)) return std::unexpected(ProjectStoreError::InvalidUtf8{path, *bad});
  std::vector<Part> out;
  if (bytes.size() < kParallelParseBytes) {
    // Even an empty text gives one part, so the callers get a list of one empty part and not an
    // empty list.
    out.resize(1);
    if (auto parsed = parse(bytes, out[0]); !parsed)
      return std::unexpected(ProjectStoreError::ParseJson{path, std::move(parsed.error())});
    return out;
  }
  const std::vector<std::string_view> parts = split_at_lines(bytes, kParsePartBytes);
  out.resize(parts.size());
  // One slot per part, sized before the threads start. Each call writes only out[at] and
  // failed[at], so the threads need no lock and neither vector moves under them.
  std::vector<std::optional<json::Error>> failed(parts.size());
  platform::parallel::run_in_parts(parts.size(), 1, kParseThreads, [&](std::size_t at, std::size_t) {
    if (auto ok = parse(parts[at], out[at]); !ok) failed[at] = std::move(ok.error());
  });
  // The scan goes in text order, whichever thread finished first. If parts 3 and 1 both failed,
  // part 1's error is returned.
  for (std::size_t at = 0; at < parts.size(); ++at)
    if (failed[at]) return std::unexpected(ProjectStoreError::ParseJson{path, std::move(*failed[at])});
  return out;
}

}  // namespace

// Takes the annotations out of the given list and leaves it empty. The swap with a temporary also
// gives its storage back, which clear() would not do.
std::vector<AnnotationRun> group_into_runs(std::vector<domain::Annotation>&& annotations) {
  std::vector<AnnotationRun> runs;
  RunGatherer gather(runs);
  for (domain::Annotation& a : annotations) gather.take(std::move(a));
  gather.flush();
  std::vector<domain::Annotation>().swap(annotations);
  return runs;
}

// The count is taken before the annotations are moved away, since group_into_runs empties the
// list. All runs end up in a single part, unlike those from parse_annotation_runs, which can fill
// several.
GroupedCorpus grouped(Corpus&& corpus) {
  GroupedCorpus out;
  out.images = std::move(corpus.images);
  out.annotation_count = corpus.annotations.size();
  out.runs.push_back(group_into_runs(std::move(corpus.annotations)));
  return out;
}

}  // namespace kestrova::project_store::workspace

namespace kestrova::project_store::detail {

// Keeps the records in the parts they were parsed in, in text order, so that the caller can free
// the text before join_parts allocates the joined list.
template <class Record>
std::expected<ParsedLines<Record>, ProjectStoreError> parse_jsonl_parts(const std::filesystem::path& path,
                                                                       std::string_view bytes) {
  auto parts = workspace::parse_in_parts<std::vector<Record>>(
      path, bytes, [](std::string_view text, std::vector<Record>& records) { return workspace::parse_lines(text, records); });
  if (!parts) return std::unexpected(std::move(parts.error()));
  return ParsedLines<Record>{std::move(*parts)};
}

// Each part is grouped on its own, so an image whose annotations cross a cut has a run at the end
// of one part and another at the start of the next. With 5 annotations cut after the third, that
// is a run of 3 and a run of 2. Users must not take a run for all of an image's annotations.
std::expected<std::vector<std::vector<workspace::AnnotationRun>>, ProjectStoreError> parse_annotation_runs(
    const std::filesystem::path& path, std::string_view bytes) {
  return workspace::parse_in_parts<std::vector<workspace::AnnotationRun>>(path, bytes, workspace::parse_runs);
}

template <class Record>
std::vector<Record> join_parts(ParsedLines<Record>&& parsed) {
  // A small text has a single part, which is handed over as it is, with no second allocation.
  if (parsed.parts.size() == 1) return std::move(parsed.parts[0]);
  std::size_t total = 0;
  for (const auto& part : parsed.parts) total += part.size();
  std::vector<Record> records;
  platform::memory::reserve_huge(records, total);
  for (auto& part : parsed.parts) {
    std::move(part.begin(), part.end(), std::back_inserter(records));
    // Frees each part as soon as its records have moved, so the parts' memory shrinks as the loop
    // goes on instead of staying whole until the end.
    std::vector<Record>().swap(part);
  }
  parsed.parts.clear();
  return records;
}

// The template bodies are in this source file, so other files can link only against the record
// types instantiated here. A new record type needs its own lines.
template std::expected<ParsedLines<domain::ImageRecord>, ProjectStoreError> parse_jsonl_parts<domain::ImageRecord>(
    const std::filesystem::path&, std::string_view);
template std::expected<ParsedLines<domain::Annotation>, ProjectStoreError> parse_jsonl_parts<domain::Annotation>(
    const std::filesystem::path&, std::string_view);
template std::vector<domain::ImageRecord> join_parts(ParsedLines<domain::ImageRecord>&&);
template std::vector<domain::Annotation> join_parts(ParsedLines<domain::Annotation>&&);

}  // namespace kestrova::project_store::detail

namespace kestrova::project_store::workspace {

// `path` only labels errors; no file is opened, and the caller passes the bytes it has already
// read.
template <class Record>
std::expected<std::vector<Record>, ProjectStoreError> read_jsonl_bytes(const fs::path& path, std::string_view bytes) {
  auto parsed = detail::parse_jsonl_parts<Record>(path, bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return detail::join_parts(std::move(*parsed));
}

template std::expected<std::vector<domain::ImageRecord>, ProjectStoreError> read_jsonl_bytes<domain::ImageRecord>(
    const fs::path&, std::string_view);
template std::expected<std::vector<domain::Annotation>, ProjectStoreError> read_jsonl_bytes<domain::Annotation>(
    const fs::path&, std::string_view);

}  // namespace kestrova::project_store::workspace

namespace kestrova::project_store::detail {

using workspace::Corpus;
using workspace::GenerationManifest;
using workspace::kGenerationSchemaVersion;
using workspace::read_jsonl_bytes;
namespace fs = std::filesystem;

// Accepts exactly one version, so an older manifest is refused just like a newer one, and the
// error carries both the found and the supported number.
std::expected<void, ProjectStoreError> check_schema(const GenerationManifest& manifest) {
  if (manifest.schema_version != kGenerationSchemaVersion)
    return std::unexpected(
        ProjectStoreError::UnsupportedGenerationSchema{manifest.schema_version, kGenerationSchemaVersion});
  return {};
}

// Calls `images_parsed`, if set, as soon as the images are ready and before the records are
// returned. In parse_corpus_parts this lets the caller see them while the annotations are still to
// be parsed. It is not called when the parse fails.
std::expected<std::vector<domain::ImageRecord>, ProjectStoreError> parse_images(
    const fs::path& workspace_dir, const GenerationManifest& manifest, std::string_view images,
    const workspace::ImagesParsed& images_parsed) {
  auto records = read_jsonl_bytes<domain::ImageRecord>(workspace_dir / manifest.images.path, images);
  if (records && images_parsed) images_parsed(*records);
  return records;
}

// Works on texts the caller has already read and leaves corpus.annotations empty: the annotations
// stay in their parts until join_corpus puts them in place. The images come first, so if both
// texts are bad the images' error is returned.
std::expected<CorpusParts, ProjectStoreError> parse_corpus_parts(const fs::path& workspace_dir,
                                                                 const GenerationManifest& manifest,
                                                                 std::string_view images, std::string_view annotations,
                                                                 const workspace::ImagesParsed& images_parsed) {
  CorpusParts out;
  auto image_records = parse_images(workspace_dir, manifest, images, images_parsed);
  if (!image_records) return std::unexpected(std::move(image_records.error()));
  out.corpus.images = std::move(*image_records);
  auto annotation_parts = parse_jsonl_parts<domain::Annotation>(workspace_dir / manifest.annotations.path, annotations);
  if (!annotation_parts) return std::unexpected(std::move(annotation_parts.error()));
  out.annotations = std::move(*annotation_parts);
  return out;
}

// The total is summed from the runs, because the parts were parsed apart and none of them knows
// it.
workspace::GroupedCorpus grouped_of(std::vector<domain::ImageRecord>&& images,
                                    std::vector<std::vector<workspace::AnnotationRun>>&& runs) {
  workspace::GroupedCorpus out;
  out.images = std::move(images);
  out.runs = std::move(runs);
  for (const auto& part : out.runs)
    for (const workspace::AnnotationRun& run : part) out.annotation_count += run.annotations.size();
  return out;
}

Corpus join_corpus(CorpusParts&& parts) {
  parts.corpus.annotations = join_parts(std::move(parts.annotations));
  // The explicit move is needed: a member of a parameter is not moved implicitly on return, and
  // the whole corpus would be copied.
  return std::move(parts.corpus);
}

}  // namespace kestrova::project_store::detail

namespace kestrova::project_store::workspace {

namespace {

// A generation's two files read and verified: the images parsed, the annotations by
// `parse_annotations(path, text)`, and `assemble(images, annotations)` made of the two. Each text
// goes once its own digest and parse are done, so the annotations are never parsed while the
// images' text is still held.
template <class ParseAnnotations, class Assemble>
auto read_generation_with(const fs::path& dataset_root, const GenerationManifest& manifest,
                          const ParseAnnotations& parse_annotations, const Assemble& assemble)
    -> std::expected<decltype(assemble(std::vector<domain::ImageRecord>(),
                                       std::move(*parse_annotations(fs::path(), std::string_view())))),
                     ProjectStoreError> {
  // Comes before the file reads, since the meaning of the manifest's other fields depends on the
  // schema version.
  if (auto ok = detail::check_schema(manifest); !ok) return std::unexpected(std::move(ok.error()));
  const fs::path ws = workspace_folder(dataset_root);
  // File calls stay on this thread (a shared folder's deadline watches it). Both files are
  // checked before either is parsed.
  auto images = detail::read_verified(ws, manifest.images);
  if (!images) return std::unexpected(std::move(images.error()));
  auto annotations = detail::read_verified(ws, manifest.annotations);
  if (!annotations) return std::unexpected(std::move(annotations.error()));
  auto records = detail::parse_images(ws, manifest, images->bytes);
  if (!records) return std::unexpected(std::move(records.error()));
  std::string().swap(images->bytes);
  // Its result must own its strings, as the text it was parsed from is freed before `assemble`
  // runs.
  auto parsed = parse_annotations(ws / manifest.annotations.path, annotations->bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The text goes before the annotations are joined, so the two are never held with both copies.
  std::string().swap(annotations->bytes);
  return assemble(std::move(*records), std::move(*parsed));
}

}  // namespace

std::expected<Corpus, ProjectStoreError> read_generation(const fs::path& dataset_root,
                                                         const GenerationManifest& manifest) {
  return read_generation_with(
      dataset_root, manifest,
      [](const fs::path& path, std::string_view text) { return detail::parse_jsonl_parts<domain::Annotation>(path, text); },
      [](std::vector<domain::ImageRecord>&& images, detail::ParsedLines<domain::Annotation>&& annotations) {
        return Corpus{std::move(images), detail::join_parts(std::move(annotations))};
      });
}

// Goes through the same checks as read_generation, but the annotations stay grouped in their parts
// and are never joined into one list.
std::expected<GroupedCorpus, ProjectStoreError> read_generation_grouped(const fs::path& dataset_root,
                                                                        const GenerationManifest& manifest) {
  return read_generation_with(dataset_root, manifest, detail::parse_annotation_runs, detail::grouped_of);
}

namespace {

// The older single-corpus layout, read without digests.
std::expected<std::optional<Corpus>, ProjectStoreError> read_older_layout(const fs::path& dataset_root) {
  const fs::path folder = workspace_folder(dataset_root) / kMaterializedFolderName;
  const fs::path images_path = folder / kImagesFileName;
  auto images_text = detail::read_dataset_text_if_present(dataset_root, images_path, std::nullopt);
  if (!images_text) return std::unexpected(ProjectStoreError::Read{images_path, std::move(images_text.error())});
  // The images file decides whether this layout is present at all. Once it is there, a failed read
  // of the annotations is an error and not "none", so a half-present corpus is never returned as a
  // whole one.
  if (!*images_text) return std::optional<Corpus>{};

  Corpus corpus;
  auto images = read_jsonl_bytes<domain::ImageRecord>(images_path, **images_text);
  if (!images) return std::unexpected(std::move(images.error()));
  corpus.images = std::move(*images);

  const fs::path annotations_path = folder / kAnnotationsFileName;
  auto annotations_text = detail::read_dataset_text(dataset_root, annotations_path);
  if (!annotations_text)
    return std::unexpected(ProjectStoreError::Read{annotations_path, std::move(annotations_text.error())});
  auto annotations = read_jsonl_bytes<domain::Annotation>(annotations_path, *annotations_text);
  if (!annotations) return std::unexpected(std::move(annotations.error()));
  corpus.annotations = std::move(*annotations);
  return std::optional<Corpus>(std::move(corpus));
}

}  // namespace

// The older layout is tried only when there is no manifest. A manifest that is unreadable, or
// whose files fail their checks, is an error, so stale older data never stands in for a damaged
// generation.
std::expected<std::optional<Corpus>, ProjectStoreError> read_materialized(const fs::path& dataset_root) {
  auto manifest = read_generation_manifest(dataset_root);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (!*manifest) return read_older_layout(dataset_root);
  auto corpus = read_generation(dataset_root, **manifest);
  if (!corpus) return std::unexpected(std::move(corpus.error()));
  return std::optional<Corpus>(std::move(*corpus));
}

namespace {

// A real folder, not a link to one.
bool is_plain_folder(const fs::path& path) {
  struct stat st {};
  // lstat looks at the last path element itself, but links in earlier elements are still followed.
  // That is why the callers test each level in turn. A path that can't be examined counts as no
  // folder.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A generation whose two files were not both put in place is removed again: lacking a file it is
// never a prune's candidate, so what it holds (a temporary file from a failed rename) would stay.
void discard_unfinished(const fs::path& dataset_root, const std::string& generation_id) {
  const fs::path kestrova = project::project_folder(dataset_root);
  const fs::path ws = kestrova / kWorkspaceFolderName;
  const fs::path generations = ws / kGenerationsFolderName;
  // Every level from the project folder down must be a real folder, or a link on the way could
  // lead remove_all to files outside the dataset.
  for (const fs::path& folder : {kestrova, ws, generations, generations / generation_id})
    if (!is_plain_folder(folder)) return;
  std::error_code ec;
  // The result is ignored on purpose: the caller reports the write error that led here, which
  // matters more than a failed clean-up.
  fs::remove_all(generations / generation_id, ec);
}

// From this many records a file's lines are written in parts on a few threads and joined.
constexpr std::size_t kParallelWriteRecords = 16384;
// Also the divisor that turns a record index into its part's index in serialize_lines.
constexpr std::size_t kWritePartRecords = 4096;
constexpr std::size_t kWriteThreads = 4;

template <class Record>
void append_line(std::string& out, const Record& record) {
  json::append_compact(out, record);
  out += '\n';
}

// `count` must be the total length of `runs`, as the threaded branch indexes the records by it.
// Both branches give the same bytes in the same order and differ only in how many parts hold them,
// so the digest does not depend on the branch.
template <class Record>
GenerationText serialize_lines(const std::vector<std::span<const Record>>& runs, std::size_t count) {
  if (count < kParallelWriteRecords) {
    GenerationText out;
    std::string& text = out.parts.emplace_back();
    // Room for 256 bytes per record is only a first allocation; longer lines make the string grow.
    text.reserve(count * 256);
    for (const std::span<const Record>& run : runs)
      for (const Record& record : run) append_line(text, record);
    return out;
  }
  // The runs differ in length, so they are flattened into pointers first; a thread can then take
  // records by index without searching the runs or copying anything.
  std::vector<const Record*> records;
  records.reserve(count);
  for (const std::span<const Record>& run : runs)
    for (const Record& record : run) records.push_back(&record);
  GenerationText out;
  // Rounds up: 20000 records give (20000 + 4095) / 4096 = 5 parts, and the last holds the
  // remaining 3616.
  out.parts.resize((count + kWritePartRecords - 1) / kWritePartRecords);
  platform::parallel::run_in_parts(count, kWritePartRecords, kWriteThreads, [&](std::size_t begin, std::size_t end) {
    // Relies on blocks that start at multiples of kWritePartRecords: begin 8192 belongs to part 2.
    // Each block then writes to a string of its own.
    std::string& text = out.parts[begin / kWritePartRecords];
    text.reserve((end - begin) * 256);
    for (std::size_t i = begin; i < end; ++i) append_line(text, *records[i]);
  });
  return out;
}

template <class Record>
std::size_t count_of(const std::vector<std::span<const Record>>& runs) {
  std::size_t n = 0;
  for (const auto& run : runs) n += run.size();
  return n;
}

// The spans only point into the two lists, so these must stay alive and unchanged while the result
// is in use.
CorpusRuns whole(const std::vector<domain::ImageRecord>& images, const std::vector<domain::Annotation>& annotations) {
  return CorpusRuns{{std::span<const domain::ImageRecord>(images)}, {std::span<const domain::Annotation>(annotations)}};
}

}  // namespace

namespace {

// Writes and verifies the generation's files, then replaces the manifest unless `still_current`
// (asked just before the rename) says another commit came first: then none.
std::expected<std::optional<std::string>, ProjectStoreError> write_generation(
    const fs::path& dataset_root, const PreparedGeneration& prepared, const std::function<bool()>& still_current) {
  const fs::path ws = workspace_folder(dataset_root);
  const std::string& generation_id = prepared.generation_id;
  // Paths in the manifest are relative to the workspace folder, where the readers join them again,
  // so the dataset can be moved as a whole.
  const std::string relative = std::string(kGenerationsFolderName) + "/" + generation_id;

  // Passes views of the parts, so the text is not joined for the write. If the second file fails,
  // the first goes too, since the entire generation folder is discarded.
  const auto write = [&](std::string_view name, const GenerationText& text) -> std::expected<void, ProjectStoreError> {
    const std::vector<std::string_view> parts(text.parts.begin(), text.parts.end());
    auto written = atomic::write_replacing_parts(ws / relative / name, parts, atomic::Durability::durable);
    if (!written) {
      discard_unfinished(dataset_root, generation_id);
      return std::unexpected(ProjectStoreError(std::move(written.error())));
    }
    return {};
  };
  if (auto ok = write(kImagesFileName, prepared.images_text); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = write(kAnnotationsFileName, prepared.annotations_text); !ok)
    return std::unexpected(std::move(ok.error()));

  GenerationManifest manifest;
  manifest.schema_version = kGenerationSchemaVersion;
  manifest.generation_id = generation_id;
  manifest.created_at = platform::time::format_rfc3339(platform::time::now());
  manifest.images = {relative + "/" + std::string(kImagesFileName), prepared.images_sha256, prepared.image_count};
  manifest.annotations = {relative + "/" + std::string(kAnnotationsFileName), prepared.annotations_sha256,
                          prepared.annotation_count};

  // The manifest names only files that were read back whole from disk and matched their digests.
  if (auto back = detail::read_verified(ws, manifest.images, false); !back) return std::unexpected(std::move(back.error()));
  // A failure at this point leaves the folder alone: both files were put in place, so a later
  // prune can take it as a candidate, and the old manifest still holds.
  if (auto back = detail::read_verified(ws, manifest.annotations, false); !back)
    return std::unexpected(std::move(back.error()));

  // This is the commit. Until the manifest is replaced, readers go on using the generation it
  // named before, so a failure at an earlier step leaves the old corpus in force.
  auto written = atomic::write_replacing_unless(manifest_path(dataset_root), platform::json::to_pretty(manifest),
                                                atomic::Durability::durable, still_current);
  if (!written) return std::unexpected(ProjectStoreError(std::move(written.error())));
  if (!*written) return std::nullopt;
  return generation_id;
}

}  // namespace

// Does all the work that needs no disk: it draws the new id, counts, serializes and hashes. The
// slow part is thus over before write_prepared_over takes a claim.
PreparedGeneration prepare_generation(const CorpusRuns& corpus) {
  PreparedGeneration out;
  out.generation_id = platform::Ulid::generate().to_string();
  out.image_count = count_of(corpus.images);
  out.annotation_count = count_of(corpus.annotations);
  out.images_text = serialize_lines(corpus.images, out.image_count);
  out.annotations_text = serialize_lines(corpus.annotations, out.annotation_count);
  // The two digests share no data and can run side by side. The limit looks at both counts
  // together: 10000 images and 6384 annotations reach 16384, though neither list does alone.
  platform::parallel::run_both([&] { out.images_sha256 = sha256(out.images_text); },
                               [&] { out.annotations_sha256 = sha256(out.annotations_text); },
                               out.image_count + out.annotation_count >= kParallelWriteRecords);
  return out;
}

PreparedGeneration prepare_generation(const std::vector<domain::ImageRecord>& images,
                                      const std::vector<domain::Annotation>& annotations) {
  return prepare_generation(whole(images, annotations));
}

// The manifest is replaced only while it still names `based_on`; a failed read of it is the error.
std::expected<std::optional<std::string>, ProjectStoreError> write_prepared_over(
    const fs::path& dataset_root, const PreparedGeneration& prepared, const std::optional<std::string>& based_on) {
  // The predicate can only answer yes or no, so an error met inside it is kept here and the answer
  // is no. Without this, a failed manifest read would look like another writer's commit.
  std::optional<ProjectStoreError> failed;
  const auto still_based_on = [&] {
    auto manifest = read_generation_manifest(dataset_root);
    if (!manifest) {
      failed = std::move(manifest.error());
      return false;
    }
    const std::optional<std::string> current =
        *manifest ? std::optional<std::string>((*manifest)->generation_id) : std::nullopt;
    // Two empty optionals are equal, so a `based_on` without a value stands for a first commit and
    // succeeds only while there is still no manifest.
    return current == based_on;
  };
  const fs::path ws = workspace_folder(dataset_root);
  // Already on disk when the claim is made, because write_generation asks the predicate only after
  // both files are written and verified.
  const fs::path written_now =
      ws / kGenerationsFolderName / prepared.generation_id / kImagesFileName;
  // Declared outside the predicate because the claim must still be known after write_generation
  // returns.
  std::optional<claim::SuccessorClaim> taken;
  auto written = write_generation(dataset_root, prepared, [&] {
    if (!still_based_on()) return false;
    auto held = claim::claim_successor(ws, based_on, prepared.generation_id, written_now);
    if (!held) {
      failed = std::move(held.error());
      return false;
    }
    // Empty when the claim was not granted; the commit is then given up and the caller gets an
    // empty result, not an error.
    taken = std::move(*held);
    // Read again under the claim: a writer whose rename came between the first read and the
    // claim has made this base old.
    return taken && still_based_on() && claim::still_held(*taken);
  });
  // A claim whose rename never came would hold up the next writer on this base.
  if (taken && (!written || !*written)) claim::release(*taken);
  // Tested before `written`, which in this case holds only an empty optional and would hide the
  // error. An empty result without `failed` means that the base is no longer current or the claim
  // was not obtained or kept.
  if (failed) return std::unexpected(std::move(*failed));
  return written;
}

// Replaces the manifest whatever it names now. With no predicate there is nothing that could
// answer "another commit came first", so the inner optional holds an id and can be dereferenced.
std::expected<std::string, ProjectStoreError> write_materialized(const fs::path& dataset_root,
                                                                 const std::vector<domain::ImageRecord>& images,
                                                                 const std::vector<domain::Annotation>& annotations) {
  auto written = write_generation(dataset_root, prepare_generation(images, annotations), {});
  if (!written) return std::unexpected(std::move(written.error()));
  return std::move(**written);
}

std::expected<std::optional<std::string>, ProjectStoreError> write_materialized_over(
    const fs::path& dataset_root, const std::vector<domain::ImageRecord>& images,
    const std::vector<domain::Annotation>& annotations, const std::optional<std::string>& based_on) {
  return write_materialized_over(dataset_root, whole(images, annotations), based_on);
}

// Commits only on top of `based_on`. An empty result means the corpus was not committed, and the
// caller has to start again from the current generation.
std::expected<std::optional<std::string>, ProjectStoreError> write_materialized_over(
    const fs::path& dataset_root, const CorpusRuns& corpus, const std::optional<std::string>& based_on) {
  return write_prepared_over(dataset_root, prepare_generation(corpus), based_on);
}

namespace {

// Unlike is_plain_folder, this follows links: a generation whose files are links to regular files
// still counts as complete.
bool is_regular_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Errors that carry an errno value get the same wording as the store's other I/O errors; the rest
// use their own category's message.
std::string error_code_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return IoError::from_errno(ec.value()).text();
  return ec.message();
}

}  // namespace

// Best effort, with no result to report. Without a readable manifest it deletes nothing, as it
// could not tell which generation is in use. `also_kept` protects one more folder name, if given.
void prune_generations(const fs::path& dataset_root, const std::optional<std::string>& also_kept) {
  auto manifest = read_generation_manifest(dataset_root);
  if (!manifest || !*manifest) return;
  const std::string& current = (*manifest)->generation_id;

  // Pruning deletes folders, so it never reaches them through a link out of the dataset.
  const fs::path kestrova = project::project_folder(dataset_root);
  const fs::path ws = kestrova / kWorkspaceFolderName;
  const fs::path generations = ws / kGenerationsFolderName;
  if (!is_plain_folder(kestrova) || !is_plain_folder(ws)) return;
  claim::prune_claims(ws, current);
  if (!is_plain_folder(generations)) return;

  std::error_code ec;
  fs::directory_iterator it(generations, ec);
  if (ec) return;
  std::vector<std::string> candidates;  // folder names as stored, compared as bytes
  // The names are gathered before anything is deleted, so the folder does not change during the
  // walk. A listing cut short by an error removes nothing extra: a name with enough greater names
  // in a partial list has them in the full list too.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code status_ec;
    // Looks at the entry itself, so a link to a folder is skipped and never followed.
    const fs::file_status status = it->symlink_status(status_ec);
    if (status_ec || !fs::is_directory(status)) continue;
    const fs::path folder = it->path();
    const std::string name = folder.filename().native();
    // The manifest's id is text while a folder name is raw bytes, so the name is converted before
    // the comparison. An empty `also_kept` equals no name.
    if (platform::utf8::lossy(name) == current || name == also_kept) continue;
    // A folder that lacks either file may belong to a writer still at work, so it is left alone
    // and does not use up one of the kept places.
    if (!is_regular_following_links(folder / kImagesFileName) ||
        !is_regular_following_links(folder / kAnnotationsFileName))
      continue;
    candidates.push_back(name);
  }
  // Greatest first; std::string compares its bytes unsigned, so ULID names sort newest first.
  std::sort(candidates.begin(), candidates.end(), std::greater<>());
  // Starts after the generations to keep, which are at the front. If the number kept were 2 and
  // there were 5 candidates, indexes 2 to 4 would go. The current generation is not in the list
  // and comes on top.
  for (std::size_t i = kSupersededGenerationsKept; i < candidates.size(); ++i) {
    std::error_code removed;
    fs::remove_all(generations / candidates[i], removed);
    // A folder that can't be removed is only logged, and the loop goes on with the others.
    if (removed)
      platform::log::warn(kLogTarget, kPruneFailedWarning,
                          {{"error", error_code_text(removed)}, {"generation", platform::utf8::lossy(candidates[i])}});
  }
}

}  // namespace kestrova::project_store::workspace
