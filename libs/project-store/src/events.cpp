// Change events: making one, and its one-line JSON form.

#include "kestrova/project_store/events.hpp"

#include "kestrova/domain/annotation.hpp"
#include "kestrova/platform/log.hpp"

namespace kestrova::project_store::events {

namespace json = platform::json;
namespace log = platform::log;

namespace {

#if defined(__linux__)
constexpr std::string_view kOsName = "linux";
#elif defined(__APPLE__)
constexpr std::string_view kOsName = "macos";
#else
constexpr std::string_view kOsName = "unknown";
#endif

#if defined(__x86_64__)
// A macro, not a constant, so that system_info can join it with the neighbouring string literals.
#define KESTROVA_ARCH_NAME "x86_64"
#elif defined(__aarch64__)
#define KESTROVA_ARCH_NAME "aarch64"
#else
#define KESTROVA_ARCH_NAME "unknown"
#endif

// Only objects and arrays can hold keys; an absent or scalar value is left alone.
bool needs_sorting(const std::optional<json::Value>& v) { return v && (v->is_object() || v->is_array()); }

}  // namespace

// Built on the first call, for example "linux (x86_64)", and kept in a static, so the view stays
// valid after the call.
std::string_view system_info() {
  static const std::string text = std::string(kOsName) + " (" KESTROVA_ARCH_NAME ")";
  return text;
}

// Draws a new event id and the current time on each call, so two calls with the same arguments
// give different events.
ChangeEvent ChangeEvent::make(domain::UserId user_id, domain::DeviceId device_id,
                              std::optional<std::string> actor_display_name, domain::ImageId image_id,
                              std::optional<domain::AnnotationId> annotation_id, std::string_view kind,
                              std::optional<json::Value> before, std::optional<json::Value> after,
                              std::uint64_t base_revision, std::uint64_t result_revision) {
  ChangeEvent e;
  e.event_id = domain::EventId::generate();
  e.timestamp = platform::time::now();
  e.user_id = user_id;
  e.device_id = device_id;
  e.actor_display_name = std::move(actor_display_name);
  e.image_id = image_id;
  e.annotation_id = annotation_id;
  e.kind = std::string(kind);
  e.before = std::move(before);
  e.after = std::move(after);
  // Kept in the written key order, so that an event reads back equal to itself.
  if (needs_sorting(e.before)) e.before = domain::annotation::sorted_keys(*e.before);
  if (needs_sorting(e.after)) e.after = domain::annotation::sorted_keys(*e.after);
  e.base_revision = base_revision;
  e.result_revision = result_revision;
  // The qualifier is needed: inside the class, the plain name would find the data member.
  e.system_info = std::string(events::system_info());
  return e;
}

std::string event_line(const ChangeEvent& event) {
  // With nothing to sort, the event is written without being copied.
  if (!needs_sorting(event.before) && !needs_sorting(event.after)) return json::to_compact(event);
  // An event not built by make may hold unsorted keys, and the caller's object is const, so a copy
  // is sorted.
  ChangeEvent sorted = event;
  if (needs_sorting(sorted.before)) sorted.before = domain::annotation::sorted_keys(*sorted.before);
  if (needs_sorting(sorted.after)) sorted.after = domain::annotation::sorted_keys(*sorted.after);
  return json::to_compact(sorted);
}

// An unreadable line is logged with its path and gives nothing, so one bad line need not stop a
// reader.
std::optional<ChangeEvent> parse_event_line(std::string_view line, const std::filesystem::path& path) {
  auto event = json::from_text<ChangeEvent>(line);
  if (!event) {
    log::warn(kLogTarget, kUnreadableEntryWarning,
              {{"error", event.error().text()}, {"path", error::display_path(path)}});
    return std::nullopt;
  }
  return std::move(*event);
}

}  // namespace kestrova::project_store::events
