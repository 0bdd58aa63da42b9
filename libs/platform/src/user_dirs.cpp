/*
 * Works out the per-user data, log and temporary directories from environment variables read
 * through a lookup passed in by the caller. It builds paths without creating anything on disk.
 */
#include "kestrova/platform/user_dirs.hpp"

#include <cstdlib>
#include <string>

namespace kestrova::platform::user_dirs {

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

UserDirs resolve_user_dirs(std::string_view application_id, const EnvLookup& env) {
  std::optional<std::filesystem::path> base;
  // A relative XDG_DATA_HOME counts as unset and HOME is tried next. If neither is absolute, both
  // directories stay unset.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    base = std::filesystem::path(*xdg);
  } else if (auto home = env("HOME"); home && std::filesystem::path(*home).is_absolute()) {
    base = std::filesystem::path(*home) / ".local" / "share";
  }
  UserDirs dirs;
  if (!base) return dirs;
  dirs.data_dir = *base / std::string(application_id);
  dirs.log_dir = *dirs.data_dir / "logs";
  return dirs;
}

std::filesystem::path temp_dir(const EnvLookup& env) {
  if (auto t = env("TMPDIR")) return std::filesystem::path(*t);
  return std::filesystem::path("/tmp");
}

}  // namespace kestrova::platform::user_dirs
