// The import engine driven from outside, with no window and no project: SOURCE is a JSON object
// with the keys of a project source (format, imagesPath, labelsPath, yamlPath, cocoPath; root is
// not read). Progress lines are printed unthrottled:
//   {"progress": {"processed": p, "total": t, "annotations": a}}
// and the last line is {"ok": {"images": […], "annotations": […], "classes": […],
// "diagnostics": […], "cancelled": b}} or {"error": {code, correlationId, message}}.

#include "import_mode.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "commands/call.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/formats/import/dispatch.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/user_dirs.hpp"
#include "kestrova/project_store/identity.hpp"
#include "paths/fallback_dirs.hpp"
#include "run/product.hpp"
#include "run/setup.hpp"

namespace {

namespace json = kestrova::platform::json;
namespace kd = kestrova::desktop;

// The source as given: a project source without its root.
struct SourceArg {
  std::string format;
  std::string images_path;
  std::optional<std::string> labels_path;
  std::optional<std::string> coco_path;
  std::optional<std::string> yaml_path;
};

void print_text_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int import_usage() {
  std::fputs("usage: kestrova-cmd --import FOLDER SOURCE-JSON [--cancel-after N]\n", stderr);
  return 2;
}

// Finds the saved identity in the application's data folder, so imported annotations carry the
// same user as other work. When it cannot be loaded or created, a new id serves this run instead
// of stopping the import.
kestrova::domain::UserId current_user() {
  namespace id = kestrova::project_store::identity;
  const auto dirs = kestrova::platform::user_dirs::resolve_user_dirs(kd::run::kApplicationId);
  const auto env = kestrova::platform::user_dirs::process_env();
  auto app_data = kd::run::app_data_folder(dirs, env);
  // Without a data folder of the user's own, the path is a fallback and goes through
  // secure_fallback_dir before an identity is put there.
  if (!dirs.data_dir) app_data = kd::paths::secure_fallback_dir(app_data);
  auto saved = id::ensure_user_identity(app_data);
  return saved ? saved->user_id : id::UserIdentity::make_new().user_id;
}

template <class T>
void write_list(json::Writer& w, std::string_view key, const std::vector<T>& items) {
  w.key(key);
  w.begin_array();
  for (const auto& item : items) w.write(item);
  w.end_array();
}

}  // namespace

// Ties the JSON keys to the members; format and imagesPath are required, the other three may be
// missing. The specialisation has to stand before the first from_text<SourceArg> below.
template <>
struct json::Record<SourceArg> {
  static constexpr std::string_view name = "ProjectSource";
  static constexpr auto fields =
      std::tuple{json::field("format", &SourceArg::format), json::field("imagesPath", &SourceArg::images_path),
                 json::optional_field("labelsPath", &SourceArg::labels_path, json::Absent::omit),
                 json::optional_field("cocoPath", &SourceArg::coco_path, json::Absent::omit),
                 json::optional_field("yamlPath", &SourceArg::yaml_path, json::Absent::omit)};
};

int run_import_mode(int argc, char** argv) {
  if (argc != 4 && argc != 6) return import_usage();
  std::optional<std::uint64_t> cancel_after;
  if (argc == 6) {
    const std::string_view flag = argv[4], value = argv[5];
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // Flag and number are checked together; a number followed by other characters, such as "5x",
    // is a usage error.
    if (flag != "--cancel-after" || ec != std::errc() || end != value.data() + value.size()) return import_usage();
    cancel_after = n;
  }
  auto arg = json::from_text<SourceArg>(argv[3]);
  if (!arg) {
    std::fputs(fmt::format("kestrova-cmd: SOURCE: {}\n", arg.error().text()).c_str(), stderr);
    return 2;
  }
  // Filled by position: root, format, images, labels, coco, yaml. The last three have the same
  // type, so swapping two of them would still compile. The root is a placeholder, as the folder is
  // passed to the import separately.
  kestrova::project_store::project::ProjectSource source{".",
                                                         std::move(arg->format),
                                                         std::move(arg->images_path),
                                                         std::move(arg->labels_path),
                                                         std::move(arg->coco_path),
                                                         std::move(arg->yaml_path)};

  // Counts progress calls, not images or annotations. Both callbacks below hold it by reference,
  // so it must live until the import returns.
  std::uint64_t calls = 0;
  kestrova::platform::work::Controls controls;
  controls.on_progress = [&](const kestrova::platform::work::Progress& p) {
    ++calls;
    std::string line;
    // The writer appends to the string it was given, which is complete only after the last
    // end_object.
    json::Writer w(line, json::Writer::Mode::compact);
    w.begin_object();
    w.key("progress");
    w.begin_object();
    w.key("processed");
    w.unsigned_integer(p.done);
    w.key("total");
    w.unsigned_integer(p.total);
    w.key("annotations");
    w.unsigned_integer(p.annotations);
    w.end_object();
    w.end_object();
    print_text_line(line);
  };
  // With a limit of 3, this turns true once the third progress line has been counted. With 0 it is
  // true at the first check, and without the option it stays false.
  controls.is_cancelled = [&] { return cancel_after && calls >= *cancel_after; };

  try {
    auto result = kestrova::formats::import::import_with_progress(argv[2], source, current_user(), controls);
    std::string line;
    json::Writer w(line, json::Writer::Mode::compact);
    w.begin_object();
    // The outer object gets exactly one key, "error" or "ok", so a reader can tell the outcome
    // from the last line.
    if (!result) {
      w.key("error");
      w.json(kestrova::desktop::commands::error_object(result.error()));
    } else {
      w.key("ok");
      w.begin_object();
      write_list(w, "images", result->images);
      write_list(w, "annotations", result->annotations);
      write_list(w, "classes", result->classes);
      write_list(w, "diagnostics", result->diagnostics);
      w.key("cancelled");
      // A cancelled import that still hands back a result is reported under "ok" and exits with 0;
      // this flag is what sets it apart from a complete one.
      w.boolean(result->cancelled);
      w.end_object();
    }
    w.end_object();
    print_text_line(line);
    return result ? 0 : 1;
  } catch (const std::exception& e) {
    std::fputs(fmt::format("kestrova-cmd: the import ended abnormally: {}\n", e.what()).c_str(), stderr);
    return 1;
  }
}
