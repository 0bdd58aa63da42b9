/*
 * Applies one editing operation to an open project: checks it, changes the annotation and records
 * the step for undo. apply_operation picks the handler by operation type, and create, update and
 * remove all end in finish_operation, which pushes the undo entry, clears redo, trims the history
 * and builds the result. These three return a refusal before they change the annotation lists.
 */
#include "kestrova/editing/apply.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kestrova/editing/annotation_index.hpp"
#include "kestrova/editing/open_project.hpp"

namespace kestrova::editing {
namespace {

using domain::Annotation;
using Result = std::expected<ApplyResult, domain::ErrorEnvelope>;

domain::ErrorEnvelope invalid_mask(std::string detail) {
  return refusal(kInvalidGeometryCode, domain::DomainError(domain::DomainError::InvalidGeometry{std::move(detail)}).to_string());
}

// A mask geometry handed in whole must name a mask of its own on the image's canvas, or one
// stroke on a huge canvas, or two annotations sharing (or a malformed id folding into) one tile
// folder, would follow. `own` is the annotation whose mask id may stay.
std::expected<void, domain::ErrorEnvelope> check_given_mask(const OpenProject& project,
                                                          const domain::Geometry& geometry,
                                                          const domain::ImageId& image,
                                                          const domain::AnnotationId* own) {
  // Other geometry kinds pass without a check here.
  const auto* mask = geometry.get_if<domain::geometry::Mask>();
  if (mask == nullptr) return {};
  // An image with no record counts as a size mismatch, and the message then gives its size as 0x0.
  // For a 1920x1080 image a 640x480 mask is refused.
  const domain::ImageRecord* record = project.record(image);
  if (record == nullptr || mask->width != record->width || mask->height != record->height)
    return std::unexpected(invalid_mask(fmt::format("mask canvas must be the image size {}x{}, got {}x{}",
                                                    record ? record->width : 0, record ? record->height : 0,
                                                    mask->width, mask->height)));
  const std::string& id = mask->mask_ref.mask_id;
  if (!OpenProject::is_well_formed_mask_id(id))
    return std::unexpected(invalid_mask(
        fmt::format("mask id must be ASCII letters, digits, '-' and '_', got '{}'", id)));
  // The lists of all images are searched, not just this one's, because a mask id has to be unique
  // across the project.
  for (const auto& [other_image, list] : project.annotations_by_image)
    for (const Annotation& a : list) {
      // On a geometry update the annotation may keep the mask id it has; on a create own is null
      // and no annotation is exempt.
      if (own != nullptr && a.id == *own) continue;
      const auto* theirs = a.geometry.get_if<domain::geometry::Mask>();
      if (theirs != nullptr && theirs->mask_ref.mask_id == id)
        return std::unexpected(invalid_mask(fmt::format("mask id '{}' is already used by another annotation", id)));
    }
  return {};
}

// The checks all come before the list grows, so a refused create adds no annotation and no undo
// entry.
Result create(OpenProject& project, const operations::Create& op, const domain::UserId& user) {
  if (!class_known(project, op.class_id)) return std::unexpected(unknown_class(op.class_id));
  if (project.record(op.image_id) == nullptr) return std::unexpected(refusal(kUnknownImageCode, kUnknownImageMessage));
  if (auto checked = check_given_mask(project, op.geometry, op.image_id, nullptr); !checked)
    return std::unexpected(std::move(checked.error()));
  Annotation a;
  a.id = domain::AnnotationId::generate();
  a.image_id = op.image_id;
  a.class_id = op.class_id;
  a.geometry = op.geometry;
  a.source_format = domain::SourceFormat::Native;
  a.created_by = user;
  a.updated_by = user;
  a.revision = 0;
  // The list gets a copy, since a itself is moved into the undo entry below.
  project.annotations_by_image[op.image_id].push_back(a);
  note_added(project, a.id, op.image_id);
  return finish_operation(project, UndoEntry{UndoEntry::Create{std::move(a)}});
}

// change edits the annotation in place and must report its error before touching it, as nothing is
// rolled back after a failure. It must not add or remove annotations either, because it works on a
// reference into the list. On success the undo entry keeps whole copies from before and after, for
// example at revisions 4 and 5.
template <class Change>
Result update(OpenProject& project, const domain::AnnotationId& id, const domain::UserId& user,
              Change&& change) {
  auto where = locate(project, id);
  if (!where) return std::unexpected(refusal(kNotFoundCode, kNotFoundMessage));
  Annotation& a = project.annotations_by_image[where->image][where->at];
  Annotation before = a;
  if (auto changed = change(a); !changed) return std::unexpected(std::move(changed.error()));
  mark_changed(a, user);
  return finish_operation(project, UndoEntry{UndoEntry::Update{std::move(before), a}});
}

Result remove(OpenProject& project, const operations::Delete& op) {
  auto where = locate(project, op.annotation_id);
  if (!where) return std::unexpected(refusal(kNotFoundCode, kNotFoundMessage));
  auto& list = project.annotations_by_image[where->image];
  // Moved out before the erase, because the undo entry needs the full annotation to bring it back.
  Annotation removed = std::move(list[where->at]);
  // Later annotations shift down by one. Their index entries stay right, since the index stores
  // the image's position and not the offset in the list.
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(where->at));
  note_removed(project, op.annotation_id);
  return finish_operation(project, UndoEntry{UndoEntry::Delete{std::move(removed)}});
}

}  // namespace

bool class_known(const OpenProject& project, domain::ClassId id) {
  const auto& classes = project.project.classes;
  return std::any_of(classes.begin(), classes.end(), [&](const domain::ClassDef& c) { return c.id == id; });
}

domain::ErrorEnvelope unknown_class(domain::ClassId id) {
  // fmt::runtime turns off the compile-time check of the format string, so a malformed placeholder
  // in the message would show up only at run time, as an exception.
  return refusal(kUnknownClassCode, fmt::format(fmt::runtime(kUnknownClassMessage), id));
}

domain::ErrorEnvelope refusal(std::string_view code, std::string_view message) {
  return domain::ErrorEnvelope::make(std::string(code), std::string(message));
}

void mark_changed(Annotation& annotation, const domain::UserId& user) {
  annotation.revision += 1;
  annotation.updated_by = user;
}

// The annotation change must already be in the project when this is called. painted_pixels and
// mask_is_empty go into the result as given and have no effect on the history.
ApplyResult finish_operation(OpenProject& project, UndoEntry entry, std::optional<std::uint64_t> painted_pixels,
                             std::optional<bool> mask_is_empty) {
  ApplyResult result;
  // What the result needs from entry is read first, because entry is moved onto the undo stack
  // below.
  result.image_id = entry.image_id();
  if (const auto* deleted = std::get_if<UndoEntry::Delete>(&entry.kind))
    result.deleted_annotation_id = deleted->annotation.id;
  else
    result.annotation = entry.subject();
  result.painted_pixels = painted_pixels;
  result.mask_is_empty = mask_is_empty;

  project.history_bytes += entry.byte_size();
  project.undo.push_back(std::move(entry));
  // A new edit makes the undone steps unreachable, so their bytes leave the running total.
  // std::min keeps the unsigned total from wrapping: 100 bytes held less 150 dropped gives 0.
  for (const UndoEntry& dropped : project.redo)
    project.history_bytes -= std::min(project.history_bytes, dropped.byte_size());
  project.redo.clear();
  // Runs after redo is cleared, so that discarded steps don't count against the budget.
  trim_history_to_budget(project);
  project.has_uncommitted_changes = true;
  project.touch_image(result.image_id);

  // Read last, so the flags describe the stacks as they are after trimming.
  result.can_undo = !project.undo.empty();
  result.can_redo = !project.redo.empty();
  return result;
}

std::expected<ApplyResult, domain::ErrorEnvelope> apply_operation(OpenProject& project,
                                                                const AnnotationOperation& operation,
                                                                const domain::UserId& user) {
  using namespace operations;
  using Ok = std::expected<void, domain::ErrorEnvelope>;
  return std::visit(
      [&](const auto& op) -> Result {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, Create>) {
          return create(project, op, user);
        } else if constexpr (std::is_same_v<Op, UpdateGeometry>) {
          return update(project, op.annotation_id, user, [&](Annotation& a) -> Ok {
            // Passing a.id as the owner lets a geometry come back with the mask the annotation
            // already uses.
            if (auto checked = check_given_mask(project, op.geometry, a.image_id, &a.id); !checked) return checked;
            a.geometry = op.geometry;
            return {};
          });
        } else if constexpr (std::is_same_v<Op, UpdateClass>) {
          // Checked before the annotation is looked up, so if both ids are unknown the caller
          // hears about the class.
          if (!class_known(project, op.class_id)) return std::unexpected(unknown_class(op.class_id));
          return update(project, op.annotation_id, user, [&](Annotation& a) -> Ok {
            a.class_id = op.class_id;
            return {};
          });
        } else if constexpr (std::is_same_v<Op, Delete>) {
          return remove(project, op);
        } else if constexpr (std::is_same_v<Op, CreateMaskWithStroke>) {
          return create_mask_with_stroke(project, op, user);
        } else if constexpr (std::is_same_v<Op, PaintMask>) {
          return paint_mask(project, op, user);
        } else if constexpr (std::is_same_v<Op, ConvertGeometry>) {
          return convert_geometry(project, op, user);
        } else {
          // This branch takes whatever type is left. An operation added to the variant needs its
          // own branch above, or it is handed to translate_mask.
          return translate_mask(project, op, user);
        }
      },
      operation.op);
}

}  // namespace kestrova::editing
