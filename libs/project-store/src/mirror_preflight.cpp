/*
 * Examines a shared dataset folder and reports its state, its project, an existing local mirror,
 * the image count and, in the fuller check, an estimated size and whether a rename works there.
 * Both entry points first build an answer for an unreachable share and return it if the
 * reachability probe fails. Otherwise the examination runs through run_on_share under a deadline
 * and fills in a copy of that answer. If it yields no result, the first answer is returned after
 * all.
 */
#include "kestrova/project_store/mirror_preflight.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "file_io.hpp"
#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/share_watch.hpp"
#include "kestrova/platform/ulid.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/reachability.hpp"
#include "kestrova/project_store/workspace.hpp"

namespace kestrova::project_store::mirror {
namespace fs = std::filesystem;
using ShareCall = platform::share_watch::Call;

namespace {

// The failure's text is taken at the point of failure, because the clean-up calls that follow may
// change errno.
struct ProbeFailure {
  std::string text;
};

// A new file `name` in `dir`, never one that is there nor a link, holding the probe's content.
std::optional<ProbeFailure> write_probe(int dir, const std::string& name) {
  platform::fd_io::UniqueFd file(-1);
  {
    const ShareCall call;
    file = platform::fd_io::UniqueFd(
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  }
  if (!file.valid()) return ProbeFailure{IoError::last().text()};
  const std::string_view content = kRenameProbeContent;
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = 0;
    {
      // errno is read after this guard is gone, so its destructor must leave errno unchanged.
      const ShareCall call;
      n = ::write(file.get(), content.data() + done, content.size() - done);
    }
    if (n < 0 && errno == EINTR) continue;
    // A short write resumes at `done` and an interrupted one repeats from the same offset. A write
    // of zero bytes is treated as a failure, since retrying it could loop forever.
    if (n <= 0) return ProbeFailure{n < 0 ? IoError::last().text() : std::string(error::kWriteZeroMessage)};
    done += static_cast<std::size_t>(n);
  }
  // The result of close counts too, because a network file system may report a delayed write error
  // only then.
  if (file.close() != 0) return ProbeFailure{IoError::last().text()};
  return std::nullopt;
}

// What the renamed file holds, read without following a link put in its place.
std::expected<std::string, ProbeFailure> read_probe(int dir, const std::string& name) {
  platform::fd_io::UniqueFd file(-1);
  {
    const ShareCall call;
    // O_NONBLOCK keeps the open from hanging if the name has become a FIFO with no writer.
    file = platform::fd_io::UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  }
  if (!file.valid()) return std::unexpected(ProbeFailure{IoError::last().text()});
  // One byte more than the content, so a longer file cannot pass as equal. If the content were 10
  // bytes and the file 12, 11 bytes would come back and the comparison would fail.
  std::string back(kRenameProbeContent.size() + 1, '\0');
  const auto got = platform::fd_io::pread_full(file.get(), 0, std::as_writable_bytes(std::span(back)));
  if (!got) return std::unexpected(ProbeFailure{IoError::from_errno(got.error()).text()});
  back.resize(*got);
  return back;
}

// The result is ignored because a name may well be absent: after a successful rename the temporary
// one is gone.
void remove_quietly(int dir, const std::string& name) {
  const ShareCall call;
  ::unlinkat(dir, name.c_str(), 0);
}

}  // namespace

// Gives none when the project folder cannot be opened, false when a step fails or the content read
// back differs, and true when the renamed file holds exactly what was written.
std::optional<bool> probe_atomic_rename(const fs::path& remote_root) {
  // Reached beneath the dataset folder: a .kestrova that is a link out is never written through.
  auto folder = atomic::open_folder(project::project_folder(remote_root), false);
  if (!folder) return std::nullopt;
  const int dir = folder->get();
  // A fresh ULID for each probe keeps two computers that test the same share at once from using
  // each other's files.
  const std::string name = std::string(kRenameProbePrefix) + platform::Ulid::generate().to_string();
  const std::string temp_name = name + std::string(kRenameProbeTempSuffix);

  std::optional<ProbeFailure> failure = write_probe(dir, temp_name);
  bool matches = false;
  if (!failure) {
    int renamed = 0;
    {
      const ShareCall call;
      renamed = ::renameat(dir, temp_name.c_str(), dir, name.c_str());
    }
    if (renamed != 0) failure = ProbeFailure{IoError::last().text()};
  }
  if (!failure) {
    auto back = read_probe(dir, name);
    if (!back)
      failure = std::move(back.error());
    else
      matches = *back == kRenameProbeContent;
  }
  // Both names are removed whatever happened, since a failed rename leaves the temporary file and
  // a successful one leaves the final file.
  remove_quietly(dir, temp_name);
  remove_quietly(dir, name);
  if (failure) {
    platform::log::warn(kLogTarget, kRenameProbeWarning, {{"error", failure->text}});
    return false;
  }
  return matches;
}

// Measures images at even steps through the list and scales their average size to the whole. The
// result is 0 when there are no images or none could be measured.
std::uint64_t estimate_image_bytes(const fs::path& remote_root, std::string_view images_path,
                                   std::span<const domain::ImageRecord> images) {
  const std::uint64_t n = images.size();
  if (n == 0) return 0;
  // Rounds up, so at most kEstimateSamples files are measured. Were that 100, 250 images would
  // give a step of 3 and 84 samples. A list no longer than the limit gets a step of 1 and is
  // measured in full.
  const std::uint64_t step = (n + kEstimateSamples - 1) / kEstimateSamples;
  const fs::path folder = remote_root / fs::path(std::string(images_path));
  std::uint64_t measured = 0;
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < n; i += step) {
    const std::string& relative = images[i].relative_path;
    if (domain::image::path_escapes_root(relative)) continue;  // never looks outside the share's images
    const fs::path file = folder / fs::path(relative);
    struct stat st {};
    int got = 0;
    {
      const ShareCall call;
      got = ::stat(file.c_str(), &st);
    }
    // A file that cannot be measured is left out of both the sum and the divisor, so it does not
    // pull the average down.
    if (got != 0) continue;
    ++measured;
    sum += static_cast<std::uint64_t>(st.st_size);
  }
  if (measured == 0) return 0;
  // The average is rounded down before scaling: 10 images, 3 of them measured with a sum of 3001,
  // give 10 * 1000 = 10000.
  return n * (sum / measured);
}

namespace {

// Everything the preflight asks of a reachable share, run on the share thread.
RemotePreflight examine(const fs::path& app_data_dir, const fs::path& remote_root, RemotePreflight answer) {
  if (!project::is_initialized(remote_root)) {
    answer.state = RemoteState::NotInitialized;
    // The state stays NotInitialized, but an error in reading the project file is passed on so the
    // caller can show it.
    if (auto file = project::open_project(remote_root); !file) answer.project_file_error = file.error().to_string();
    return answer;
  }
  auto opened = project::open_project(remote_root);
  if (!opened || !*opened) {
    answer.state = RemoteState::NeedsRepair;
    return answer;
  }
  const project::ProjectFile& project = **opened;
  // Filled in before the image list is checked, so a NeedsRepair answer given below still carries
  // the project and its mirror.
  answer.project_id = project.project_id;
  // A mirror of the same project that was made from another root is not reported here, whereas
  // examine_liveness reports it whatever its root.
  if (auto link = mirror_for_project(app_data_dir, project.project_id);
      link && same_root_within(link->remote_root, platform::utf8::lossy(remote_root.native())))
    answer.existing_mirror = std::move(*link);
  auto manifest = workspace::read_generation_manifest(remote_root);
  auto corpus = workspace::read_materialized(remote_root);
  if (!corpus || !*corpus || (*corpus)->images.empty()) {
    answer.state = RemoteState::NeedsRepair;
    return answer;
  }
  const auto& images = (*corpus)->images;
  answer.state = RemoteState::Ready;
  // An unreadable or absent manifest is not fatal at this point: the count then comes from the
  // materialized image list.
  answer.image_count = manifest && *manifest ? (*manifest)->images.record_count : images.size();
  answer.estimated_bytes = estimate_image_bytes(remote_root, project.source.images_path, images);
  // This step writes to the share, so it comes last and is reached only by a dataset that can be
  // read.
  answer.atomic_rename_ok = probe_atomic_rename(remote_root);
  return answer;
}

// A lighter check than examine(): it neither loads the image list nor writes a probe file. Without
// a readable manifest the image count stays as it was in the starting answer.
RemoteLiveness examine_liveness(const fs::path& app_data_dir, const fs::path& root, RemoteLiveness answer) {
  if (!project::is_initialized(root)) {
    answer.state = RemoteState::NotInitialized;
    return answer;
  }
  auto opened = project::open_project(root);
  if (!opened || !*opened) {
    answer.state = RemoteState::NeedsRepair;
    return answer;
  }
  const domain::ProjectId id = (**opened).project_id;
  if (auto manifest = workspace::read_generation_manifest(root); manifest && *manifest)
    answer.image_count = (*manifest)->images.record_count;
  answer.existing_mirror = mirror_for_project(app_data_dir, id);
  answer.state = RemoteState::Ready;
  answer.project_id = id;
  return answer;
}

}  // namespace

RemotePreflight preflight(const fs::path& app_data_dir, const fs::path& remote_root, std::chrono::nanoseconds deadline) {
  RemotePreflight unreachable;
  unreachable.remote_root = platform::utf8::lossy(remote_root.native());
  unreachable.state = RemoteState::Unreachable;
  if (reachability::probe(remote_root, deadline) == reachability::Reachability::Unreachable) return unreachable;
  // The lambda holds copies, so work that outlasts this call refers to nothing on its stack. The
  // deadline is given in full to the probe and again here, so together they may take up to twice
  // as long.
  auto examined = reachability::run_on_share<RemotePreflight>(
      deadline, [app_data_dir, remote_root, start = unreachable] { return examine(app_data_dir, remote_root, start); });
  return examined ? std::move(*examined) : unreachable;
}

RemoteLiveness liveness(const fs::path& app_data_dir, const std::string& remote_root, std::chrono::nanoseconds deadline) {
  RemoteLiveness unreachable;
  unreachable.remote_root = remote_root;
  const fs::path root(remote_root);
  if (reachability::probe(root, deadline) == reachability::Reachability::Unreachable) return unreachable;
  auto examined = reachability::run_on_share<RemoteLiveness>(
      deadline, [app_data_dir, root, start = unreachable] { return examine_liveness(app_data_dir, root, start); });
  return examined ? std::move(*examined) : unreachable;
}

}  // namespace kestrova::project_store::mirror
