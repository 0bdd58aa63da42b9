/*
 * Works out which images both sides already agree on when an earlier push was recorded as pending
 * and the share still stands at that push's generation. The corpus the push was merged from is
 * compared with the share's through agreed_since, which returns the raised baseline. A nullopt
 * means there is nothing to build on.
 */
#include "kestrova/sync/interrupted.hpp"

#include "kestrova/platform/log.hpp"
#include "kestrova/sync/merge.hpp"
#include "kestrova/sync/progress.hpp"

namespace kestrova::sync {
namespace mirror = project_store::mirror;
namespace ws = project_store::workspace;

namespace {
constexpr std::string_view kEarlierUnreadable =
    "could not read the generation an interrupted send was merged from; merging against the baseline";
}  // namespace

std::optional<mirror::Baseline> finish_interrupted_send(const mirror::Baseline& baseline, const mirror::MirrorLink& link,
                                                       const std::optional<std::string>& share_generation,
                                                       const std::filesystem::path& local_root,
                                                       const std::optional<ws::GenerationManifest>& local_manifest,
                                                       const ws::Corpus& mine, const ws::Corpus& theirs) {
  const auto& pending = link.pending_push;
  if (!pending || !pending->local_manifest || share_generation != pending->generation_id) return std::nullopt;
  // The local project still stands at the manifest the push was merged from, so the corpus in
  // memory is that generation and nothing is read from disk.
  if (local_manifest && *local_manifest == *pending->local_manifest)
    return agreed_since(baseline, mine.images, mine.annotations, theirs.images, theirs.annotations);
  auto earlier = ws::read_generation(local_root, *pending->local_manifest);
  if (!earlier) {
    platform::log::warn(kLogTarget, kEarlierUnreadable, {{"error", earlier.error().to_string()}});
    return std::nullopt;
  }
  return agreed_since(baseline, earlier->images, earlier->annotations, theirs.images, theirs.annotations);
}

}  // namespace kestrova::sync
