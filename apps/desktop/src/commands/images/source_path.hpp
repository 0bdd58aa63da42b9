#pragma once
// The image commands' way to an image of the open project: the id parsed, the record looked up
// and copied out with its source file under the open-project lock, which is let go before any
// file is touched. Shared by the view, the thumbnails and the display tiles.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/call.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/editing/open_project.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands {
class Invocation;
}

namespace kestrova::desktop::commands::images {

inline constexpr std::string_view kInvalidIdCode = "images.invalid_id";
inline constexpr std::string_view kInvalidIdMessage = "invalid image id";
inline constexpr std::string_view kNoProjectOpenCode = "images.no_project_open";
inline constexpr std::string_view kNoProjectOpenMessage = "no project is open";
inline constexpr std::string_view kNotFoundCode = "images.not_found";
inline constexpr std::string_view kNotFoundMessage = "image not found";
inline constexpr std::string_view kInvalidPathCode = "images.invalid_path";
inline constexpr std::string_view kInvalidPathMessage = "image path leaves the dataset folder: {}";
// With the image engine's text as the message.
inline constexpr std::string_view kScientificInspectFailedCode = "images.scientific_inspect_failed";

// One image as a job needs it, with no reference into the open project.
struct ImageSource {
  std::string project_text;  // "prj_…"
  std::string image_text;    // "img_…"
  domain::ImageRecord record;
  std::filesystem::path path;       // the source file
  std::filesystem::path read_root;  // the folder it is read beneath (read_root below)
};

// "images.invalid_id" for text that is not an image id.
std::expected<domain::ImageId, domain::ErrorEnvelope> parse_image_id(std::string_view text);

// The project's root joined with its source's imagesPath, then with the record's relative path.
// An absolute imagesPath replaces the root; a relative path that leaves the dataset folder (a
// ".." segment, an absolute path) is refused with "images.invalid_path".
std::expected<std::filesystem::path, domain::ErrorEnvelope> join_source_path(const std::filesystem::path& root,
                                                                           const std::filesystem::path& images_path,
                                                                           std::string_view relative_path);
std::expected<std::filesystem::path, domain::ErrorEnvelope> source_path(const editing::OpenProject& project,
                                                                      const domain::ImageRecord& record);

// The folder an image's file is read beneath: the dataset's folder, or the images folder itself
// when it is recorded outside the dataset's.
std::filesystem::path read_root(const std::filesystem::path& root, const std::filesystem::path& images_path);

// The image's file as its reader is to open it: every link on the way resolved, none leading out
// of `root` (which may be empty: no check). A way out fails with the text of an unreadable file;
// a file that cannot be reached for another reason keeps its path, for its reader to report as
// usual. Touches the file system: never call it under the open-project lock.
std::expected<std::filesystem::path, std::string> readable_path(const std::filesystem::path& root,
                                                                const std::filesystem::path& path);

// Locks the open project, finds the image and copies it out ("images.no_project_open",
// "images.not_found", "images.invalid_path").
std::expected<ImageSource, domain::ErrorEnvelope> copy_image_source(state::AppState& state, const domain::ImageId& id);

// parse_image_id, then the same.
std::expected<ImageSource, domain::ErrorEnvelope> copy_image_source(state::AppState& state, std::string_view image_id);

// The opening of a command on one image: its "imageId" argument as given, the application
// state, and the image copied out. Fails with the answer to give (a refusal or an error).
struct ImageCall {
  std::string image_id;
  std::shared_ptr<state::AppState> state;
  ImageSource image;
};
std::expected<ImageCall, Outcome> open_image_call(const Invocation& in);

}  // namespace kestrova::desktop::commands::images
