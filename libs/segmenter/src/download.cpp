// Fetching a model's missing files: each streams into "{name}.part", digested as it is
// written, and takes its final name only after its size and digest have passed.

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "file_ops.hpp"
#include "kestrova/segmenter/download.hpp"

namespace kestrova::segmenter::download {
namespace fs = std::filesystem;
using namespace detail;

namespace {

// Cancelled is a step result and not an error here, so fetch_file can stop early without inventing
// a failure; download_model turns it into error::Cancelled for its caller.
enum class Step { Done, Cancelled };

// `done` holds the bytes of the files before this one, so progress is told as done + position
// against the whole model's total. A cancelled or broken-off transfer leaves the part file for the
// next call to resume; a wrong size or digest removes it.
std::expected<Step, SegmenterError> fetch_file(Fetcher& fetcher, const fs::path& folder, const registry::ModelFile& file,
                                               std::uint64_t done, std::uint64_t total, const ProgressReport& progress,
                                               const std::atomic<bool>& cancel) {
  const fs::path part = part_path(folder, file.name);
  const fs::path final_path = folder / std::string(file.name);
  std::uint64_t resume = 0;
  {
    std::error_code ec;
    const auto len = fs::file_size(part, ec);
    // Only a part shorter than the file is worth resuming: with a size of 1000, a part of 400 asks
    // for the rest from 400, while one of 1000 or more starts again from 0.
    if (!ec && len < file.size) resume = len;
  }
  auto response = fetcher.get(file.url, resume);
  if (!response) {
    // The client also gives up on the cancel flag while it waits for an answer.
    if (cancel.load()) return Step::Cancelled;
    FetchFailure& failure = response.error();
    // A positive status means that a server answered and said no; without one, no answer came at
    // all.
    return std::unexpected(error::DownloadFailed{
        std::string(file.name), std::move(failure.text),
        failure.status > 0 ? error::DownloadFailure::Refused : error::DownloadFailure::Unreachable, failure.status});
  }

  platform::Sha256 digest;
  // The offset the response reports decides from here on, not the one asked for: if it is 0, the
  // body starts at the first byte and the old part must be overwritten.
  const std::uint64_t resumed_from = response->resumed_from;
  if (resumed_from > 0) {
    platform::fd_io::UniqueFd in(platform::fd_io::open_retrying(part.c_str(), O_RDONLY));
    if (!in.valid()) return std::unexpected(SegmenterError::io(part, errno_code(errno)));
    // The digest covers the whole file, so the bytes kept from the earlier attempt go in before
    // the new ones.
    if (auto r = hash_prefix(in.get(), resumed_from, digest); !r)
      return std::unexpected(SegmenterError::io(part, errno_code(r.error())));
  }
  // O_TRUNC belongs to a fresh start only; on a resume it would discard the bytes just hashed.
  platform::fd_io::UniqueFd out(resumed_from > 0
                                    ? platform::fd_io::open_retrying(part.c_str(), O_WRONLY)
                                    : platform::fd_io::open_retrying(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (!out.valid()) return std::unexpected(SegmenterError::io(part, errno_code(errno)));
  if (resumed_from > 0 && ::lseek(out.get(), static_cast<off_t>(resumed_from), SEEK_SET) < 0)
    return std::unexpected(SegmenterError::io(part, errno_code(errno)));

  std::vector<std::byte> buffer(kBlockBytes);
  // Counts from the start of the file, resumed bytes included, so that it can be compared with
  // file.size.
  std::uint64_t position = resumed_from;
  std::uint64_t last_reported = position;
  for (;;) {
    if (cancel.load()) return Step::Cancelled;
    auto got = response->body->read(buffer);
    if (!got) {
      // A read that the cancel flag broke off is a cancellation, not a failure.
      if (cancel.load()) return Step::Cancelled;
      return std::unexpected(
          error::DownloadFailed{std::string(file.name), std::move(got.error()), error::DownloadFailure::BrokenOff});
    }
    // An empty read is the end of the body, which may still have come too early; the size check
    // below decides.
    if (*got == 0) break;
    const std::span<const std::byte> bytes(buffer.data(), *got);
    digest.update(bytes);
    if (auto w = write_all(out.get(), bytes); !w) return std::unexpected(SegmenterError::io(part, errno_code(w.error())));
    position += *got;
    // A body that runs past the file's size is wrong whatever follows; stop before it fills the disk.
    if (position > file.size) break;
    if (position - last_reported >= kProgressEveryBytes) {
      progress(done + position, total);
      last_reported = position;
    }
  }
  if (auto s = sync_retrying(out.get()); !s) return std::unexpected(SegmenterError::io(part, errno_code(s.error())));
  if (out.close() != 0) return std::unexpected(SegmenterError::io(part, errno_code(errno)));

  // Catches both a short body and one that ran over. The part is removed because resuming from it
  // would carry the same bytes forward.
  if (position != file.size) {
    remove_quietly(part);
    return std::unexpected(error::SizeMismatch{std::string(file.name), file.size, position});
  }
  std::string actual = hex(digest.finish());
  // Both sides are lower-case hexadecimal, so a plain string comparison is enough.
  if (actual != file.sha256) {
    remove_quietly(part);
    return std::unexpected(error::ChecksumMismatch{std::string(file.name), std::string(file.sha256), std::move(actual)});
  }
  std::error_code ec;
  // Part and final file share a folder, so the rename copies nothing and no half-written file ever
  // bears the final name.
  fs::rename(part, final_path, ec);
  if (ec) return std::unexpected(SegmenterError::io(final_path, ec));
  return Step::Done;
}

}  // namespace

// Files are fetched one after another and the first failure ends the run. Those already finished
// stay, so a repeated call goes on where this one stopped.
std::expected<void, SegmenterError> download_model(Fetcher& fetcher, const fs::path& models_root, const ModelSpec& model,
                                                   const ProgressReport& progress, const std::atomic<bool>& cancel) {
  auto folder = make_model_folder(models_root, model);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::uint64_t total = model.total_bytes();
  std::uint64_t done = 0;
  for (const registry::ModelFile& file : model.files) {
    std::error_code ec;
    const auto len = fs::file_size(*folder / std::string(file.name), ec);
    // A file already under its final name is judged by its length alone and is not hashed again.
    if (ec || len != file.size) {
      auto step = fetch_file(fetcher, *folder, file, done, total, progress, cancel);
      if (!step) return std::unexpected(std::move(step.error()));
      if (*step == Step::Cancelled) return std::unexpected(error::Cancelled{});
    }
    // Skipped files count as well, so the progress ends at exactly the total.
    done += file.size;
    progress(done, total);
  }
  return {};
}

}  // namespace kestrova::segmenter::download
