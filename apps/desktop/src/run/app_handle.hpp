#pragma once
// What the running application offers its commands besides the state: events to the page,
// the per-user folders the window layer names, the configured version and the file pickers.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::desktop::run {

struct PickerRequest {
  std::string proposed_name;  // save pickers only
  // Name and glob patterns ("*.zip").
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};
// The chosen path, or nothing when the user cancelled.
using PickerDone = std::function<void(std::optional<std::filesystem::path>)>;

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Any thread.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // The per-user log and data folders, when the platform can name them.
  virtual std::optional<std::filesystem::path> log_dir() const = 0;
  virtual std::optional<std::filesystem::path> data_dir() const = 0;
  virtual std::string version() const = 0;
  // The native file pickers over the main window. Any thread. Without a window nothing shows
  // the request: it and `done` are dropped unanswered.
  virtual void pick_folder(PickerRequest, PickerDone) {}
  virtual void pick_save_file(PickerRequest, PickerDone) {}
};

}  // namespace kestrova::desktop::run
