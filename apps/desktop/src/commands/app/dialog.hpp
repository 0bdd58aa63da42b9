#pragma once
// The native file pickers: a folder, or a ZIP archive to save. Each answers the chosen path as
// text (invalid UTF-8 replaced), or null when the user closed the picker without choosing.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/domain/error.hpp"

namespace kestrova::desktop::run {
class AppHandle;
}

namespace kestrova::desktop::commands::dialog {

inline constexpr std::string_view kPickFolder = "dialog_pick_folder";
inline constexpr std::string_view kPickSaveFile = "dialog_pick_save_file";
inline constexpr std::string_view kCancelledCode = "dialog.cancelled";
inline constexpr std::string_view kFolderClosedMessage = "folder picker closed unexpectedly";
inline constexpr std::string_view kSaveClosedMessage = "save dialog closed unexpectedly";
inline constexpr std::string_view kZipFilterName = "Zip archive";
inline constexpr std::string_view kZipPattern = "*.zip";

// Waits for the user's answer. When nothing takes the request (no window) the answer is the
// closed-unexpectedly failure at once.
std::expected<std::optional<std::string>, domain::ErrorEnvelope> pick_folder(run::AppHandle& app);
std::expected<std::optional<std::string>, domain::ErrorEnvelope> pick_save_file(run::AppHandle& app,
                                                                              std::string default_name);

}  // namespace kestrova::desktop::commands::dialog
