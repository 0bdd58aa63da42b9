#pragma once
// Names of archive parts and of archives being written, and the test that tells an earlier
// export's archive from any other file.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kestrova::export_zip {

inline constexpr std::string_view kManifestEntry = "export-manifest.json";
inline constexpr std::string_view kPartialExtension = "zip.partial";

// Part `n` (from 1) of an archive: "{stem}-part{n}.zip" beside it, the stem being the file name
// less a final ".zip" in any case ("export" when the path has no usable name).
std::filesystem::path part_archive_path(const std::filesystem::path& archive, std::uint64_t n);

// The final path with its extension replaced by "zip.partial" (added when it has none).
std::filesystem::path partial_path(const std::filesystem::path& final_path);

// An earlier export's archive: a regular file, not a link, that opens as a ZIP archive with an
// "export-manifest.json" entry at its top. Anything else (a user's own archive, a folder, a
// link, a file that cannot be read) is not.
bool is_earlier_export_archive(const std::filesystem::path& path);

}  // namespace kestrova::export_zip
