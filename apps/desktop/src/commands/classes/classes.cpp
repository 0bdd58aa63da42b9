/*
 * Changes the color of one class in the open project. The handler reads the arguments, and
 * set_class_color then works under the open project's lock: it checks the request, reads the
 * project file again, changes the class there and writes the file back. Only then does the live
 * project take over the file's content and the index, if there is one, get the new color. A
 * failing index does not fail the command, because the file is already saved.
 */
#include "commands/classes/classes.hpp"

#include "commands/classes/register.hpp"
#include "commands/dispatcher.hpp"
#include "commands/id_args.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/index.hpp"
#include "kestrova/project_store/project.hpp"

namespace kestrova::desktop::commands {
namespace classes {
namespace {

domain::ErrorEnvelope refusal(std::string_view code, std::string message) {
  return domain::ErrorEnvelope::make(std::string(code), std::move(message));
}

// Comparing ranges works for a char of any value, including the negative ones that bytes of
// non-ASCII text can have; std::isxdigit would need a cast first.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Accepts "#" and six hex digits, with space around them trimmed, and returns them in upper case:
// " #a1b2c3 " becomes "#A1B2C3". The short form "#abc" has 4 characters, not 7, and gives no
// value.
std::optional<std::string> normalized_color(std::string_view text) {
  const std::string_view trimmed = platform::utf8::trim(text);
  if (trimmed.size() != 7 || trimmed[0] != '#') return std::nullopt;
  std::string out(trimmed);
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (!is_hex_digit(out[i])) return std::nullopt;
    if (out[i] >= 'a' && out[i] <= 'f') out[i] = static_cast<char>(out[i] - 'a' + 'A');
  }
  return out;
}

std::expected<domain::ClassDef, domain::ErrorEnvelope> set_class_color(state::AppState& state,
                                                                    const domain::ProjectId& project_id,
                                                                    domain::ClassId class_id, std::string_view color) {
  // One hold from the first check to the answer, so the file and the live copy change together.
  auto open = state.open_project.lock_recover();
  if (!*open) return std::unexpected(refusal(kNoProjectOpenCode, std::string(kNoProjectOpenMessage)));
  editing::OpenProject& project = **open;
  // The page names the project it means, so a request made for a project that is no longer the
  // open one changes nothing.
  if (project.project.project_id != project_id)
    return std::unexpected(refusal(kProjectChangedCode, std::string(kOpenProjectChangedMessage)));
  const std::optional<std::string> stored = normalized_color(color);
  if (!stored) return std::unexpected(refusal(kInvalidColorCode, std::string(kInvalidColorMessage)));

  // The change is made to what the file holds now, not to the live copy. The result has two
  // layers: an error when reading fails, and an empty value when there is no project to read.
  auto on_disk = project_store::project::open_project(project.root);
  if (!on_disk) return std::unexpected(refusal(kReadFailedCode, on_disk.error().to_string()));
  if (!*on_disk) return std::unexpected(refusal(kProjectMissingCode, std::string(kProjectMissingMessage)));
  project_store::project::ProjectFile file = std::move(**on_disk);
  // The folder may by now hold another project's file, so the id read from disk is compared as
  // well.
  if (file.project_id != project_id)
    return std::unexpected(refusal(kProjectChangedCode, std::string(kSavedProjectChangedMessage)));
  // Points into file.classes, so it must not be used once file has been moved away. With a
  // repeated id the first match is changed.
  domain::ClassDef* found = nullptr;
  for (domain::ClassDef& def : file.classes) {
    if (def.id == class_id) {
      found = &def;
      break;
    }
  }
  if (!found) return std::unexpected(refusal(kUnknownClassCode, std::string(kUnknownClassMessage)));
  found->color = *stored;
  // Copied out while file still owns the class; the move further down takes the list away.
  const domain::ClassDef answer = *found;

  if (auto written = project_store::project::write_project_file(project.root, file); !written)
    return std::unexpected(refusal(kWriteFailedCode, written.error().to_string()));
  // Reached only after a successful write. The whole content is taken over, so anything else that
  // differed on disk enters the live project too.
  project.project = std::move(file);

  if (project.index) {
    auto updated = project_store::index::ProjectIndex::update_class_color(project.index->db_path, class_id, *stored);
    if (!updated) {
      platform::log::warn(kTarget, kIndexDisabledWarning,
                          {{"message", std::string(kIndexDisabledWarning)}, {"error", updated.error().to_string()}});
      // Dropping the index keeps an outdated color from being served from it, and later color
      // changes skip this block while there is none.
      project.index.reset();
    }
  }
  return answer;
}

namespace {

// Arguments are read in the order projectId, classId, color, and the first one that fails decides
// the refusal; the state is asked for last.
Outcome handle_color_set(Invocation& in) {
  const Args args = in.args();
  auto project_id = args.required<domain::ProjectId>("projectId");
  if (!project_id) return project_id.error();
  auto class_id = args.required<std::uint32_t>("classId");
  if (!class_id) return class_id.error();
  auto color = args.required<std::string>("color");
  if (!color) return color.error();
  auto state = in.state();
  if (!state) return state.error();
  auto result = set_class_color(**state, *project_id, *class_id, *color);
  if (!result) return std::move(result.error());
  // The answer is the class as saved, so a page that sent "#a1b2c3" gets "#A1B2C3" back.
  return platform::json::to_value(*result);
}

}  // namespace
}  // namespace classes

namespace classes {

void register_color_commands(CommandTable& table) {
  table.add(CommandEntry{classes::kColorSet, Kind::Sync, SpanFields::none(), &classes::handle_color_set});
}

}  // namespace classes

}  // namespace kestrova::desktop::commands
