#pragma once
// The shared temporary folder for files the application leaves there (profiling output). An
// empty or relative TMPDIR would name a folder under wherever the program was started, so only
// an absolute one is taken.

#include <filesystem>
#include <string_view>

namespace kestrova::desktop::paths {

inline constexpr std::string_view kDefaultTempDir = "/tmp";
inline constexpr std::string_view kOrtProfilesFolder = "kestrova-ort-profiles";

// `tmpdir` is TMPDIR's value, or null when it is unset.
std::filesystem::path usable_temp_dir(const char* tmpdir);
// From the process environment.
std::filesystem::path usable_temp_dir();

// {usable temp dir}/kestrova-ort-profiles.
std::filesystem::path ort_profiles_dir();

}  // namespace kestrova::desktop::paths
