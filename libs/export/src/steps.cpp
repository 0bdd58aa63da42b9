/*
 * Runs one export from the destination check to the finished output. The content is built in a
 * staging folder beside the output, then packed into archives or renamed into place, so a folder
 * output appears complete or not at all. The hold keeps the staging folder locked against sweeps
 * during the work. Once building has begun, failure and cancellation both discard the folder
 * before the error is returned.
 */
#include "kestrova/export/steps.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "kestrova/export/destination.hpp"
#include "kestrova/export/staging.hpp"
#include "kestrova/export/zip/pack.hpp"
#include "kestrova/platform/fault.hpp"
#include "kestrova/project_store/atomic.hpp"

namespace kestrova::export_ {
namespace {

namespace fs = std::filesystem;

ErrorEnvelope fail(std::string_view code, std::string message) {
  return ErrorEnvelope::make(std::string(code), std::move(message));
}

// The folder the sweep looks at, from the destination as the request holds it.
std::optional<fs::path> sweep_folder(const ExportDestination& destination) {
  if (const auto* folder = std::get_if<FolderDestination>(&destination)) return fs::path(folder->parent_dir);
  const fs::path archive(std::get<ZipDestination>(destination).archive_path);
  if (!archive.has_parent_path()) return std::nullopt;
  return archive.parent_path();
}

}  // namespace

std::expected<ExportManifest, ErrorEnvelope> run_export(const ExportConfig& config, const ExportSnapshot& snapshot,
                                                        std::string_view app_version,
                                                        const platform::work::Controls& controls,
                                                        const ExportJobReporter& reporter) {
  // The sweep takes the destination as requested, before it is resolved, so leftovers are cleared
  // even if this export is then refused.
  if (auto folder = sweep_folder(config.destination)) sweep_stale_staging(*folder);
  auto resolved = resolve_destination(config.destination);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const fs::path& output = resolved->output;
  if (!output.has_relative_path() || !output.has_parent_path())
    return std::unexpected(fail(kInvalidOutputCode, "invalid output path"));
  const fs::path parent = output.parent_path();
  if (auto made = project_store::atomic::create_dir_all(parent); !made)
    return std::unexpected(friendly_io_error(path_text(parent), made.error()));
  struct stat st{};
  // lstat also finds a dangling link, which counts as existing output. Archive outputs skip this
  // test.
  if (!resolved->archive && ::lstat(output.c_str(), &st) == 0)
    return std::unexpected(fail(kOutputExistsCode, fmt::format(fmt::runtime(kOutputDirExists), path_text(output))));
  // Being a sibling of the output keeps staging in the same parent folder, as the final rename
  // can't cross file systems.
  const fs::path staging = parent / staging_folder_name(file_stem_text(output));
  StagingHold hold;
  auto manifest = run_export_into(staging, snapshot, config, app_version, controls, reporter, hold);
  // The folder is removed before the lock is released; the other way round, a sweep could start on
  // it halfway through.
  auto discard = [&] {
    remove_staging(staging);
    hold.release();
  };
  if (!manifest) {
    discard();
    return std::unexpected(std::move(manifest.error()));
  }
  // Building may succeed although a cancel came in, so this is tested once more before anything is
  // published.
  if (controls.cancelled()) {
    discard();
    return std::unexpected(fail(kCancelledCode, std::string(kCancelledMessage)));
  }
  if (resolved->archive) {
    reporter.phase(kPhaseArchiving);
    const auto& zip = std::get<ZipDestination>(config.destination);
    auto parts = export_zip::write_zip(staging, output, zip.max_part_size_bytes, controls);
    // The staging folder is no longer needed whether or not packing worked, so it goes before the
    // result is looked at.
    discard();
    if (!parts) return std::unexpected(std::move(parts.error()));
    std::vector<std::string> archives;
    for (const fs::path& p : *parts) archives.push_back(path_text(p));
    manifest->archives = std::move(archives);
    return manifest;
  }
  reporter.phase(kPhaseFinalizing);
  int failure = platform::fault::before_file_operation();
  // Never over a folder that appeared meanwhile, even an empty one.
  if (failure == 0 && ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, output.c_str(), RENAME_NOREPLACE) != 0)
    failure = errno;
  if (failure != 0) {
    discard();
    return std::unexpected(friendly_io_error(path_text(output), project_store::error::IoError::from_errno(failure)));
  }
  hold.release();
  // After the rename the marker lies in the output folder. A failure to delete it goes unreported
  // and the export still succeeds.
  remove_marker(output);
  return manifest;
}

}  // namespace kestrova::export_
