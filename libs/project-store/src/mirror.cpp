/*
 * Finds the local mirrors of shared projects through the link file kept in each mirror's folder
 * under the app data folder. Callers look a mirror up by project id, or by a root path that is
 * compared with both the local and the remote root of the listed links. Links that cannot be read
 * count as absent throughout, so no lookup here returns an error.
 */
#include "kestrova/project_store/mirror.hpp"

#include <dirent.h>

#include "file_io.hpp"
#include "kestrova/domain/layout.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/reachability.hpp"

namespace kestrova::project_store::mirror {
namespace fs = std::filesystem;

namespace {

enum class Noise { Warn, Silent };

// A link with a newer schema version is refused even though it parsed, as its fields may mean
// something else by then. Silent is for calls that would otherwise log the same bad link
// repeatedly.
std::optional<MirrorLink> read_link(const fs::path& file, Noise noise) {
  auto text = detail::read_text_file(file);
  if (!text) return std::nullopt;
  auto parsed = platform::json::from_text<MirrorLink>(*text);
  if (!parsed) {
    if (noise == Noise::Warn)
      platform::log::warn(kLogTarget, kParseWarning, {{"error", parsed.error().text()}, {"path", file.string()}});
    return std::nullopt;
  }
  if (parsed->schema_version > kLinkSchemaVersion) {
    if (noise == Noise::Warn) platform::log::warn(kLogTarget, kNewerVersionWarning, {{"version", parsed->schema_version}});
    return std::nullopt;
  }
  return std::move(*parsed);
}

std::string_view strip_trailing_separators(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  return text;
}

// Falls back to the text without its trailing separators when the path cannot be resolved, for
// example when the folder is not there.
std::string comparison_form(std::string_view text) {
  if (auto canonical = reachability::canonicalize_within(fs::path(std::string(text)), kRootProbeDeadline))
    return canonical->native();
  return std::string(strip_trailing_separators(text));
}

}  // namespace

fs::path mirror_dir(const fs::path& app_data_dir, const domain::ProjectId& project) {
  return app_data_dir / kMirrorsFolder / project.to_string();
}

std::optional<MirrorLink> mirror_for_project(const fs::path& app_data_dir, const domain::ProjectId& project) {
  return read_link(mirror_dir(app_data_dir, project) / kLinkFileName, Noise::Warn);
}

// None unless a push is pending and its local manifest is recorded.
std::optional<std::string> pending_local_generation(const fs::path& app_data_dir, const domain::ProjectId& project) {
  auto link = read_link(mirror_dir(app_data_dir, project) / kLinkFileName, Noise::Silent);
  if (!link || !link->pending_push || !link->pending_push->local_manifest) return std::nullopt;
  return link->pending_push->local_manifest->generation_id;
}

std::vector<MirrorLink> list_mirrors(const fs::path& app_data_dir) {
  std::vector<MirrorLink> out;
  const fs::path folder = app_data_dir / kMirrorsFolder;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    const fs::path entry = folder / std::string(name);
    std::error_code ec;
    // The status is taken without following links, so a link to a folder is not listed as a
    // mirror.
    const auto status = fs::symlink_status(entry, ec);
    if (ec || status.type() != fs::file_type::directory) continue;
    if (auto link = read_link(entry / kLinkFileName, Noise::Silent)) out.push_back(std::move(*link));
  }
  ::closedir(dir);
  return out;
}

// The text comparisons come first, so the file system is asked only when they differ. "/data/a/"
// and "/data/a" already match at the second test.
bool same_root_within(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (strip_trailing_separators(a) == strip_trailing_separators(b)) return true;
  const std::string fa = comparison_form(a);
  const std::string fb = comparison_form(b);
  return domain::layout::path_components(fa) == domain::layout::path_components(fb);
}

// The first link that matches the root decides. If its pull is not complete the answer is none,
// even when a later link matches too.
std::optional<MirrorLink> usable_mirror_in(std::span<const MirrorLink> links, std::string_view root) {
  for (const auto& link : links) {
    if (!same_root_within(link.local_root, root) && !same_root_within(link.remote_root, root)) continue;
    if (link.pull_state != PullState::Complete) return std::nullopt;
    return link;
  }
  return std::nullopt;
}

std::optional<MirrorLink> usable_mirror_for(const fs::path& app_data_dir, std::string_view root) {
  return usable_mirror_in(list_mirrors(app_data_dir), root);
}

}  // namespace kestrova::project_store::mirror
