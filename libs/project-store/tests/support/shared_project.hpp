#pragma once
// A small shared project on disk for the download tests: a project file, a committed generation
// of the given image paths, and each image's file.

#include <filesystem>
#include <string>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/project_store/project.hpp"

namespace kestrova::project_store::testing {

struct SharedProject {
  project::ProjectFile file;
  std::vector<domain::ImageRecord> images;
  std::vector<domain::Annotation> annotations;
};

// Images at `paths` under "images", labels under "labels"; no files are written.
SharedProject shared_project(const std::vector<std::string>& paths);

// Writes the project file, a generation (when `with_manifest`) and "bytes of {path}" for each
// image whose path stays inside.
void write_shared(const std::filesystem::path& root, const SharedProject& project, bool with_manifest = true);

}  // namespace kestrova::project_store::testing
