#pragma once
// The one error of the image engine: five kinds, each naming the file (or a short label
// the building site chooses) and the cause.

#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrova::image_engine {

// An image decoder's or encoder's own error, kept as it gave it.
struct CodecError {
  std::string message;
  // A failure of the operating system: its message and " (os error N)".
  static CodecError from_os_error(int code);
};

struct UnsupportedExtension {
  std::string path;
};
struct DimensionsUnreadable {
  std::string path;
  CodecError source;
};
struct DecodeFailed {
  std::string path;
  CodecError source;
};
struct ThumbnailEncodeFailed {
  std::string path;
  CodecError source;
};
struct UnsupportedScientificRaster {
  std::string path;
  std::string reason;
};

class ImageEngineError {
 public:
  using Kind = std::variant<UnsupportedExtension, DimensionsUnreadable, DecodeFailed, ThumbnailEncodeFailed,
                            UnsupportedScientificRaster>;

  // Implicit from each kind, so a kind can be returned where the error is expected.
  template <typename T>
    requires std::is_constructible_v<Kind, T&&>
  ImageEngineError(T&& kind) : kind_(std::forward<T>(kind)) {}  // NOLINT(google-explicit-constructor)

  const Kind& kind() const { return kind_; }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(kind_); }
  const std::string& path() const;
  std::string message() const;

 private:
  Kind kind_;
};

// A path as text, bytes that are not UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace kestrova::image_engine
