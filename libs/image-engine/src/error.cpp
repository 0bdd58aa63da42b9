/*
 * Supplies the text behind image engine errors. An ImageEngineError holds one of several kinds in
 * a variant, and both path() and message() visit it, so each kind must have a path.
 */
#include "kestrova/image_engine/error.hpp"

#include <fmt/format.h>

#include "kestrova/platform/os_error.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::image_engine {
namespace {

// Merges the lambdas into one callable, letting std::visit pick by type; a kind without a matching
// lambda does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

CodecError CodecError::from_os_error(int code) { return {platform::os_error_text(code)}; }

const std::string& ImageEngineError::path() const {
  // The explicit reference return type matters: without it the lambda would return a copy and
  // path() a dangling reference.
  return std::visit([](const auto& k) -> const std::string& { return k.path; }, kind_);
}

std::string ImageEngineError::message() const {
  return std::visit(
      Overloaded{
          [](const UnsupportedExtension& k) { return fmt::format("unsupported image extension: {}", k.path); },
          [](const DimensionsUnreadable& k) {
            return fmt::format("failed to read image dimensions for {}: {}", k.path, k.source.message);
          },
          [](const DecodeFailed& k) { return fmt::format("failed to decode image {}: {}", k.path, k.source.message); },
          [](const ThumbnailEncodeFailed& k) {
            return fmt::format("failed to encode thumbnail for {}: {}", k.path, k.source.message);
          },
          [](const UnsupportedScientificRaster& k) {
            return fmt::format("unsupported scientific raster {}: {}", k.path, k.reason);
          },
      },
      kind_);
}

// The conversion is lossy, so the result is for messages, not for opening the file again.
std::string display_path(const std::filesystem::path& path) { return platform::utf8::lossy(path.native()); }

}  // namespace kestrova::image_engine
