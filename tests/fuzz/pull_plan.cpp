// A shared folder as a download plans it: the input is split at lines "=====" into project.json
// and the two generation files, and the driver writes the manifest that names them. Whatever the
// records say, every planned destination must lie inside the local copy, once each.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/mirror_pull.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "support/scratch.hpp"

namespace {

namespace ws = kestrova::project_store::workspace;
namespace fs = std::filesystem;
using kestrova::fuzz::fail;

constexpr std::string_view kSeparator = "\n=====\n";

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  while (parts.size() < 2) {
    const auto at = text.find(kSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + kSeparator.size());
  }
  parts.push_back(text);
  while (parts.size() < 3) parts.emplace_back();
  return parts;
}

std::uint64_t lines_of(std::string_view text) {
  std::uint64_t n = 0;
  for (char c : text) n += c == '\n';
  return n + (!text.empty() && text.back() != '\n');
}

// The destination's names after the local root, or none when it does not start there.
bool inside(const fs::path& destination, const fs::path& local) {
  auto d = destination.lexically_normal();
  auto [end, rest] = std::mismatch(local.begin(), local.end(), d.begin(), d.end());
  if (end != local.end() || rest == d.end()) return false;
  for (; rest != d.end(); ++rest)
    if (*rest == ".." || rest->is_absolute()) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& root = kestrova::fuzz::fresh_folder();
  const fs::path shared = root / "shared";
  const fs::path local = root / "local" / "dataset";
  const auto parts = split(kestrova::fuzz::as_text(data, size));
  kestrova::fuzz::write_file(shared / ".kestrova" / "project.json", parts[0]);
  ws::GenerationManifest manifest;
  manifest.generation_id = "01J00000000000000000000000";
  manifest.created_at = "2026-01-01T00:00:00Z";
  manifest.images = {"generations/g/images.jsonl", ws::sha256(parts[1]), lines_of(parts[1])};
  manifest.annotations = {"generations/g/annotations.jsonl", ws::sha256(parts[2]), lines_of(parts[2])};
  const fs::path workspace = ws::workspace_folder(shared);
  kestrova::fuzz::write_file(workspace / manifest.images.path, parts[1]);
  kestrova::fuzz::write_file(workspace / manifest.annotations.path, parts[2]);
  kestrova::fuzz::write_file(ws::manifest_path(shared), kestrova::platform::json::to_pretty(manifest));

  auto plan = kestrova::project_store::mirror::plan_pull(shared, local);
  if (!plan) return 0;
  std::set<std::string> seen;
  for (const auto& item : plan->items) {
    if (!inside(item.destination, local)) fail("a planned file lies outside the local copy", item.destination.native());
    if (!seen.insert(item.destination.lexically_normal().native()).second)
      fail("a destination was planned twice", item.destination.native());
  }
  return 0;
}
