#pragma once
// Importing a further dataset into the open project: the dataset is read, its images copied into
// the project's images folder under names that clash with nothing there, its classes merged by
// name, and the new images added to the open project as uncommitted edits. All or nothing until
// the project file holds the merged classes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "commands/args.hpp"
#include "commands/project/summary.hpp"
#include "kestrova/domain/error.hpp"
#include "jobs/throttle.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/editing/open_project.hpp"
#include "kestrova/platform/json_record.hpp"
#include "run/app_handle.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::project {

inline constexpr std::string_view kProgressEvent = "import-progress";
inline constexpr std::string_view kPhaseRead = "read";
inline constexpr std::string_view kPhaseCopy = "copy";
inline constexpr std::string_view kPhaseFinish = "finish";
inline constexpr std::string_view kNoProjectOpen = "project.no_project_open";
inline constexpr std::string_view kNoProjectOpenMessage = "no project is open";
inline constexpr std::string_view kImportOnLocalCopy = "project.import_on_local_copy";
inline constexpr std::string_view kImportOnLocalCopyMessage =
    "images cannot be imported into a local copy; open the shared folder and import there";
inline constexpr std::string_view kImportIncompatible = "project.import_incompatible";
inline constexpr std::string_view kIncompatibleFormatMessage =
    "this project is {}, so a {} dataset cannot be imported into it";
inline constexpr std::string_view kIncompatibleKeypointsMessage =
    "this project has {} keypoints per object and the dataset has {}";
inline constexpr std::string_view kImportCancelledMessage = "the import was cancelled; nothing was added";
inline constexpr std::string_view kImportFailed = "project.import_failed";
inline constexpr std::string_view kCreateImagesDirMessage = "could not create images directory: {}";
inline constexpr std::string_view kCopyFailedMessage = "could not copy {}: {}";
inline constexpr std::string_view kAnotherProjectMessage =
    "another project was opened during the import, so nothing was added";
inline constexpr std::string_view kImagesOutsideMessage = "the project's images folder lies outside the dataset folder: {}";
inline constexpr std::string_view kRemoveWarning = "could not remove a file from an unfinished import";
inline constexpr std::string_view kIndexWarning = "could not index the imported images";
inline constexpr std::string_view kReviewSetWarning = "could not add the imported images to the review set";

struct ImportIntoOpenRequest {
  std::string path;
  std::string format;
  std::string images_path;
  std::optional<std::string> labels_path;
  std::optional<std::string> yaml_path;
  std::optional<std::string> coco_path;
  std::optional<domain::WorkflowStatus> target_workflow_status;
  std::optional<domain::DatasetSplit> target_split;
  std::optional<domain::ReviewSetId> target_review_set_id;
};

struct ImportIntoOpenOutcome {
  std::uint64_t images_imported = 0;
  std::uint64_t annotations_imported = 0;
  std::uint64_t classes_added = 0;
  ProjectSummary summary;
  Json to_json() const;
};

using ProgressReporter = std::function<void(std::string_view phase, std::uint64_t done, std::uint64_t total)>;

// "import-progress" for one job: the first report of a phase and every report whose done equals
// its total go out; other reports of a phase at least 100 ms apart.
class ImportProgress {
 public:
  ImportProgress(std::shared_ptr<run::AppHandle> app, std::string job_id);
  void operator()(std::string_view phase, std::uint64_t done, std::uint64_t total);

 private:
  std::shared_ptr<run::AppHandle> app_;
  std::string job_id_;
  jobs::ProgressThrottle throttle_;
};

// Image files this import created in the project's images folder; removed, in order, when the
// list is dropped while armed.
class CopiedFiles {
 public:
  CopiedFiles() = default;
  CopiedFiles(const CopiedFiles&) = delete;
  CopiedFiles& operator=(const CopiedFiles&) = delete;
  ~CopiedFiles();
  void add(std::filesystem::path file) { files_.push_back(std::move(file)); }
  // The copies now belong to the project.
  void disarm() { files_.clear(); }
  const std::vector<std::filesystem::path>& files() const { return files_; }

 private:
  std::vector<std::filesystem::path> files_;
};

// The name an image takes in the project's images folder, copying it there when the name is
// free. `in_use` gains the name taken. A name is free only when nothing is there (links are not
// followed); the copy is created exclusively, so an entry that appears meanwhile is compared like
// any other: equal bytes are taken over, anything else moves on to the next name.
std::expected<std::string, domain::ErrorEnvelope> place_copy(const std::filesystem::path& source_file,
                                                           std::string_view record_path,
                                                           const std::filesystem::path& images_dir,
                                                           std::unordered_set<std::string>& in_use,
                                                           CopiedFiles& copied);

std::expected<void, domain::ErrorEnvelope> guard_import_fits(const editing::OpenProject& project,
                                                           const std::filesystem::path& dataset,
                                                           const project_store::project::ProjectSource& source);

std::expected<ImportIntoOpenOutcome, domain::ErrorEnvelope> import_into_open(ImportIntoOpenRequest request,
                                                                           state::AppState& state,
                                                                           const ProgressReporter& report,
                                                                           const state::CancelFlag& cancel);

}  // namespace kestrova::desktop::commands::project

namespace kestrova::platform::json {
template <>
struct Record<desktop::commands::project::ImportIntoOpenRequest> {
  using R = desktop::commands::project::ImportIntoOpenRequest;
  static constexpr std::string_view name = "ImportIntoOpenRequest";
  static constexpr auto fields =
      std::tuple{field("path", &R::path),
                 field("format", &R::format),
                 field("imagesPath", &R::images_path),
                 optional_field("labelsPath", &R::labels_path, Absent::omit),
                 optional_field("yamlPath", &R::yaml_path, Absent::omit),
                 optional_field("cocoPath", &R::coco_path, Absent::omit),
                 optional_field("targetWorkflowStatus", &R::target_workflow_status, Absent::omit),
                 optional_field("targetSplit", &R::target_split, Absent::omit),
                 optional_field("targetReviewSetId", &R::target_review_set_id, Absent::omit)};
};
}  // namespace kestrova::platform::json

namespace kestrova::desktop::commands {
template <>
struct ArgParser<project::ImportIntoOpenRequest> {
  static std::expected<project::ImportIntoOpenRequest, std::string> parse(const Json& v);
};
}  // namespace kestrova::desktop::commands
