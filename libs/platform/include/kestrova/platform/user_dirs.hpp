#pragma once
// Per-user folders of the application on Linux, after the XDG base-directory rules.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::platform::user_dirs {

// Reads one environment variable; the default reads the process environment.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

struct UserDirs {
  std::optional<std::filesystem::path> data_dir;  // {XDG data home}/{application id}
  std::optional<std::filesystem::path> log_dir;   // data_dir/logs
};

// The XDG data home is XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share when
// HOME is absolute; with neither, the folders cannot be named.
UserDirs resolve_user_dirs(std::string_view application_id, const EnvLookup& env = process_env());

// TMPDIR when it is set (unchanged, even when empty), else "/tmp".
std::filesystem::path temp_dir(const EnvLookup& env = process_env());

}  // namespace kestrova::platform::user_dirs
