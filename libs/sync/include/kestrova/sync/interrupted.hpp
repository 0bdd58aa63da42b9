#pragma once
// A send cut off after it published leaves the share at its generation while the copy still
// holds its old baseline, and maybe edits made since. The next exchange that finds the share at
// that generation takes the send's work as agreed, as the send's own end would have done, so
// the copy's later edits of the same images are not conflicts with itself.

#include <filesystem>
#include <optional>
#include <string>

#include "kestrova/project_store/mirror.hpp"
#include "kestrova/project_store/mirror_baseline.hpp"
#include "kestrova/project_store/workspace.hpp"

namespace kestrova::sync {

// When the link records a send that was about to publish the share's current generation
// `share_generation`: `baseline` with every image that the copy held at that send exactly as the
// share holds it now set to the share's revision. The rows are true whatever happens next (both
// sides held that version), so they may be written at once. None when there is nothing to
// finish. `mine` is the copy's current corpus, named by `local_manifest`.
std::optional<project_store::mirror::Baseline> finish_interrupted_send(
    const project_store::mirror::Baseline& baseline, const project_store::mirror::MirrorLink& link,
    const std::optional<std::string>& share_generation, const std::filesystem::path& local_root,
    const std::optional<project_store::workspace::GenerationManifest>& local_manifest,
    const project_store::workspace::Corpus& mine, const project_store::workspace::Corpus& theirs);

}  // namespace kestrova::sync
