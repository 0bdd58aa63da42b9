/*
 * Packs a staging folder into one ZIP archive, or into numbered parts when its files exceed a size
 * limit. Planning lists the files, keeps an image together with its label, orders the items by
 * dataset split and spreads them over the parts; files at the top of the folder are repeated in
 * each part. Writing fills and syncs a temporary file for each part, and only when all are
 * complete are they renamed to their final names. A nonzero result from before_file_operation is
 * handled as the errno of a failed operation.
 */
#include "export_zip/pack.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <set>

#include "export/destination.hpp"
#include "kestrova/image_engine/files.hpp"
#include "kestrova/platform/fault.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::desktop::export_zip {
namespace {

using project_store::error::IoError;
constexpr std::string_view kLogTarget = "desktop::export_zip";
constexpr std::string_view kCancelledCode = "export.cancelled";
constexpr std::string_view kCancelledMessage = "export was cancelled";

std::string text_of(const Path& p) { return platform::utf8::lossy(p.native()); }

CommandError io_error(const Path& path, int code) { return export_::friendly_io_error(text_of(path), IoError::from_errno(code)); }

// A size that cannot be read counts as 0, so planning goes on; write_entry opens the file later
// and reports a failure there.
std::uint64_t size_or_zero(const Path& p) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Works on the path text alone, without touching the disk. With staging "/s", "/s/a/b" becomes
// "a/b", while "/t/x" lies outside and comes back unchanged.
Path relative_to(const Path& staging, const Path& file) {
  Path rel = file.lexically_relative(staging);
  if (rel.empty() || *rel.begin() == "..") return file;
  return rel;
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Removes the files of a failed call, ignoring failures.
void remove_quietly(const std::vector<Path>& paths) {
  for (const Path& p : paths) {
    // A fault here skips this one file and goes on to the next.
    if (platform::fault::before_file_operation() != 0) continue;
    ::unlink(p.c_str());
  }
}

// Removes an earlier export's archive at `path`; false when nothing there is one (left alone).
bool remove_if_earlier_export(const Path& path) {
  struct stat st{};
  // lstat looks at the entry itself, so a symbolic link is found even when its target is gone.
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!is_earlier_export_archive(path)) {
    platform::log::info(kLogTarget, "left a file that is not an earlier export's archive",
                        {{"path", text_of(path)}});
    return false;
  }
  if (platform::fault::before_file_operation() != 0) return false;
  return ::unlink(path.c_str()) == 0;
}

// Stops at the first number that is absent, is not an earlier export's archive, or cannot be
// removed. With parts 1, 2 and 4 on disk, a walk from 1 removes 1 and 2 and leaves 4.
void remove_earlier_parts_from(const Path& archive, std::uint64_t first) {
  for (std::uint64_t n = first;; ++n)
    if (!remove_if_earlier_export(part_archive_path(archive, n))) return;
}

}  // namespace

// Adds the paths of the files under folder, going down into subfolders. The first folder that
// cannot be opened ends the walk and is named in the failure; paths found before it stay in out.
std::expected<void, ListFailure> collect_all_files(const Path& folder, std::vector<Path>& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(ListFailure{folder, IoError::from_errno(errno)});
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir promises no order, so sorting makes the plan repeatable. The folder is already closed
  // here, so deep nesting does not pile up open handles.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const Path path = folder / name;
    struct stat st{};
    // An entry whose stat fails is listed as a file, which leaves the error to whoever opens it.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (auto nested = collect_all_files(path, out); !nested) return nested;
    } else {
      out.push_back(path);
    }
  }
  return {};
}

// Lower numbers are packed first: validation, test, train, then the rest. The slashes make it
// match whole folder names: "images/val/a.png" gives 0, but "images/interval/a.png" gives 3. A
// path that matches several takes the lowest.
std::uint8_t split_priority_from_path(const Path& path) {
  std::string text = platform::utf8::lossy(path.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  text = lower_ascii(platform::utf8::to_lower(text));
  auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
  if (has("/val/") || has("/validation/") || has("/valid/")) return 0;
  if (has("/test/") || has("/testing/")) return 1;
  if (has("/train/") || has("/training/")) return 2;
  return 3;
}

// Decides by extension, ignoring case: "a.PNG" counts, while ".png" is a hidden file with no
// extension. write_entry stores such files without deflating them, and plan_parts treats them as
// images wherever they lie.
bool is_already_compressed(const Path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!platform::utf8::is_valid(ext)) return false;
  using platform::utf8::equals_ignoring_ascii_case;
  return equals_ignoring_ascii_case(ext, "jpg") || equals_ignoring_ascii_case(ext, "jpeg") ||
         equals_ignoring_ascii_case(ext, "png") || equals_ignoring_ascii_case(ext, "webp");
}

std::string entry_name(const Path& staging, const Path& file) {
  std::string text = platform::utf8::lossy(relative_to(staging, file).native());
  // ZIP entry names use forward slashes.
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::uint64_t part_count(std::uint64_t total, std::uint64_t max_part) {
  // Aims for 95 percent of the limit to leave room for the archive's own overhead. A total of 1000
  // with a limit of 300 gives 285 per part, so 3.51 rounds up to 4 parts. The lower bound of 1
  // keeps the division from meeting zero.
  const double per_part = std::max(1.0, static_cast<double>(max_part) * 0.95);
  const double quotient = std::ceil(static_cast<double>(total) / per_part);
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so it is capped first.
  const std::uint64_t n = quotient >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(quotient);
  return std::max<std::uint64_t>(2, n);
}

// Sorts the listing in three passes: top-level files, images with their labels, then whatever is
// left. The taken set carries over between them, so a file lands in one place only.
std::expected<PartPlan, CommandError> plan_parts(const Path& staging, const Path& archive,
                                                 std::optional<std::uint64_t> max_part_size) {
  std::vector<Path> listed;
  if (auto listing = collect_all_files(staging, listed); !listing)
    return std::unexpected(export_::friendly_io_error(text_of(staging), listing.error().error));
  PartPlan plan;
  std::set<Path> taken;
  for (const Path& file : listed) {
    if (file.parent_path() != staging && file.parent_path() != staging.lexically_normal()) continue;
    // Marked before the marker check, so the staging marker is skipped here and the last pass does
    // not pick it up either.
    taken.insert(file);
    if (file.filename() == kStagingMarker) continue;
    plan.root_files.push_back(file);
  }
  std::vector<ArchiveItem> items;
  for (const Path& file : listed) {
    if (taken.contains(file)) continue;
    const Path rel = relative_to(staging, file);
    const bool under_images = !rel.empty() && *rel.begin() == "images";
    // Files that are not images wait for the last pass, which gives an image the chance to claim
    // its label first.
    if (!((under_images && image_engine::is_supported_image_extension(file)) || is_already_compressed(file))) continue;
    ArchiveItem item;
    item.files.push_back(file);
    item.byte_total = size_or_zero(file);
    taken.insert(file);
    std::string rel_text = platform::utf8::lossy(rel.native());
    std::replace(rel_text.begin(), rel_text.end(), '\\', '/');
    if (rel_text.starts_with("images/")) {
      // Dropping the 7 characters of "images/" maps "images/train/a.jpg" to "labels/train/a.txt".
      Path label = staging / "labels" / rel_text.substr(7);
      label.replace_extension("txt");
      struct stat st{};
      // When "a.jpg" and "a.png" share one label, the image listed first gets it and the other is
      // packed alone.
      if (::stat(label.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !taken.contains(label)) {
        item.files.push_back(label);
        item.byte_total += size_or_zero(label);
        taken.insert(label);
      }
    }
    item.split_priority = split_priority_from_path(rel);
    items.push_back(std::move(item));
  }
  for (const Path& file : listed) {
    if (taken.contains(file)) continue;
    items.push_back(ArchiveItem{{file}, size_or_zero(file), split_priority_from_path(relative_to(staging, file))});
  }
  // Items go by split, then by the path of their first file, which for a pair is the image. An
  // item has at least one file, so front() is valid.
  std::stable_sort(items.begin(), items.end(), [](const ArchiveItem& a, const ArchiveItem& b) {
    if (a.split_priority != b.split_priority) return a.split_priority < b.split_priority;
    return a.files.front() < b.files.front();
  });

  std::uint64_t root_bytes = 0;
  for (const Path& f : plan.root_files) root_bytes += size_or_zero(f);
  std::uint64_t item_bytes = 0;
  for (const ArchiveItem& item : items) item_bytes += item.byte_total;
  const std::uint64_t total = root_bytes + item_bytes;
  // No limit, or a limit of zero, means a single archive. The total adds up file sizes before
  // compression.
  if (!max_part_size || *max_part_size == 0 || total <= *max_part_size) {
    plan.parts.push_back(std::move(items));
    plan.final_paths.push_back(archive);
    return plan;
  }
  const std::uint64_t n = part_count(total, *max_part_size);
  // An even share of the item bytes. Items of 40, 40 and 40 with a limit of 100 and no top-level
  // files give 2 parts and a target of 60: the first part closes at 80 and the second gets 40.
  const std::uint64_t target = item_bytes / n;
  plan.parts.resize(static_cast<std::size_t>(n));
  std::size_t current = 0;
  std::uint64_t accumulated = 0;
  for (ArchiveItem& item : items) {
    // A part closes once it has reached the target, so its last item can carry it past. Items are
    // not divided, and the last part takes all that remains.
    if (current + 1 < plan.parts.size() && accumulated >= target) {
      ++current;
      accumulated = 0;
    }
    accumulated += item.byte_total;
    plan.parts[current].push_back(std::move(item));
  }
  for (std::uint64_t i = 1; i <= n; ++i) plan.final_paths.push_back(part_archive_path(archive, i));
  return plan;
}

// Adds one file to the archive. Trouble opening or inspecting the source names that file, while
// system errors from the writer name the temporary archive.
std::expected<void, CommandError> write_entry(ZipWriter& writer, const Path& staging, const Path& file,
                                              const Path& temporary_archive) {
  const std::string name = entry_name(staging, file);
  const bool deflate = !is_already_compressed(file);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(file, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close can overwrite errno.
    const int e = errno;
    ::close(fd);
    return std::unexpected(io_error(file, e));
  }
  if (const int injected = platform::fault::before_file_operation(); injected != 0) {
    ::close(fd);
    return std::unexpected(io_error(temporary_archive, injected));
  }
  // The size comes from the open descriptor, so it belongs to the very file being read.
  auto added = writer.add(name, deflate, fd, static_cast<std::uint64_t>(st.st_size));
  ::close(fd);
  if (!added) {
    if (added.error().kind == ZipFailure::Kind::Writer)
      return std::unexpected(CommandError::make(std::string(kZipFailedCode), added.error().text));
    return std::unexpected(io_error(temporary_archive, added.error().os_error));
  }
  return {};
}

std::expected<std::vector<Path>, CommandError> write_zip(const Path& staging, const Path& archive,
                                                         std::optional<std::uint64_t> max_part_size,
                                                         const formats::ExportCtx& ctx) {
  auto plan = plan_parts(staging, archive, max_part_size);
  if (!plan) return std::unexpected(std::move(plan.error()));
  std::uint64_t entries_total = 0;
  for (const auto& part : plan->parts) {
    // Top-level files are written again in each part, so they count once per part. Two of them,
    // two parts and five item files make 9 entries, and the progress count ends at that number.
    entries_total += plan->root_files.size();
    for (const ArchiveItem& item : part) entries_total += item.files.size();
  }
  std::vector<Path> temporaries;
  std::uint64_t written = 0;
  // For failures before the renames begin: removes the temporaries made so far and leaves the
  // final names alone.
  auto fail = [&](CommandError e) -> std::expected<std::vector<Path>, CommandError> {
    remove_quietly(temporaries);
    return std::unexpected(std::move(e));
  };
  for (std::size_t i = 0; i < plan->parts.size(); ++i) {
    const Path temporary = partial_path(plan->final_paths[i]);
    if (const int injected = platform::fault::before_file_operation(); injected != 0) return fail(io_error(temporary, injected));
    const int fd = ::open(temporary.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return fail(io_error(temporary, errno));
    // Noted as soon as the file exists, so a later failure removes it.
    temporaries.push_back(temporary);
    // Closes the descriptor on each way out of this pass. It is declared before the writer, so the
    // writer is destroyed first, while the descriptor is still open.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    ZipWriter writer(fd);
    std::vector<Path> files = plan->root_files;
    for (const ArchiveItem& item : plan->parts[i]) files.insert(files.end(), item.files.begin(), item.files.end());
    for (const Path& file : files) {
      // Checked before each file, so a cancel takes effect once the current file is done.
      if (ctx.cancelled())
        return fail(CommandError::make(std::string(kCancelledCode), std::string(kCancelledMessage)));
      if (auto entry = write_entry(writer, staging, file, temporary); !entry) return fail(std::move(entry.error()));
      ctx.report(++written, entries_total);
    }
    if (auto finished = writer.finish(); !finished) {
      if (finished.error().kind == ZipFailure::Kind::Writer)
        return fail(CommandError::make(std::string(kZipFailedCode), finished.error().text));
      return fail(io_error(temporary, finished.error().os_error));
    }
    if (const int injected = platform::fault::before_file_operation(); injected != 0) return fail(io_error(temporary, injected));
    int rc = 0;
    // The data must reach the disk before the rename, or a crash could leave a final name on an
    // incomplete archive. A call interrupted by a signal is repeated.
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(io_error(temporary, errno));
  }

  const bool split = plan->final_paths.size() > 1;
  if (split) {
    // No earlier export's parts may stand beside the new ones, whatever happens below.
    remove_if_earlier_export(archive);
    remove_earlier_parts_from(archive, 1);
  }
  std::vector<Path> moved;
  for (std::size_t i = 0; i < temporaries.size(); ++i) {
    int failure = platform::fault::before_file_operation();
    // rename replaces an existing file at the final name in one step.
    if (failure == 0 && ::rename(temporaries[i].c_str(), plan->final_paths[i].c_str()) != 0) failure = errno;
    if (failure != 0) {
      // From index i on the files still have their temporary names. The parts already renamed are
      // removed as well, since an incomplete set is of no use.
      remove_quietly(std::vector<Path>(temporaries.begin() + static_cast<std::ptrdiff_t>(i), temporaries.end()));
      if (split) remove_quietly(moved);
      return std::unexpected(io_error(plan->final_paths[i], failure));
    }
    moved.push_back(plan->final_paths[i]);
  }
  if (split) {
    // The earlier walk stops at a gap or a file it leaves alone, so old parts can remain above the
    // new count. After a 3-part export this one starts at part 4.
    remove_earlier_parts_from(archive, plan->final_paths.size() + 1);
  } else {
    // Old parts go only after the single archive is in place, so a failed export leaves them
    // standing.
    remove_earlier_parts_from(archive, 1);
  }
  return plan->final_paths;
}

}  // namespace kestrova::desktop::export_zip
