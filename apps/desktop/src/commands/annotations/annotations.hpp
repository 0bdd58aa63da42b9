/*
 * Declares the entry points for editing and listing annotations, with the command names and error
 * texts that belong to them. Both entry points take the app state and answer either a value or an
 * ErrorEnvelope. The ArgParser specialization turns a JSON argument into a typed operation, so
 * apply_operation never handles JSON itself.
 */
#pragma once
// The annotation commands: applying one editing operation, and listing an image's annotations.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/args.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/editing/apply.hpp"
#include "kestrova/editing/operation.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands {

template <>
struct ArgParser<editing::AnnotationOperation> {
  // A rejected operation comes back as read_operation's own error text, passed on unchanged.
  static std::expected<editing::AnnotationOperation, std::string> parse(const Json& v) {
    return editing::read_operation(v);
  }
};

namespace annotations {

inline constexpr std::string_view kApplyOperation = "annotations_apply_operation";
inline constexpr std::string_view kList = "annotations_list";
inline constexpr std::string_view kNoProjectCode = "annotations.no_project_open";
inline constexpr std::string_view kNoProjectMessage = "no project is open";
inline constexpr std::string_view kImageLockedCode = "leases.image_locked";
// Holds one {} placeholder, so it must be formatted with the editor's name before it is shown.
inline constexpr std::string_view kImageLockedMessage = "{} is currently editing this image";
inline constexpr std::string_view kInvalidImageIdCode = "annotations.invalid_image_id";
inline constexpr std::string_view kInvalidImageIdMessage = "invalid image id";
inline constexpr std::string_view kIndexQueryFailedCode = "annotations.index_query_failed";

// What the edit captures under the open-project lock and uses after letting it go.
struct DeferredWrites {
  // Both optionals may be empty, meaning there is no such write to do. The members are owned
  // values rather than references into the project, so they stay valid once the lock is gone.
  std::optional<editing::UndoEntry> audit_step;
  std::optional<std::string> lease_key;
  std::filesystem::path dataset_root;
};

std::expected<editing::ApplyResult, domain::ErrorEnvelope> apply_operation(state::AppState& state,
                                                                         const editing::AnnotationOperation& operation);

std::expected<std::vector<domain::Annotation>, domain::ErrorEnvelope> list(state::AppState& state,
                                                                         std::string_view image_id);

}  // namespace annotations
}  // namespace kestrova::desktop::commands
