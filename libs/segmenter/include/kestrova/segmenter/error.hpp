#pragma once
// The one error of the segmentation component: twelve variants, each with its own code and
// message text.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace kestrova::segmenter::error {

struct UnknownModel { std::string model_id; };
struct ModelNotInstalled { std::string model_id; };
struct LicenseNotAccepted { std::string model_id; };
// How a transfer failed, for the words the user reads; `cause` keeps the transport's own text.
enum class DownloadFailure : std::uint8_t {
  Unreachable,  // no answer from the server: name resolution, connection, proxy, TLS
  Refused,      // the server answered with an error status
  BrokenOff,    // the body stopped part way
  NotProvided,  // an installation was given no file of that name
};
struct DownloadFailed {
  std::string file;
  std::string cause;
  DownloadFailure failure = DownloadFailure::Unreachable;
  long status = 0;  // the HTTP status of a refusal
};
struct ChecksumMismatch { std::string file; std::string expected; std::string actual; };
struct SizeMismatch { std::string file; std::uint64_t expected = 0; std::uint64_t actual = 0; };
struct Cancelled {};
struct Io { std::filesystem::path path; std::string cause; };
struct ImageDecodeFailed { std::filesystem::path path; std::string cause; };
struct ModelSignatureMismatch { std::string model_id; std::string input; std::string expected; std::string found; };
struct InferenceFailed { std::string detail; };
struct NoProvider { std::string detail; };

using Variant = std::variant<UnknownModel, ModelNotInstalled, LicenseNotAccepted, DownloadFailed, ChecksumMismatch,
                             SizeMismatch, Cancelled, Io, ImageDecodeFailed, ModelSignatureMismatch,
                             InferenceFailed, NoProvider>;

class SegmenterError {
 public:
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  SegmenterError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: every variant converts

  // The Io variant with the operating system's description of the cause.
  static SegmenterError io(std::filesystem::path path, const std::error_code& cause);
  static SegmenterError io(std::filesystem::path path, std::string cause);

  std::string_view code() const;
  std::string message() const;
  const Variant& value() const { return value_; }
  template <class V>
  bool is() const { return std::holds_alternative<V>(value_); }

 private:
  Variant value_;
};

// The codes, indexed by the variant's position.
inline constexpr std::string_view kCodes[] = {
    "segmenter.unknown_model",        "segmenter.model_not_installed", "segmenter.license_not_accepted",
    "segmenter.download_failed",      "segmenter.checksum_mismatch",   "segmenter.size_mismatch",
    "segmenter.cancelled",            "segmenter.io_failed",           "segmenter.image_decode_failed",
    "segmenter.model_signature_mismatch", "segmenter.inference_failed", "segmenter.no_provider",
};
static_assert(std::size(kCodes) == std::variant_size_v<Variant>);

}  // namespace kestrova::segmenter::error
