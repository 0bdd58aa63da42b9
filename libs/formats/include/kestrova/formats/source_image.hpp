#pragma once
// The exporters' copy of one source image: byte for byte, opened beneath the dataset's folder so
// that a link there to a file of this computer is never copied out.

#include <expected>
#include <filesystem>
#include <string_view>

namespace kestrova::formats::source_image {

// The warning of an image left out because its file could not be read ({} the error's text).
inline constexpr std::string_view kUnreadableWarning = "image file could not be read ({}); skipped";

struct CopyFailure {
  bool source = false;  // the source could not be opened: the image is left out, the export goes on
  int code = 0;         // errno
};

// Replaces `destination` with the file `source`, with its permission bits. `source` is opened
// beneath `root` (links out of it refused, platform::beneath); an empty root opens it by path.
std::expected<void, CopyFailure> copy(const std::filesystem::path& root, const std::filesystem::path& source,
                                      const std::filesystem::path& destination);

}  // namespace kestrova::formats::source_image
