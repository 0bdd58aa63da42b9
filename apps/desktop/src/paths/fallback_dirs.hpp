#pragma once
// The per-user folders' stand-ins under the shared temporary folder ("kestrova-logs",
// "kestrova-appdata"). Anyone can create names there, so a folder is used only when it is a
// real directory (never a link) owned by this user, and it is kept owner-only (0700).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova::desktop::paths {

inline constexpr std::string_view kTarget = "desktop::paths";
inline constexpr std::string_view kRefusedFolder = "refusing a temporary folder that is not safely ours";
inline constexpr std::string_view kFailedPrivateFolder = "failed to create private temporary folder {}: {}";
inline constexpr std::string_view kNoPrivateFolder = "could not prepare a private temporary folder";

// `temp_dir`/`name`, created 0700 when missing (with missing parents of the temporary folder
// itself made as usual), or tightened to 0700 when it exists and is ours. When that name is a
// link, not a directory, or owned by another user, it is left alone, a warning is logged and a
// new private folder "`name`-XXXXXX" beside it is used instead. The error names the folder and
// the system's reason.
std::expected<std::filesystem::path, std::string> private_fallback_dir(const std::filesystem::path& temp_dir,
                                                                        std::string_view name);

// The setup step's form: `fallback` is the temporary folder joined with the stand-in's name.
// Answers the private folder to use; when none can be made, logs why and answers `fallback`
// unchanged (whatever then writes there reports its own failure).
std::filesystem::path secure_fallback_dir(const std::filesystem::path& fallback);

}  // namespace kestrova::desktop::paths
