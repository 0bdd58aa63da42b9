/*
 * Words a failed model download or installation for the user and logs the technical detail beside
 * it. model_task_failure writes the log entry first, then picks download_text or install_text by
 * task, because the same error calls for different advice in each. An error without wording of its
 * own falls back to the component's message.
 */
#include "commands/segmenter/messages.hpp"

#include <fmt/format.h>

#include "commands/segmenter/jobs.hpp"
#include "kestrova/platform/log.hpp"

namespace kestrova::desktop::commands::segmenter {
namespace seg = kestrova::segmenter;
using seg::error::DownloadFailure;

namespace {

constexpr std::string_view kFailedWarning = "a model could not be downloaded or installed";
// Spliced in after "or" in two download messages, hence the lower case and no full stop.
constexpr std::string_view kHaveFiles = "install from model files you already have";

// Gives the half of the sentence after the colon, so each text starts in lower case or with a file
// name.
std::string download_text(const seg::error::SegmenterError& error) {
  using namespace seg::error;
  if (const auto* e = std::get_if<DownloadFailed>(&error.value())) {
    switch (e->failure) {
      case DownloadFailure::Refused:
        return fmt::format("the model server answered with an error (HTTP {}). Try again later, or {}.", e->status,
                           kHaveFiles);
      case DownloadFailure::BrokenOff:
        return "the connection broke off part way. Resume download goes on from where it stopped.";
      // Each failure not named above ends here, so a new DownloadFailure value reads as an
      // unreachable server until it gets a case.
      default:
        return fmt::format("the model server can't be reached. Check the connection, or {}.", kHaveFiles);
    }
  }
  if (const auto* e = std::get_if<SizeMismatch>(&error.value()))
    return fmt::format("{} came to {} bytes instead of {}. Download again to fetch it afresh.", e->file, e->actual,
                       e->expected);
  if (const auto* e = std::get_if<ChecksumMismatch>(&error.value()))
    return fmt::format("{} is not the published file (its checksum doesn't match). Download again to fetch it afresh.",
                       e->file);
  return error.message();
}

std::string install_text(const seg::error::SegmenterError& error) {
  using namespace seg::error;
  // NotProvided is the one download failure worded here: while installing, it means a file was
  // absent from the chosen folder. Others keep the component's message.
  if (const auto* e = std::get_if<DownloadFailed>(&error.value()); e && e->failure == DownloadFailure::NotProvided)
    return fmt::format("there is no file named {}. Choose the folder that holds all of the model's files.", e->file);
  if (const auto* e = std::get_if<ChecksumMismatch>(&error.value()))
    return fmt::format("{} is not the published file (its checksum doesn't match). Use the model's files exactly as "
                       "published.",
                       e->file);
  return error.message();
}

}  // namespace

domain::ErrorEnvelope model_task_failure(ModelTask task, const seg::registry::ModelSpec& model,
                                         seg::error::SegmenterError error) {
  const bool download = task == ModelTask::Download;
  platform::log::warn(kTarget, kFailedWarning,
                      {{"model_id", std::string(model.id)},
                       {"task", download ? "download" : "install"},
                       {"code", std::string(error.code())},
                       {"error", error.message()}});
  const std::string text = fmt::format("Couldn't {} {}: {}", download ? "download" : "install", model.display_name,
                                       download ? download_text(error) : install_text(error));
  // The code passes through unchanged, so a client can still branch on it whatever the wording,
  // for example "Couldn't install" followed by the model's display name, a colon and the text.
  return domain::ErrorEnvelope::make(std::string(error.code()), text);
}

}  // namespace kestrova::desktop::commands::segmenter
