#pragma once
// Where an export goes and whether it may go there; the one mapping of I/O failures of an
// export to "export." errors.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/domain/error.hpp"
#include "kestrova/export/config.hpp"
#include "kestrova/project_store/error.hpp"

namespace kestrova::export_ {

using domain::ErrorEnvelope;
using project_store::error::IoError;

inline constexpr std::string_view kInvalidNameCode = "export.invalid_name";
inline constexpr std::string_view kInvalidOutputCode = "export.invalid_output";
inline constexpr std::string_view kInvalidDestinationPath = "invalid destination path";
inline constexpr std::string_view kParentMissingCode = "export.parent_missing";
inline constexpr std::string_view kInsideRootCode = "export.inside_dataset_root";
inline constexpr std::string_view kInsideRootMessage = "the destination is inside the dataset being exported";
inline constexpr std::string_view kOutputExistsCode = "export.output_exists";
inline constexpr std::string_view kOutputDirExists = "output directory already exists: {}";
inline constexpr std::string_view kInvalidPartSizeCode = "export.invalid_part_size";
inline constexpr std::string_view kInvalidPartSizeMessage =
    "the maximum part size must be at least 1 MiB (1048576 bytes), or 0 for a single archive";
inline constexpr std::uint64_t kMinPartSizeBytes = 1024 * 1024;
inline constexpr std::string_view kWriteProbePrefix = ".kestrova-write-probe-";

struct DestinationCheck {
  bool ok = false;
  std::optional<std::string> code;
  std::optional<std::string> message;
  bool will_overwrite = false;
  friend bool operator==(const DestinationCheck&, const DestinationCheck&) = default;
};

struct ResolvedDestination {
  std::filesystem::path output;
  bool archive = false;
};

// A path as message text: invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The final component up to its last period, as text; a name whose only period leads is taken
// whole, and "." or ".." gives the empty text.
std::string file_stem_text(const std::filesystem::path& path);

// The output path; "export.invalid_name" for a folder name that breaks a rule, and
// "export.invalid_part_size" for an archive part size below 1 MiB (other than 0).
std::expected<ResolvedDestination, ErrorEnvelope> resolve_destination(const ExportDestination& destination);

// Never fails: every problem is a refusing answer. Creates and removes one probe file.
DestinationCheck check_destination(const std::filesystem::path& dataset_root, const ExportDestination& destination);

DestinationCheck blocked(std::string message);

ErrorEnvelope friendly_io_error(std::string_view path, const IoError& error);

}  // namespace kestrova::export_

namespace kestrova::platform::json {

template <>
struct Record<export_::DestinationCheck> {
  using T = export_::DestinationCheck;
  static constexpr std::string_view name = "DestinationCheck";
  static constexpr auto fields =
      std::tuple{field("ok", &T::ok), optional_field("code", &T::code, Absent::null),
                 optional_field("message", &T::message, Absent::null), field("willOverwrite", &T::will_overwrite)};
};

}  // namespace kestrova::platform::json
