/*
 * Makes a local copy of a shared project and records what it was copied from. The link record is
 * begun first, then the copy is planned, executed and read back from disk. After the read-back
 * succeeds, old conflict records are dropped, the baseline is written and the link is finished, so
 * a failed or cancelled copy leaves those last steps undone.
 */
#include "kestrova/sync/download.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/conflicts.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "kestrova/project_store/mirror_baseline.hpp"
#include "kestrova/project_store/mirror_execute.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "kestrova/sync/errors.hpp"
#include "kestrova/sync/progress.hpp"

namespace kestrova::sync {
namespace fs = std::filesystem;
namespace mirror = project_store::mirror;

namespace {

// The read-back of the copy: its corpus, or why it cannot be opened.
std::expected<project_store::workspace::Corpus, std::string> read_back(const fs::path& local_root,
                                                                      std::uint64_t image_count) {
  // Two failures are told apart here: the read itself failing, and a read that succeeds but finds
  // no corpus.
  auto corpus = project_store::workspace::read_materialized(local_root);
  if (!corpus) return std::unexpected(corpus.error().to_string());
  if (!*corpus) return std::unexpected(std::string(kNoImageList));
  // A corpus that opens but holds, say, 9 images where the plan counted 10 is refused as well.
  if ((*corpus)->images.size() != image_count)
    return std::unexpected(fmt::format(fmt::runtime(kImageCountDiffers), (*corpus)->images.size(), image_count));
  return std::move(**corpus);
}

}  // namespace

// Three results are possible: a Downloaded when the copy is finished, an empty optional when it
// was cancelled, and an error envelope for a failure.
std::expected<std::optional<Downloaded>, domain::ErrorEnvelope> download(
    const PullRequest& request, const fs::path& app_data, std::chrono::nanoseconds deadline,
    const platform::work::Controls& controls, const std::function<void(const DownloadPlan&)>& planned) {
  // This text goes into the link and the result. File work uses request.local_root itself, since a
  // lossy conversion may not name the same folder.
  const std::string local_text = platform::utf8::lossy(request.local_root.native());

  auto link = mirror::begin_pull(app_data, request.project, request.remote_root, local_text,
                                 mirror::mirror_for_project(app_data, request.project), deadline);
  if (!link) {
    // A record that could not be written (a full disk, say) is no conflict with another copy.
    const auto& e = link.error();
    if (e.is<project_store::ProjectStoreError::Atomic>() || e.is<project_store::ProjectStoreError::CreateDir>()) {
      const fs::path record = mirror::mirror_dir(app_data, request.project) / mirror::kLinkFileName;
      return sync_failure(kMirrorWriteFailedCode, fmt::format(fmt::runtime(kRecordWriteFailedMessage),
                                                              platform::utf8::lossy(record.native()), e.to_string()));
    }
    return sync_failure(kMirrorConflictCode, e.to_string());
  }

  auto plan = mirror::plan_pull(fs::path(request.remote_root), request.local_root);
  if (!plan) return sync_failure(kPlanFailedCode, plan.error().to_string());
  const std::uint64_t total = plan->items.size();
  // The callback may be empty. It is told the totals before any item is copied.
  if (planned) planned(DownloadPlan{total, plan->image_count});

  std::uint64_t swept = 0;
  mirror::clean_partials::sweep(request.local_root, swept);

  // Items are counted against the plan's total, so the total the callback passes is ignored.
  const auto progress = [&](std::uint64_t done, std::uint64_t, std::uint64_t bytes, const mirror::ItemOutcome&) {
    controls.progress({.phase = to_text(SyncPhase::Copying), .done = done, .total = total, .bytes = bytes});
  };
  auto copied = mirror::execute_pull(*plan, request.local_root, request.attempts, request.deep,
                                     [&] { return controls.cancelled(); }, progress);
  if (!copied) {
    // Cancelling is not reported as a failure, and the link begun above is left unfinished.
    if (copied.error().is<mirror::PullError::Cancelled>()) return std::optional<Downloaded>{};
    return sync_failure(kCopyFailedCode, copied.error().to_string());
  }

  // Stays empty when the plan found no manifest, and the link is then finished without a
  // generation.
  std::optional<std::string> generation;
  if (plan->manifest) generation = plan->manifest->generation_id;
  auto corpus = read_back(request.local_root, plan->image_count);
  if (!corpus) return sync_failure(kCopyUnreadableCode, fmt::format(fmt::runtime(kCopyUnreadableMessage), corpus.error()));

  // Conflict records of an earlier copy no longer apply.
  (void)mirror::remove_tree(project_store::conflicts::conflicts_dir(app_data, request.project));
  // The rows come from the corpus read back, so the baseline holds the revisions that are really
  // in the copy.
  std::vector<mirror::BaselineEntry> rows;
  rows.reserve(corpus->images.size());
  for (const domain::ImageRecord& image : corpus->images) rows.push_back({image.id, image.revision});
  if (auto written = mirror::write_baseline_rows(app_data, request.project, rows); !written)
    return sync_failure(kBaselineWriteFailedCode, written.error().to_string());
  // The link comes last because a refresh that finds the share's generation in a verified link
  // skips the merge. Naming the generation before the baseline rows exist could make an incomplete
  // baseline pass as current.
  if (auto finished = mirror::finish_pull(app_data, std::move(*link), std::move(generation)); !finished)
    return sync_failure(kMirrorWriteFailedCode, finished.error().to_string());
  // Completed items include the skipped ones: 10 completed with 7 skipped are reported as 3
  // copied.
  return Downloaded{local_text, copied->completed - copied->skipped, copied->skipped, copied->bytes};
}

}  // namespace kestrova::sync
