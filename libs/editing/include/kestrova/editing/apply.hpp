#pragma once
// The one path by which the open project's annotations change: an operation is checked against
// the in-memory corpus, applied to it (and to the mask cache), recorded as one undo step with
// the redo history cleared and the budget kept, and the image marked changed. No file, index or
// change log is touched here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/editing/operation.hpp"
#include "kestrova/editing/undo_entry.hpp"
#include "kestrova/platform/json.hpp"

namespace kestrova::editing {

struct OpenProject;

inline constexpr std::string_view kUnknownClassCode = "annotations.unknown_class";
inline constexpr std::string_view kUnknownClassMessage = "class {} is not defined";
inline constexpr std::string_view kUnknownImageCode = "annotations.unknown_image";
inline constexpr std::string_view kUnknownImageMessage = "image not found";
inline constexpr std::string_view kNotFoundCode = "annotations.not_found";
inline constexpr std::string_view kNotFoundMessage = "annotation not found";
inline constexpr std::string_view kNotAMaskCode = "annotations.not_a_mask";
inline constexpr std::string_view kNotAMaskMessage = "annotation does not have mask geometry";
inline constexpr std::string_view kStrokePaintedNothingCode = "annotations.stroke_painted_nothing";
inline constexpr std::string_view kStrokePaintedNothingMessage =
    "that stroke did not cover any pixel, so no annotation was created";
inline constexpr std::string_view kMaskAtEdgeCode = "annotations.mask_at_edge";
inline constexpr std::string_view kMaskAtEdgeMessage = "the mask is already against the image edge in that direction";
inline constexpr std::string_view kEmptyMaskCode = "annotations.empty_mask";
inline constexpr std::string_view kEmptyMaskMessage =
    "this mask has no painted pixels yet — paint some before converting";
inline constexpr std::string_view kUnsupportedConversionCode = "annotations.unsupported_conversion";
inline constexpr std::string_view kUnsupportedConversionMessage = "no conversion available for this geometry";
inline constexpr std::string_view kAlreadyAMaskCode = "annotations.already_a_mask";
inline constexpr std::string_view kAlreadyAMaskMessage = "annotation is already a mask";
inline constexpr std::string_view kInvalidGeometryCode = "annotations.invalid_geometry";

// The answer of an operation, an undo and a redo.
struct ApplyResult {
  std::optional<domain::Annotation> annotation;  // absent after a deletion
  std::optional<std::uint64_t> painted_pixels;   // strokes only
  std::optional<bool> mask_is_empty;             // paintMask only
  std::optional<domain::AnnotationId> deleted_annotation_id;
  domain::ImageId image_id;
  bool can_undo = false;
  bool can_redo = false;
};

// The caller holds the open-project lock for the whole call.
std::expected<ApplyResult, domain::ErrorEnvelope> apply_operation(OpenProject& project,
                                                                const AnnotationOperation& operation,
                                                                const domain::UserId& acting_user);

// ---- shared by the engine's parts ----------------------------------------------------------

domain::ErrorEnvelope refusal(std::string_view code, std::string_view message);
bool class_known(const OpenProject& project, domain::ClassId id);
domain::ErrorEnvelope unknown_class(domain::ClassId id);

// The operation's tail: records `entry` (the history's newest step, redo emptied, budget kept),
// sets the uncommitted-edits flag, touches the image and builds the answer.
ApplyResult finish_operation(OpenProject& project, UndoEntry entry,
                             std::optional<std::uint64_t> painted_pixels = std::nullopt,
                             std::optional<bool> mask_is_empty = std::nullopt);

// The annotation after a change by `user`: revision + 1, the new editor.
void mark_changed(domain::Annotation& annotation, const domain::UserId& user);

std::expected<ApplyResult, domain::ErrorEnvelope> create_mask_with_stroke(OpenProject& project,
                                                                        const operations::CreateMaskWithStroke& op,
                                                                        const domain::UserId& user);
std::expected<ApplyResult, domain::ErrorEnvelope> paint_mask(OpenProject& project,
                                                           const operations::PaintMask& op,
                                                           const domain::UserId& user);
std::expected<ApplyResult, domain::ErrorEnvelope> translate_mask(OpenProject& project,
                                                               const operations::TranslateMask& op,
                                                               const domain::UserId& user);
std::expected<ApplyResult, domain::ErrorEnvelope> convert_geometry(OpenProject& project,
                                                                 const operations::ConvertGeometry& op,
                                                                 const domain::UserId& user);

}  // namespace kestrova::editing

namespace kestrova::platform::json {

template <>
struct Record<editing::ApplyResult> {
  using T = editing::ApplyResult;
  static constexpr std::string_view name = "ApplyResult";
  static constexpr auto fields =
      std::tuple{optional_field("annotation", &T::annotation, Absent::omit),
                 optional_field("paintedPixels", &T::painted_pixels, Absent::omit),
                 optional_field("maskIsEmpty", &T::mask_is_empty, Absent::omit),
                 optional_field("deletedAnnotationId", &T::deleted_annotation_id, Absent::omit),
                 field("imageId", &T::image_id), field("canUndo", &T::can_undo), field("canRedo", &T::can_redo)};
};

}  // namespace kestrova::platform::json
