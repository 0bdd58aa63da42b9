#pragma once
// The exporters' copy of one source image: byte for byte, opened beneath the dataset's folder so
// that a link there to a file of this computer is never copied out.

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "kestrova/formats/diagnostics.hpp"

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

// An exporter's copy of the image at `relative_path`, after the test-only file fault point: true
// when copied; false when its source cannot be read, with the warning added to `warnings` (the
// image is left out, the export goes on); the errno of any other failure.
std::expected<bool, int> copy_or_skip(const std::filesystem::path& root, const std::filesystem::path& source,
                                      const std::filesystem::path& destination, std::string_view relative_path,
                                      std::vector<diagnostics::ImportDiagnostic>& warnings);

}  // namespace kestrova::formats::source_image
