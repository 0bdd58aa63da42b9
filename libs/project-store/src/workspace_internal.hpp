#pragma once
// Internal: steps shared by the direct and the copy-backed corpus readers.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/project_store/workspace.hpp"

namespace kestrova::project_store::detail {

std::expected<void, ProjectStoreError> check_schema(const workspace::GenerationManifest& manifest);

struct VerifiedFile {
  std::filesystem::path location;
  std::string bytes;
};

// The file a manifest entry names, opened beneath the dataset folder, its bytes kept only as they
// were digested and only when they match the manifest's digest: a file that changes while it is
// read is refused, never parsed. With `keep_bytes` false only the check is made, as a stream.
std::expected<VerifiedFile, ProjectStoreError> read_verified(const std::filesystem::path& workspace_dir,
                                                             const workspace::GenerationFile& file,
                                                             bool keep_bytes = true);

// The records of a JSON Lines text, parsed in parts and not yet joined, so that the text can be
// let go first.
template <class Record>
struct ParsedLines {
  std::vector<std::vector<Record>> parts;
};

template <class Record>
std::expected<ParsedLines<Record>, ProjectStoreError> parse_jsonl_parts(const std::filesystem::path& path,
                                                                       std::string_view bytes);
// The annotations of a JSON Lines text in runs of one image each, by parts in file order.
std::expected<std::vector<std::vector<workspace::AnnotationRun>>, ProjectStoreError> parse_annotation_runs(
    const std::filesystem::path& path, std::string_view bytes);
// The parts' records in order, one list; the parts are emptied on the way.
template <class Record>
std::vector<Record> join_parts(ParsedLines<Record>&& parsed);

// A corpus whose images are read (`images_parsed` told) and whose annotations are parsed but not
// yet joined; messages name each file under the workspace folder.
struct CorpusParts {
  workspace::Corpus corpus;
  ParsedLines<domain::Annotation> annotations;
};

// A generation's image records, `images_parsed` told of them; messages name the file under the
// workspace folder.
std::expected<std::vector<domain::ImageRecord>, ProjectStoreError> parse_images(
    const std::filesystem::path& workspace_dir, const workspace::GenerationManifest& manifest, std::string_view images,
    const workspace::ImagesParsed& images_parsed = {});

std::expected<CorpusParts, ProjectStoreError> parse_corpus_parts(const std::filesystem::path& workspace_dir,
                                                                 const workspace::GenerationManifest& manifest,
                                                                 std::string_view images,
                                                                 std::string_view annotations,
                                                                 const workspace::ImagesParsed& images_parsed = {});
workspace::Corpus join_corpus(CorpusParts&& parts);

// A corpus of the records and the runs, counted.
workspace::GroupedCorpus grouped_of(std::vector<domain::ImageRecord>&& images,
                                    std::vector<std::vector<workspace::AnnotationRun>>&& runs);

}  // namespace kestrova::project_store::detail
