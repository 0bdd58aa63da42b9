/*
 * Parses the JSON argument of a new-project import into a request, and converts such a request
 * into the source record of a project file.
 */
#include "commands/project/initialize_request.hpp"

#include <utility>

#include "kestrova/platform/json.hpp"

namespace kestrova::desktop::commands {

namespace project {

// Leaves request.path unread, so the record does not hold where the dataset folder lies. Optional
// paths absent from the request stay absent in the source.
project_store::project::ProjectSource recorded_source(InitializeProjectRequest&& request) {
  project_store::project::ProjectSource source;
  source.root = ".";
  source.format = std::move(request.format);
  source.images_path = std::move(request.images_path);
  source.labels_path = std::move(request.labels_path);
  source.coco_path = std::move(request.coco_path);
  source.yaml_path = std::move(request.yaml_path);
  return source;
}

}  // namespace project

std::expected<project::InitializeProjectRequest, std::string> ArgParser<project::InitializeProjectRequest>::parse(
    const Json& v) {
  auto parsed = platform::json::from_value<project::InitializeProjectRequest>(v);
  if (!parsed) return std::unexpected(parsed.error().text());
  return std::move(*parsed);
}

}  // namespace kestrova::desktop::commands
