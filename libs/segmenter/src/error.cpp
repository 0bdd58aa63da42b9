/*
 * Builds SegmenterError values for file failures and turns any stored error into a fixed code or a
 * readable sentence. The error sits in a variant: the io factories fill it with an Io alternative,
 * code() looks up a table by the alternative's index, and message() visits it with one lambda per
 * alternative. A new alternative therefore needs a lambda in message() and an entry at the
 * matching position in kCodes.
 */
#include "kestrova/segmenter/error.hpp"

#include <fmt/format.h>

#include "kestrova/platform/os_error.hpp"

namespace kestrova::segmenter::error {
namespace {

// Merges several lambdas into one callable whose overloads std::visit picks by alternative type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

// Codes in the system and generic categories hold plain OS error numbers, so their text comes from
// the platform helper; a code of another category supplies its own message.
SegmenterError SegmenterError::io(std::filesystem::path path, const std::error_code& cause) {
  std::string text = cause.category() == std::system_category() || cause.category() == std::generic_category()
                         ? platform::os_error_text(cause.value())
                         : cause.message();
  return Io{std::move(path), std::move(text)};
}

SegmenterError SegmenterError::io(std::filesystem::path path, std::string cause) {
  return Io{std::move(path), std::move(cause)};
}

std::string_view SegmenterError::code() const { return kCodes[value_.index()]; }

std::string SegmenterError::message() const {
  // There is no catch-all lambda, so an alternative left unhandled here stops the build instead of
  // yielding an empty message.
  return std::visit(
      Overload{
          [](const UnknownModel& e) { return fmt::format("unknown model id: {}", e.model_id); },
          [](const ModelNotInstalled& e) { return fmt::format("model {} is not installed", e.model_id); },
          [](const LicenseNotAccepted& e) {
            return fmt::format("the licence for {} has not been accepted", e.model_id);
          },
          [](const DownloadFailed& e) { return fmt::format("download of {} failed: {}", e.file, e.cause); },
          [](const ChecksumMismatch& e) {
            return fmt::format(
                "{} did not match its expected checksum (expected {}, got {}) — the download was corrupted or the "
                "file was tampered with",
                e.file, e.expected, e.actual);
          },
          [](const SizeMismatch& e) {
            return fmt::format("{} was {} bytes but {} were expected", e.file, e.actual, e.expected);
          },
          [](const Cancelled&) { return std::string("cancelled"); },
          [](const Io& e) { return fmt::format("failed to read or write {}: {}", e.path.string(), e.cause); },
          [](const ImageDecodeFailed& e) {
            return fmt::format("failed to decode image {}: {}", e.path.string(), e.cause);
          },
          [](const ModelSignatureMismatch& e) {
            return fmt::format(
                "{}: {} is {} in the model file, but this build sends {} — the model does not match the family it "
                "is registered under",
                e.model_id, e.input, e.found, e.expected);
          },
          [](const InferenceFailed& e) { return fmt::format("inference failed: {}", e.detail); },
          [](const NoProvider& e) { return fmt::format("no execution provider could be initialised: {}", e.detail); },
      },
      value_);
}

}  // namespace kestrova::segmenter::error
