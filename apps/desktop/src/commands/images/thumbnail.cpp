/*
 * Answers a thumbnail request from a disk cache, rendering the picture when the cache has no
 * usable file. The command copies the image out of the open project, schedules a job and returns a
 * deferred answer; when the job ends, its continuation registers the file as an asset and settles
 * that answer. Cache files are named after the source's size and modification time, so a source
 * that changes in either gets a new file. The job holds its cache entry from before the lookup
 * until it returns, which lets a second request for the same version find the first one's file.
 */
#include "commands/images/thumbnail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <utility>

#include "commands/dispatcher.hpp"
#include "commands/images/source_path.hpp"
#include "kestrova/image_engine/error.hpp"
#include "kestrova/image_engine/files.hpp"
#include "kestrova/image_engine/thumbnail.hpp"
#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/os_error.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "logging/span.hpp"

namespace kestrova::desktop::commands::images {
namespace {
namespace fs = std::filesystem;
using domain::ErrorEnvelope;
using Result = std::expected<fs::path, ErrorEnvelope>;

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

std::unexpected<ErrorEnvelope> fail(std::string_view code, std::string message) {
  return std::unexpected(ErrorEnvelope::make(std::string(code), std::move(message)));
}

// Written by hand because std::to_string has no 128-bit overload. Digits come out lowest first and
// are then turned round: 120 is stored as 0, 2, 1. The largest value has 39 digits, so the buffer
// of 40 is enough, and the do loop makes zero come out as "0".
std::string decimal(unsigned __int128 v) {
  char digits[40];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  std::string out;
  while (n > 0) out.push_back(digits[--n]);
  return out;
}

// Nanoseconds since the epoch; 0 for a time before it.
std::string modified_text(const struct stat& info) {
  if (info.st_mtim.tv_sec < 0) return "0";
  // Widened before the multiplication, so that no second count can overflow. 5 seconds and 7
  // nanoseconds give "5000000007".
  return decimal(static_cast<unsigned __int128>(info.st_mtim.tv_sec) * 1000000000U +
                 static_cast<unsigned __int128>(info.st_mtim.tv_nsec));
}

// The cached file's size when it looks whole: a PNG signature, or a JPEG's first and last
// two bytes. Never decoded.
std::optional<std::uint64_t> intact_size(const fs::path& file, bool png) {
  // O_NONBLOCK keeps the open from waiting for a writer if a FIFO stands under this name. The type
  // is then checked on the open descriptor, so it is the type of the very file that gets read.
  const platform::fd_io::UniqueFd fd(platform::fd_io::open_retrying(file.c_str(), O_RDONLY | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (png) {
    std::array<std::uint8_t, 8> head{};
    auto got = platform::fd_io::read_full(fd.get(), std::as_writable_bytes(std::span(head)));
    if (!got || *got != head.size() || head != kPngSignature) return std::nullopt;
    return size;
  }
  // In a shorter file the first and last pairs of bytes would overlap.
  if (size < 4) return std::nullopt;
  std::array<std::uint8_t, 4> ends{};
  auto head = platform::fd_io::read_full(fd.get(), std::as_writable_bytes(std::span(ends).first(2)));
  if (!head || *head != 2 || ::lseek(fd.get(), -2, SEEK_END) < 0) return std::nullopt;
  auto tail = platform::fd_io::read_full(fd.get(), std::as_writable_bytes(std::span(ends).last(2)));
  if (!tail || *tail != 2 || !assets::is_valid_jpeg(ends)) return std::nullopt;
  return size;
}

Outcome answer(const std::expected<Result, scheduler::SchedulerError>& outcome, const ImageSource& image,
               std::string_view requested_id, assets::AssetRegistry& registry) {
  // Two layers can fail: the outer one when the scheduler did not bring the job to a result, the
  // inner one when the job ran and returned an error of its own.
  if (!outcome) return ErrorEnvelope::make(std::string(outcome.error().code()), std::string(outcome.error().text()));
  if (!*outcome) return outcome->error();
  const fs::path& file = **outcome;
  // Worked out from the recorded width and height; the thumbnail file is not opened for it.
  const NominalSize size = nominal_thumbnail_size(image.record.width, image.record.height);
  assets::AssetEntry entry{fmt::format("{}:{}:thumbnail:{}", image.project_text, image.image_text, image.record.revision),
                           file,
                           std::string(assets::mime_for_path(file)),
                           size.width,
                           size.height,
                           image.record.revision,
                           0};
  return ThumbnailData{std::string(requested_id), registry.register_asset(std::move(entry))}.to_json();
}

}  // namespace

Json ThumbnailData::to_json() const {
  Json j = Json::object();
  j["imageId"] = image_id;
  j["asset"] = assets::to_json(asset);
  return j;
}

NominalSize nominal_thumbnail_size(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t bound = image_engine::kThumbnailBound;
  // An image that already fits is never enlarged.
  if (width <= bound && height <= bound) return {width, height};
  const double s = static_cast<double>(bound) / std::max(width, height);
  auto side = [s](std::uint32_t v) {
    // Were the bound 256, 1024 by 512 would scale by 0.25 to 256 by 128. For 5000 by 3 the short
    // side comes to 0.15 and rounds to 0, so the clamp lifts it to 1.
    return static_cast<std::uint32_t>(std::clamp(std::round(v * s), 1.0, 4294967295.0));
  };
  return {side(width), side(height)};
}

Result thumbnail_job(const ThumbnailJob& job, const scheduler::CancelToken& cancel) {
  // The one place where cancelling is looked at: a job past this line runs to its end. The token
  // may be null.
  if (cancel && cancel->load()) return fail(kCancelledCode, std::string(kCancelledMessage));
  auto readable = readable_path(job.read_root, job.source);
  if (!readable) return fail(kReadFailedCode, std::move(readable.error()));
  const fs::path& source = *readable;
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) return fail(kReadFailedCode, platform::os_error_text(errno));
  // A FIFO or device under an image's name would block the worker that opens it.
  if (!S_ISREG(info.st_mode))
    return fail(kReadFailedCode, fmt::format(fmt::runtime(kNotRegularMessage), image_engine::display_path(job.source)));
  const std::string size = std::to_string(info.st_size), modified = modified_text(info);

  // Folder lock shared, then this source version's lock: one render per version at a time.
  auto entry = job.cache->begin_entry(fmt::format("{}:{}:{}:{}", job.project_text, job.image_text, size, modified));
  const bool png = image_engine::scientific::is_scientific_image_extension(job.source);
  // For image "img_a" with 2048 bytes, modified 5 seconds and 7 nanoseconds after the epoch, the
  // name is "img_a-2048-5000000007.jpg", or ".png" for a scientific format.
  const fs::path file = job.cache->root() / job.project_text / kThumbnailsDirName /
                        fmt::format("{}-{}-{}.{}", job.image_text, size, modified, png ? "png" : "jpg");
  // Looked up only after the entry is held. A job that waited for another render of this version
  // finds the finished file here and does not render again.
  if (auto cached = intact_size(file, png)) {
    job.cache->record_access(file, *cached);
    job.cache->prune(file, false);
    return file;
  }
  std::error_code ignored;
  // Clears away a file that failed the check. The error is dropped because a missing file is the
  // usual case.
  fs::remove(file, ignored);

  auto bytes = image_engine::render_thumbnail(source);
  if (!bytes) return fail(kGenerateFailedCode, bytes.error().message());
  const std::string_view contents(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // No durability is asked for, since a cache file that gets lost is simply rendered again by a
  // later job.
  if (auto written = project_store::atomic::write_replacing(file, contents, project_store::atomic::Durability::none);
      !written)
    return fail(kCacheFailedCode, written.error().to_string());
  job.cache->record_access(file, bytes->size());
  job.cache->prune(file, true);
  return file;
}

Outcome images_get_thumbnail(Invocation& in) {
  auto span = in.span();
  auto call = open_image_call(in);
  if (!call) return std::move(call.error());
  ImageSource& image = call->image;
  const std::shared_ptr<state::AppState>& state = call->state;

  // The fields are copied, not moved, because the continuation below still needs the whole image.
  ThumbnailJob job{image.project_text, image.image_text, image.path, state->asset_cache, image.read_root};
  auto handle = state->scheduler.schedule(scheduler::JobPriority::Interactive,
                                          [job = std::move(job)](const scheduler::CancelToken& cancel) {
                                            return thumbnail_job(job, cancel);
                                          });
  if (!handle) return ErrorEnvelope::make(std::string(handle.error().code()), std::string(handle.error().text()));

  // No thread waits for the job: its worker registers the file and answers.
  const scheduler::SchedulerError ended{scheduler::SchedulerError::Kind::WorkerFailed};
  // The continuation can run after this function has returned, so it owns what it uses: the image,
  // the id as requested and a shared pointer to the registry.
  handle->then([late = in.defer(ErrorEnvelope::make(std::string(ended.code()), std::string(ended.text()))),
                span_parts = in.span_parts(), traced = span.has_value(), image = std::move(image),
                requested = std::move(call->image_id),
                registry = state->assets](std::expected<Result, scheduler::SchedulerError> outcome) mutable {
    // The handler's own span ends with the handler, so one with the same parts is opened here, and
    // only if the handler had one. It lasts until the answer is settled.
    std::optional<logging::Span> span;
    if (traced) span.emplace(std::move(span_parts.first), std::move(span_parts.second));
    late.settle(answer(outcome, image, requested, *registry));
  });
  return Deferred{};
}

}  // namespace kestrova::desktop::commands::images
