/*
 * Leads from an image id given as text to a copy of its record and the path of its source file.
 * The id is parsed first, then the record is looked up and its path joined under the open-project
 * lock, and the result holds copies that stay valid after the lock is let go. Resolving links is a
 * separate, later step, because it touches the file system. Each failure comes back as an error
 * value for the command to answer with.
 */
#include "commands/images/source_path.hpp"

#include <fmt/format.h>

#include <utility>

#include "commands/dispatcher.hpp"
#include "kestrova/platform/beneath.hpp"
#include "kestrova/platform/quote.hpp"

namespace kestrova::desktop::commands::images {
namespace fs = std::filesystem;

std::expected<domain::ImageId, domain::ErrorEnvelope> parse_image_id(std::string_view text) {
  auto id = domain::ImageId::parse(text);
  if (!id) return std::unexpected(domain::ErrorEnvelope::make(std::string(kInvalidIdCode), std::string(kInvalidIdMessage)));
  return *id;
}

std::expected<std::filesystem::path, domain::ErrorEnvelope> join_source_path(const std::filesystem::path& root,
                                                                           const std::filesystem::path& images_path,
                                                                           std::string_view relative_path) {
  // Records come from project files anyone with the folder can write.
  if (domain::image::path_escapes_root(relative_path))
    return std::unexpected(domain::ErrorEnvelope::make(
        std::string(kInvalidPathCode),
        fmt::format(fmt::runtime(kInvalidPathMessage), platform::quote::cut(relative_path))));
  // With root "/data/p" and relative path "a/b.tif", an images path of "images" gives
  // "/data/p/images/a/b.tif", while "/mnt/scans" gives "/mnt/scans/a/b.tif".
  return root / images_path / relative_path;
}

std::expected<std::filesystem::path, domain::ErrorEnvelope> source_path(const editing::OpenProject& project,
                                                                      const domain::ImageRecord& record) {
  return join_source_path(project.root, project.project.source.images_path, record.relative_path);
}

fs::path read_root(const fs::path& root, const fs::path& images_path) {
  // For "images" the boundary is the project root; for "../scans" it is the joined images folder.
  // With the project root as boundary, each file of such an outside folder would count as leading
  // out.
  return domain::image::path_escapes_root(images_path.native()) ? root / images_path : root;
}

std::expected<fs::path, std::string> readable_path(const fs::path& root, const fs::path& path) {
  if (root.empty()) return path;
  auto resolved = platform::beneath::resolve(root, platform::beneath::inside(root, path));
  if (resolved) return std::move(*resolved);
  if (resolved.error() == platform::beneath::kLeadsOut) return std::unexpected(platform::beneath::error_text(resolved.error()));
  return path;
}

std::expected<ImageSource, domain::ErrorEnvelope> copy_image_source(state::AppState& state, const domain::ImageId& id) {
  auto open = state.open_project.lock_recover();
  if (!open->has_value())
    return std::unexpected(
        domain::ErrorEnvelope::make(std::string(kNoProjectOpenCode), std::string(kNoProjectOpenMessage)));
  const editing::OpenProject& project = **open;
  const domain::ImageRecord* record = project.record(id);
  if (record == nullptr)
    return std::unexpected(domain::ErrorEnvelope::make(std::string(kNotFoundCode), std::string(kNotFoundMessage)));
  auto path = source_path(project, *record);
  if (!path) return std::unexpected(std::move(path.error()));
  // Built while the guard is still held: the record pointer leads into the open project, so the
  // record is copied here and not referred to.
  return ImageSource{project.project.project_id.to_string(), id.to_string(), *record, std::move(*path),
                     read_root(project.root, project.project.source.images_path)};
}

std::expected<ImageSource, domain::ErrorEnvelope> copy_image_source(state::AppState& state, std::string_view image_id) {
  auto id = parse_image_id(image_id);
  if (!id) return std::unexpected(std::move(id.error()));
  return copy_image_source(state, *id);
}

std::expected<ImageCall, Outcome> open_image_call(const Invocation& in) {
  auto image_id = in.args().required<std::string>("imageId");
  if (!image_id) return std::unexpected(std::move(image_id.error()));
  auto state = in.state();
  if (!state) return std::unexpected(std::move(state.error()));
  auto image = copy_image_source(**state, *image_id);
  if (!image) return std::unexpected(std::move(image.error()));
  // The argument text is moved only now, after the lookup above has read it.
  return ImageCall{std::move(*image_id), std::move(*state), std::move(*image)};
}

}  // namespace kestrova::desktop::commands::images
