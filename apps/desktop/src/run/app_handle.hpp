#pragma once
// What the running application offers its commands besides the state: events to the page,
// the per-user folders the window layer names, and the configured version.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::webview {
class Host;
}

namespace kestrova::desktop::run {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Any thread.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // The per-user log and data folders, when the platform can name them.
  virtual std::optional<std::filesystem::path> log_dir() const = 0;
  virtual std::optional<std::filesystem::path> data_dir() const = 0;
  virtual std::string version() const = 0;
  // The window host; none in the headless runner.
  virtual webview::Host* host() { return nullptr; }
};

}  // namespace kestrova::desktop::run
