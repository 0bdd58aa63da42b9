// A generation manifest (.kestrova/workspace/manifest.json) and the record files it names. The
// workspace holds two empty files the manifest can name by their digest; no name may reach a
// file outside the workspace.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "support/scratch.hpp"

namespace {

namespace ws = kestrova::project_store::workspace;
namespace fs = std::filesystem;
using kestrova::fuzz::fail;

// A refused read passes. After a successful one, the name is resolved again here, independently of
// the reader, and must lead to a place under the workspace.
void read_named_file(const fs::path& workspace, const ws::GenerationFile& file) {
  auto read = ws::read_file_verified(workspace, file);
  if (!read) return;
  fs::path where = workspace;
  // Appending a "/" part would replace the whole path, so it is skipped and "/a/b" is judged as
  // a/b under the workspace.
  for (const auto& part : fs::path(file.path))
    if (!part.empty() && part != "/") where /= part;
  where = where.lexically_normal();
  // Paths are compared name by name, so a sibling folder whose name only starts alike does not
  // match. "g/../../x" normalises to x beside the workspace, and the match stops one name early.
  const auto [end, rest] = std::mismatch(workspace.begin(), workspace.end(), where.begin(), where.end());
  if (end != workspace.end()) fail("a manifest name read a file outside the workspace", file.path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = kestrova::platform::json;
  const auto& root = kestrova::fuzz::fresh_folder();
  const fs::path dataset = root / "dataset";
  const fs::path workspace = ws::workspace_folder(dataset);
  kestrova::fuzz::write_file(ws::manifest_path(dataset), kestrova::fuzz::as_text(data, size));
  kestrova::fuzz::write_file(workspace / "g" / std::string(ws::kImagesFileName), "");
  kestrova::fuzz::write_file(workspace / "g" / std::string(ws::kAnnotationsFileName), "");
  // Empty like the two files inside, so it has the same digest and a digest check alone could not
  // refuse it.
  kestrova::fuzz::write_file(dataset / "outside.jsonl", "");

  auto manifest = ws::read_generation_manifest(dataset);
  if (manifest && *manifest) {
    const ws::GenerationManifest& m = **manifest;
    const std::string text = json::to_pretty(m);
    auto again = json::from_text<ws::GenerationManifest>(text);
    if (!again || !(*again == m)) fail("the written manifest reads back as another", text);
    read_named_file(workspace, m.images);
    read_named_file(workspace, m.annotations);
    (void)ws::read_generation(dataset, m);
  }
  (void)ws::read_materialized(dataset);
  return 0;
}
