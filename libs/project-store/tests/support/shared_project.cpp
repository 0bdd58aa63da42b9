/*
 * Builds a project in memory and, as a separate step, writes it under a root, so the records can
 * be changed in between. A failed project file or generation throws, which ends the test's set-up
 * at once.
 */
#include "support/shared_project.hpp"

#include <stdexcept>

#include "kestrova/project_store/workspace.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::testing {

SharedProject shared_project(const std::vector<std::string>& paths) {
  SharedProject out;
  out.file.project_id = domain::ProjectId::generate();
  out.file.source.images_path = "images";
  out.file.source.labels_path = "labels";
  out.file.source.format = "yolo_detection";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    domain::ImageRecord r;
    // Made from a constant and i + 1, so image ids repeat from run to run and between projects;
    // only project_id is generated afresh.
    r.id = domain::ImageId(platform::Ulid(0x0190000000010000ULL, i + 1));
    r.relative_path = paths[i];
    r.width = 4;
    r.height = 4;
    r.revision = 1;
    out.images.push_back(std::move(r));
  }
  return out;
}

void write_shared(const std::filesystem::path& root, const SharedProject& project, bool with_manifest) {
  if (!project::write_project_file(root, project.file)) throw std::runtime_error("cannot write the project file");
  if (with_manifest && !workspace::write_materialized(root, project.images, project.annotations))
    throw std::runtime_error("cannot write the generation");
  // An escaping path still goes into the generation above, but its file is skipped.
  for (const domain::ImageRecord& r : project.images)
    if (!domain::image::path_escapes_root(r.relative_path))
      write_bytes(root / project.file.source.images_path / r.relative_path, "bytes of " + r.relative_path);
}

}  // namespace kestrova::project_store::testing
