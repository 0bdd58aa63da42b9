#pragma once
// The one entry of every dataset import: the importer is chosen by the source's format text.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kestrova/domain/error.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/formats/import/resolution.hpp"
#include "kestrova/formats/import/yolo_lines.hpp"
#include "kestrova/platform/work.hpp"
#include "kestrova/formats/import_result.hpp"

namespace kestrova::formats::import {

inline constexpr std::string_view kUnsupportedFormat = "import.unsupported_format";
inline constexpr std::string_view kNoCocoFilesMessage = "no COCO annotation files found";

// The importer of the source's format in the format catalogue, the format compared exactly.
// `progress` and `is_cancelled` are called on this thread only, `is_cancelled` right after each
// `progress`. A cancelled import is a result with `cancelled` set, never an error.
std::expected<formats::ImportResult, domain::ErrorEnvelope> import_with_progress(const std::filesystem::path& root,
                                                                               const Source& source,
                                                                               const domain::UserId& creator,
                                                                               const platform::work::Controls& controls);

// A COCO detection or polygon source: the annotation files under its COCO path.
std::expected<formats::ImportResult, domain::ErrorEnvelope> import_coco(const std::filesystem::path& root,
                                                                        const Source& source, bool polygon,
                                                                        const domain::UserId& creator,
                                                                        const platform::work::Controls& controls);

}  // namespace kestrova::formats::import
