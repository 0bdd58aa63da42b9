#pragma once
// The request of a new-project import (initialise or repair): the dataset folder and the layout
// of its source.

#include <expected>
#include <optional>
#include <string>

#include "commands/args.hpp"
#include "kestrova/platform/json_record.hpp"
#include "kestrova/project_store/project.hpp"

namespace kestrova::desktop::commands::project {

struct InitializeProjectRequest {
  std::string path;  // the dataset folder, used exactly as received
  std::string format;
  std::string images_path;
  std::optional<std::string> labels_path;
  std::optional<std::string> yaml_path;
  std::optional<std::string> coco_path;
  friend bool operator==(const InitializeProjectRequest&, const InitializeProjectRequest&) = default;
};

// The source a project file records for the request: root ".", the other fields moved over.
project_store::project::ProjectSource recorded_source(InitializeProjectRequest&& request);

}  // namespace kestrova::desktop::commands::project

namespace kestrova::platform::json {

// Absent and null optional keys both mean absent; other keys are ignored.
template <>
struct Record<desktop::commands::project::InitializeProjectRequest> {
  using R = desktop::commands::project::InitializeProjectRequest;
  static constexpr std::string_view name = "InitializeProjectRequest";
  static constexpr auto fields = std::tuple{field("path", &R::path),
                                            field("format", &R::format),
                                            field("imagesPath", &R::images_path),
                                            optional_field("labelsPath", &R::labels_path, Absent::omit),
                                            optional_field("yamlPath", &R::yaml_path, Absent::omit),
                                            optional_field("cocoPath", &R::coco_path, Absent::omit)};
};

}  // namespace kestrova::platform::json

namespace kestrova::desktop::commands {

template <>
struct ArgParser<project::InitializeProjectRequest> {
  static std::expected<project::InitializeProjectRequest, std::string> parse(const Json& v);
};

}  // namespace kestrova::desktop::commands
