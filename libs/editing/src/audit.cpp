/*
 * Records edits and image changes as change events in a log under the project root. record turns
 * an undo entry, run in either direction, into one event; record_image_change does the same for an
 * image-level change, and record_image_changes writes a batch with one append. A failed append
 * ends as a logged warning and isn't reported to the caller, so the edit itself stands.
 */
#include "kestrova/editing/audit.hpp"

#include <optional>

#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/events.hpp"
#include "kestrova/project_store/settings.hpp"

namespace kestrova::editing::audit {
namespace {

namespace events = project_store::events;
namespace kinds = project_store::events::kinds;
using platform::json::Value;

std::uint32_t segments_kept(const std::filesystem::path& app_data_dir) {
  namespace settings = project_store::settings;
  return settings::read_or_default<settings::AppSettings>(app_data_dir / std::string(settings::kAppSettingsFileName))
      .audit_log_segments_kept;
}

events::ChangeEvent event_of(const project_store::identity::UserIdentity& identity, const domain::ImageId& image,
                             std::optional<domain::AnnotationId> annotation, std::string_view kind,
                             std::optional<Value> before, std::optional<Value> after, std::uint64_t base,
                             std::uint64_t result) {
  return events::ChangeEvent::make(identity.user_id, identity.device_id, identity.display_name, image,
                                   std::move(annotation), kind, std::move(before), std::move(after), base, result);
}

// Shared last step of the single-event paths. The warning carries the error under err, followed by
// the caller's extra fields.
void append_one(const std::filesystem::path& root, const std::filesystem::path& app_data_dir,
                const events::ChangeEvent& event, std::string_view failure, platform::log::Fields extra) {
  auto appended = events::append_change_event_with_retention(root, event, segments_kept(app_data_dir));
  if (appended) return;
  platform::log::Fields fields{{"err", appended.error().to_string()}};
  for (auto& f : extra) fields.push_back(std::move(f));
  platform::log::warn(kTarget, failure, std::move(fields));
}

}  // namespace

// An exception of any type during the conversion gives a JSON null, so the event can still be
// written without that side's content. That differs from an absent value, which says the side
// doesn't exist.
Value to_json(const domain::Annotation& annotation) {
  try {
    return domain::annotation::sorted_keys(platform::json::to_value(annotation));
  } catch (...) {
    return Value(nullptr);
  }
}

// Describes the step in its forward direction first and flips it afterwards when undoing. A create
// has just an after value, a delete just a before value, and the other kinds have both.
void record(const std::filesystem::path& root, const project_store::identity::UserIdentity& identity,
            const std::filesystem::path& app_data_dir, const editing::UndoEntry& step, bool undoing) {
  using E = editing::UndoEntry;
  std::string_view kind;
  std::optional<Value> before, after;
  std::uint64_t base = 0, result = 0;
  if (const auto* e = std::get_if<E::Create>(&step.kind)) {
    kind = kinds::kAnnotationCreated;
    after = audit::to_json(e->annotation);
    result = e->annotation.revision;
  } else if (const auto* e = std::get_if<E::Delete>(&step.kind)) {
    kind = kinds::kAnnotationDeleted;
    before = audit::to_json(e->annotation);
    // Deleting doesn't raise the revision, so an annotation removed at revision 3 has 3 as both
    // base and result.
    base = result = e->annotation.revision;
  } else {
    // A new kind of undo entry needs a branch here, as both pointers are dereferenced right after.
    const domain::Annotation* b = nullptr;
    const domain::Annotation* a = nullptr;
    if (const auto* u = std::get_if<E::Update>(&step.kind)) {
      kind = kinds::kAnnotationUpdated;
      b = &u->before, a = &u->after;
    } else if (const auto* p = std::get_if<E::PaintMask>(&step.kind)) {
      kind = kinds::kAnnotationMaskPainted;
      b = &p->before, a = &p->after;
    } else if (const auto* m = std::get_if<E::TranslateMask>(&step.kind)) {
      kind = kinds::kAnnotationMaskMoved;
      b = &m->before, a = &m->after;
    }
    before = audit::to_json(*b);
    after = audit::to_json(*a);
    base = b->revision;
    result = a->revision;
  }
  // Undoing an update from revision 4 to 5 is recorded as going from 5 to 4. Updated, painted and
  // moved keep their kind, because the reverse is a change of the same sort; created and deleted
  // trade places.
  if (undoing) {
    std::swap(before, after);
    std::swap(base, result);
    if (kind == kinds::kAnnotationCreated)
      kind = kinds::kAnnotationDeleted;
    else if (kind == kinds::kAnnotationDeleted)
      kind = kinds::kAnnotationCreated;
  }
  const domain::Annotation& subject = step.subject();
  append_one(root, app_data_dir,
             event_of(identity, subject.image_id, subject.id, kind, std::move(before), std::move(after), base, result),
             kRecordFailed, {});
}

void record_image_change(const std::filesystem::path& root, const std::filesystem::path& app_data_dir,
                         const project_store::identity::UserIdentity& identity, std::string_view kind,
                         const domain::ImageId& image_id, Value before, Value after, std::uint64_t base_revision,
                         std::uint64_t result_revision) {
  // An image-level event has no annotation, hence the nullopt. The kind goes into the warning
  // because one failure text serves all kinds.
  append_one(root, app_data_dir,
             event_of(identity, image_id, std::nullopt, kind, std::move(before), std::move(after), base_revision,
                      result_revision),
             kImageChangeFailed, {{"kind", std::string(kind)}});
}

// The events are joined into one text and appended together, so rotation, append and pruning each
// run once per batch instead of once per event.
void record_image_changes(const std::filesystem::path& root, const std::filesystem::path& app_data_dir,
                          const project_store::identity::UserIdentity& identity,
                          std::vector<ImageReviewChange> changes) {
  std::vector<events::ChangeEvent> built;
  built.reserve(changes.size());
  for (ImageReviewChange& c : changes)
    built.push_back(event_of(identity, c.image_id, std::nullopt, c.kind, std::move(c.before), std::move(c.after),
                             c.base_revision, c.result_revision));
  const std::uint32_t keep = segments_kept(app_data_dir);
  if (built.empty()) return;

  std::string lines;
  // Nothing has reached the log while this loop runs, so an exception from one event drops the
  // whole batch and not a part of it.
  try {
    for (const events::ChangeEvent& e : built) {
      // Newlines go between events only: three events give two newlines, with none after the last.
      if (!lines.empty()) lines.push_back('\n');
      lines += events::event_line(e);
    }
  } catch (const std::exception& e) {
    platform::log::warn(kTarget, kBatchFailed, {{"err", e.what()}});
    return;
  }
  const std::filesystem::path log = events::device_events_path(root, identity.device_id);
  // Rotating before the append keeps the batch together in one file. Pruning comes last and is
  // skipped if the append failed, so old segments aren't given up for a batch that was not
  // written.
  events::rotate_if_needed(log);
  auto appended = project_store::atomic::append_jsonl_line(log, lines);
  if (!appended) {
    platform::log::warn(kTarget, kBatchFailed, {{"err", appended.error().to_string()}});
    return;
  }
  events::prune_device_segments(log, keep);
}

}  // namespace kestrova::editing::audit
