/*
 * Turns sync outcomes and job events into JSON payloads and sends the events that do not end a
 * job. An engine report becomes an event in progress_event, and emit serialises it through
 * SyncJobEvent::to_json. That method writes the type tag and job id, then the fields of whichever
 * alternative the variant holds, nesting outcomes through the free to_json overloads.
 */
#include "commands/sync/events.hpp"

#include <type_traits>

#include "jobs/runner.hpp"

namespace kestrova::desktop::commands::sync {

Json to_json(const PushOutcome& outcome) {
  Json j = Json::object();
  j["conflictedImageIds"] = outcome.conflicted_image_ids;
  j["wasFastForward"] = outcome.was_fast_forward;
  j["maskFilesCopied"] = outcome.mask_files_copied;
  j["generationId"] = outcome.generation_id ? Json(*outcome.generation_id) : Json(nullptr);
  return j;
}

Json to_json(const RefreshOutcome& outcome) {
  Json j = Json::object();
  j["alreadyCurrent"] = outcome.already_current;
  j["conflictedImageIds"] = outcome.conflicted_image_ids;
  j["imagesFetched"] = outcome.images_fetched;
  j["maskFilesFetched"] = outcome.mask_files_fetched;
  j["needsReload"] = outcome.needs_reload;
  j["reviewSetsUpdated"] = outcome.review_sets_updated;
  return j;
}

// Defined by exclusion: an alternative added to the variant counts as final unless it is named
// here.
bool SyncJobEvent::terminal() const {
  return !std::holds_alternative<Progress>(kind) && !std::holds_alternative<Planned>(kind);
}

Json SyncJobEvent::to_json() const {
  Json j = Json::object();
  // Each branch calls this before setting its own fields, so type and jobId are inserted first.
  auto head = [&](std::string_view type) {
    j["type"] = std::string(type);
    j["jobId"] = job_id;
  };
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        // The chain must be if constexpr, because each branch names fields that the other
        // alternatives lack and would not compile for them.
        if constexpr (std::is_same_v<K, Progress>) {
          head("progress");
          j["phase"] = std::string(to_text(k.phase));
          j["filesDone"] = k.files_done;
          j["filesTotal"] = k.files_total;
          j["bytesCopied"] = k.bytes_copied;
          if (k.current_path) j["currentPath"] = *k.current_path;
        } else if constexpr (std::is_same_v<K, Planned>) {
          head("planned");
          j["filesTotal"] = k.files_total;
          j["imageCount"] = k.image_count;
        } else if constexpr (std::is_same_v<K, Completed>) {
          head("completed");
          j["localRoot"] = k.local_root;
          j["filesCopied"] = k.files_copied;
          j["filesSkipped"] = k.files_skipped;
          j["bytesCopied"] = k.bytes_copied;
        } else if constexpr (std::is_same_v<K, Cancelled>) {
          head("cancelled");
          j["filesDone"] = k.files_done;
          j["filesTotal"] = k.files_total;
        } else if constexpr (std::is_same_v<K, Pushed>) {
          head("pushed");
          // The sync:: prefix is needed: inside this method a plain to_json finds the member,
          // which takes no argument.
          j["outcome"] = sync::to_json(k.outcome);
        } else if constexpr (std::is_same_v<K, Refreshed>) {
          head("refreshed");
          j["outcome"] = sync::to_json(k.outcome);
        } else {
          // Takes Failed, the one alternative left. A new alternative without its own branch lands
          // here and fails to compile unless it has a suitable error field.
          head("failed");
          j["error"] = jobs::envelope(k.error);
        }
      },
      kind);
  return j;
}

void emit(run::AppHandle& app, const SyncJobEvent& event) {
  jobs::emit(app, kSyncJobEvent, event.to_json(), kLogTarget);
}

SyncJobEvent progress_event(const std::string& job_id, SyncPhase phase, std::uint64_t done, std::uint64_t total,
                            std::uint64_t bytes, std::optional<std::string> path) {
  return SyncJobEvent{job_id, SyncJobEvent::Progress{phase, done, total, bytes, std::move(path)}};
}

SyncJobEvent progress_event(const std::string& job_id, const platform::work::Progress& p) {
  std::optional<std::string> path;
  // An empty path means no current file and stays nullopt, so to_json leaves currentPath out
  // instead of sending an empty string.
  if (!p.path.empty()) path = std::string(p.path);
  return progress_event(job_id, phase_of(p.phase), p.done, p.total, p.bytes, std::move(path));
}

}  // namespace kestrova::desktop::commands::sync
