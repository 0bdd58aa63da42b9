#pragma once
// Raster files made at test time by make_rasters.py (tifffile, pydicom, dcmtk), once per group
// and test process, in a folder removed at exit.

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "kestrova/testing/build_paths.hpp"
#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::image_engine::test_fixtures {

inline const test_support::TempDir& fixture_dir() {
  static const test_support::TempDir dir("kestrova-rasters");
  return dir;
}

// The path of `file`, after the generator's group `group` has been written.
inline std::filesystem::path raster(const std::string& group, const std::string& file) {
  static std::mutex mutex;
  static std::set<std::string> made;
  std::lock_guard lock(mutex);
  if (!made.contains(group)) {
    const std::string script = std::string(kestrova::test_support::source_dir()) + "/libs/image-engine/tests/support/make_rasters.py";
    const std::string command =
        "/usr/bin/python3 '" + script + "' '" + fixture_dir().path().string() + "' " + group + " >/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("fixture generation failed: " + group);
    made.insert(group);
  }
  return fixture_dir().path() / file;
}

}  // namespace kestrova::image_engine::test_fixtures
