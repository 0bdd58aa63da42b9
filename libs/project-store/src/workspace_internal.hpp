#pragma once
// Internal: steps shared by the direct and the copy-backed corpus readers.

#include <expected>
#include <filesystem>
#include <string_view>

#include "kestrova/project_store/workspace.hpp"

namespace kestrova::project_store::detail {

std::expected<void, ProjectStoreError> check_schema(const workspace::GenerationManifest& manifest);

// Parses the images (telling `images_parsed`), then the annotations; messages name each file under `workspace_dir`.
std::expected<workspace::Corpus, ProjectStoreError> parse_corpus(const std::filesystem::path& workspace_dir,
                                                                 const workspace::GenerationManifest& manifest,
                                                                 std::string_view images,
                                                                 std::string_view annotations,
                                                                 const workspace::ImagesParsed& images_parsed = {});

}  // namespace kestrova::project_store::detail
