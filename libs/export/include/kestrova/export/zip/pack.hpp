#pragma once
// Packing a finished staging folder into one ZIP archive or several self-contained parts:
// every part holds all top-level files, an image travels with its label, validation first.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kestrova/domain/error.hpp"
#include "kestrova/export/zip/parts.hpp"
#include "kestrova/export/zip/zip_writer.hpp"
#include "kestrova/platform/work.hpp"
#include "kestrova/project_store/error.hpp"

namespace kestrova::export_zip {

using Path = std::filesystem::path;
using domain::ErrorEnvelope;

// The file that marks a staging folder as this program's; never packed.
inline constexpr std::string_view kStagingMarker = ".kestrova-staging";
inline constexpr std::string_view kZipFailedCode = "export.zip_failed";

struct ListFailure {
  Path path;
  project_store::error::IoError error;
};

// Every file below `folder`, depth first, the entries of each folder in byte order of their
// names (links to folders are followed).
std::expected<void, ListFailure> collect_all_files(const Path& folder, std::vector<Path>& out);

// 0 validation, 1 test, 2 train, 3 anything else; by substrings of the lower-cased path.
std::uint8_t split_priority_from_path(const Path& path);

// "jpg", "jpeg", "png", "webp" in any case: stored, not deflated.
bool is_already_compressed(const Path& path);

struct ArchiveItem {
  std::vector<Path> files;  // an image and its label, or one other file
  std::uint64_t byte_total = 0;
  std::uint8_t split_priority = 3;
};

struct PartPlan {
  std::vector<Path> root_files;
  std::vector<std::vector<ArchiveItem>> parts;
  std::vector<Path> final_paths;
};

// The number of parts for `total` bytes at most `max_part` bytes each (at least 2).
std::uint64_t part_count(std::uint64_t total, std::uint64_t max_part);

// Lists, groups, sorts and plans; reads metadata only.
std::expected<PartPlan, ErrorEnvelope> plan_parts(const Path& staging, const Path& archive,
                                                  std::optional<std::uint64_t> max_part_size);

// Adds one file as one entry.
std::expected<void, ErrorEnvelope> write_entry(ZipWriter& writer, const Path& staging, const Path& file,
                                               const Path& temporary_archive);

// The archive paths written, in part order.
std::expected<std::vector<Path>, ErrorEnvelope> write_zip(const Path& staging, const Path& archive,
                                                          std::optional<std::uint64_t> max_part_size,
                                                          const platform::work::Controls& controls);

// The entry name of a file: its path below the staging folder, "/"-separated, as UTF-8 text.
std::string entry_name(const Path& staging, const Path& file);

}  // namespace kestrova::export_zip
