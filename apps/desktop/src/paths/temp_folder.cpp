/*
 * Chooses the base folder for temporary files and joins the profiling folder to it; a TMPDIR of
 * "tmp" fails the leading slash test and gives /tmp.
 */
#include "paths/temp_folder.hpp"

#include <cstdlib>

namespace kestrova::desktop::paths {

std::filesystem::path usable_temp_dir(const char* tmpdir) {
  if (tmpdir != nullptr && tmpdir[0] == '/') return std::filesystem::path(tmpdir);
  return std::filesystem::path(kDefaultTempDir);
}

std::filesystem::path usable_temp_dir() { return usable_temp_dir(std::getenv("TMPDIR")); }

std::filesystem::path ort_profiles_dir() { return usable_temp_dir() / kOrtProfilesFolder; }

}  // namespace kestrova::desktop::paths
