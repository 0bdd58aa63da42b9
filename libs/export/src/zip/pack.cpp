/*
 * Packs a staging folder into one ZIP archive, or into numbered parts when a size limit calls for
 * it. The folder is listed once; images are paired with their labels, ordered by split and spread
 * over the parts, while files directly in the folder are repeated in each part. Planning and
 * writing share this layout, whose lookups and ordering rely on the listing being in path order.
 * Writing fills and syncs a temporary file for every part before touching earlier archives, then
 * removes or replaces those and renames the new ones into place.
 */
#include "kestrova/export/zip/pack.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <set>
#include <string_view>

#include "kestrova/export/destination.hpp"
#include "kestrova/image_engine/files.hpp"
#include "kestrova/platform/fault.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::export_zip {
namespace {

using project_store::error::IoError;
constexpr std::string_view kLogTarget = "export_zip";
constexpr std::string_view kCancelledCode = "export.cancelled";
constexpr std::string_view kCancelledMessage = "export was cancelled";

std::string text_of(const Path& p) { return platform::utf8::lossy(p.native()); }

// Takes the errno value as an argument, so callers must save it before any call that could
// overwrite it.
ErrorEnvelope io_error(const Path& path, int code) { return export_::friendly_io_error(text_of(path), IoError::from_errno(code)); }

// The text after `staging` and one separator, when that is plainly the relative path as its
// components would give it: not empty, no empty component, not beginning with "..".
std::optional<std::string_view> plain_rest(std::string_view base, std::string_view full) {
  // With base "/s", the text "/s/images/a.jpg" gives "images/a.jpg", while "/s2/a.jpg" gives
  // nullopt because no separator follows the base. Nullopt is no error: callers then work the path
  // out through its components.
  if (base.empty() || !full.starts_with(base)) return std::nullopt;
  std::string_view rest = full.substr(base.size());
  if (!base.ends_with('/')) {
    if (!rest.starts_with('/')) return std::nullopt;
    rest.remove_prefix(1);
  }
  if (rest.empty() || rest.starts_with('/') || rest.ends_with('/') || rest.find("//") != std::string_view::npos ||
      rest == ".." || rest.starts_with("../"))
    return std::nullopt;
  return rest;
}

// Purely textual: links are not resolved and the disk is not read. A file outside the staging
// folder keeps its full path.
Path relative_to(const Path& staging, const Path& file) {
  Path rel = file.lexically_relative(staging);
  if (rel.empty() || *rel.begin() == "..") return file;
  return rel;
}

// Only A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
// intact.
std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Removes the files of a failed call, ignoring failures.
void remove_quietly(const std::vector<Path>& paths) {
  for (const Path& p : paths) {
    // An injected fault skips this one file and the loop goes on with the rest.
    if (platform::fault::before_file_operation() != 0) continue;
    ::unlink(p.c_str());
  }
}

// Removes an earlier export's archive at `path`; false when nothing there is one (left alone).
bool remove_if_earlier_export(const Path& path) {
  struct stat st{};
  // lstat looks at the entry itself, so a link whose target is gone still counts as present. A
  // failed removal also returns false, which ends the sweep in remove_earlier_parts_from.
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!is_earlier_export_archive(path)) {
    platform::log::info(kLogTarget, "left a file that is not an earlier export's archive",
                        {{"path", text_of(path)}});
    return false;
  }
  if (platform::fault::before_file_operation() != 0) return false;
  return ::unlink(path.c_str()) == 0;
}

// Counts upwards until a number has no removable archive. With parts 1, 2 and 4 on disk, a sweep
// from 1 removes 1 and 2 and stops at the gap.
void remove_earlier_parts_from(const Path& archive, std::uint64_t first) {
  for (std::uint64_t n = first;; ++n)
    if (!remove_if_earlier_export(part_archive_path(archive, n))) return;
}

}  // namespace

namespace {

// One listed file with what planning needs of its metadata (links followed).
struct ListedFile {
  std::string path;        // as `folder / name` would spell it
  std::uint64_t size = 0;  // 0 when it is not a regular file or its metadata cannot be read
  bool regular = false;
  bool top = false;  // directly inside the listed folder
};

// Adds a slash only where one is needed: "a" and "a/" both give "a/b", and an empty folder gives
// the bare name.
std::string joined(std::string_view folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out += folder;
  if (!folder.empty() && !folder.ends_with('/')) out += '/';
  out += name;
  return out;
}

// The depth-first, name-sorted walk. The entry type from the folder saves a metadata call per
// entry; `with_sizes` asks for one anyway, relative to the open folder.
std::expected<void, ListFailure> list_files(const std::string& folder, bool with_sizes, bool top,
                                            std::vector<ListedFile>& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(ListFailure{folder, IoError::from_errno(errno)});
  struct Entry {
    std::string name;
    bool folder = false;
    std::uint64_t size = 0;
    bool regular = false;
  };
  // All entries are read and the folder is closed before a subfolder is entered, so deep trees do
  // not pile up open descriptors.
  std::vector<Entry> entries;
  const int dir_fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    // The name lives in readdir's buffer, which the next call may overwrite; Entry takes a copy.
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    Entry e{std::string(name)};
    // Links and entries of unknown type go to fstatat, which follows links, so a linked folder is
    // walked like a real one. When that call fails the entry is still listed, as neither folder
    // nor regular file, with size 0.
    const bool known = entry->d_type == DT_DIR || entry->d_type == DT_REG;
    if (known && !(with_sizes && entry->d_type == DT_REG)) {
      e.folder = entry->d_type == DT_DIR;
      e.regular = entry->d_type == DT_REG;
    } else {
      struct stat st{};
      if (::fstatat(dir_fd, e.name.c_str(), &st, 0) == 0) {
        e.folder = S_ISDIR(st.st_mode);
        e.regular = S_ISREG(st.st_mode);
        if (e.regular) e.size = static_cast<std::uint64_t>(st.st_size);
      }
    }
    entries.push_back(std::move(e));
  }
  ::closedir(dir);
  // Sorting names within each folder and descending in place puts the whole listing in
  // path_text_less order: "a/x" comes before "a.txt" because the folder name "a" sorts first.
  // Bisection in make_layout depends on this.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (Entry& e : entries) {
    std::string path = joined(folder, e.name);
    if (e.folder) {
      if (auto nested = list_files(path, with_sizes, false, out); !nested) return nested;
    } else {
      out.push_back(ListedFile{std::move(path), e.size, e.regular, top});
    }
  }
  return {};
}

}  // namespace

std::expected<void, ListFailure> collect_all_files(const Path& folder, std::vector<Path>& out) {
  std::vector<ListedFile> listed;
  // The walk fills a local list first, so a failure leaves the caller's vector as it was. On
  // success the files are added after whatever it already held.
  if (auto walked = list_files(folder.native(), false, true, listed); !walked) return walked;
  out.reserve(out.size() + listed.size());
  for (ListedFile& file : listed) out.emplace_back(std::move(file.path));
  return {};
}

namespace {

std::uint8_t priority_of_text(std::string_view native) {
  std::string text(native);
  std::replace(text.begin(), text.end(), '\\', '/');
  // ASCII text lower-cases to the same under the full Unicode rules.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    text = platform::utf8::to_lower(platform::utf8::lossy(text));
  text = lower_ascii(std::move(text));
  auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
  // A split name must be a whole folder with a slash on both sides: "images/val/a.jpg" gives 0,
  // but "images/val.jpg" gives 3. Tests run in order, so a path containing both "/val/" and
  // "/train/" counts as validation.
  if (has("/val/") || has("/validation/") || has("/valid/")) return 0;
  if (has("/test/") || has("/testing/")) return 1;
  if (has("/train/") || has("/training/")) return 2;
  return 3;
}

bool compressed_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  const std::size_t dot = name.rfind('.');
  // A name that merely begins with a period has no extension: "a.JPG" is accepted, ".png" is not.
  // The answer both selects image items for the layout and decides whether an entry is deflated.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (!platform::utf8::is_valid(ext)) return false;
  using platform::utf8::equals_ignoring_ascii_case;
  return equals_ignoring_ascii_case(ext, "jpg") || equals_ignoring_ascii_case(ext, "jpeg") ||
         equals_ignoring_ascii_case(ext, "png") || equals_ignoring_ascii_case(ext, "webp");
}

}  // namespace

// Judges the path exactly as given, so with an absolute path the folders above the staging folder
// count too. The layout passes relative text instead.
std::uint8_t split_priority_from_path(const Path& path) { return priority_of_text(path.native()); }

bool is_already_compressed(const Path& path) { return compressed_name(path.filename().native()); }

// Entry names use "/" throughout, so backslashes are replaced. The text route and the component
// route lead to the same form.
std::string entry_name(const Path& staging, const Path& file) {
  const auto rest = plain_rest(staging.native(), file.native());
  std::string text = rest ? platform::utf8::lossy(*rest) : platform::utf8::lossy(relative_to(staging, file).native());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::uint64_t part_count(std::uint64_t total, std::uint64_t max_part) {
  // Plans for 95 % of the limit to leave room for uneven filling, and never less than one byte,
  // which also avoids dividing by zero. A total of 1000 with a limit of 300 gives 285 per part,
  // 3.5 parts, rounded up to 4.
  const double per_part = std::max(1.0, static_cast<double>(max_part) * 0.95);
  const double quotient = std::ceil(static_cast<double>(total) / per_part);
  // Converting a double beyond the integer range is undefined, so it is capped first. The minimum
  // of 2 matters for totals just above the limit: the caller has already decided to split.
  const std::uint64_t n = quotient >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(quotient);
  return std::max<std::uint64_t>(2, n);
}

namespace {

// A listed file's path relative to the staging folder, as text, and its first component.
struct Relative {
  std::string_view plain_text;  // a view of the listed path, when `plain`
  std::string owned;            // worked out through the path's components otherwise
  bool plain = false;
  bool first_is_images = false;
  std::string_view text() const { return plain ? plain_text : std::string_view(owned); }
};

// The plain result is a view into file, so that string must outlive the Relative returned here.
Relative relative_of(const Path& staging, const std::string& file) {
  Relative r;
  if (const auto rest = plain_rest(staging.native(), file)) {
    r.plain_text = *rest;
    r.plain = true;
    r.first_is_images = rest->starts_with("images/") || *rest == "images";
    return r;
  }
  const Path rel = relative_to(staging, Path(file));
  r.first_is_images = !rel.empty() && *rel.begin() == "images";
  r.owned = rel.native();
  return r;
}

// The label that pairs with the image at relative text `rel` (already "/"-separated and
// beginning with "images/"): "labels" and the rest below the staging folder, extension "txt".
std::string label_path_of(const Path& staging, std::string_view rel, bool plain) {
  // "images/" is seven characters long, so the rest starts at 7. "images/val/a.jpg" below "/s"
  // becomes "/s/labels/val/a.txt".
  if (!plain) {
    Path label = staging / "labels" / std::string(rel.substr(7));
    label.replace_extension("txt");
    return label.native();
  }
  std::string label = joined(joined(staging.native(), "labels"), rel.substr(7));
  const std::size_t slash = label.rfind('/');
  const std::string_view name = std::string_view(label).substr(slash + 1);
  // Cuts the extension as replace_extension would: "a.b.jpg" gives "a.b.txt", and ".jpg", which
  // has no extension, gives ".jpg.txt". Both branches must agree, or lookups would depend on how
  // the path was spelled.
  if (name != "." && name != "..") {
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) label.resize(slash + 1 + dot);
  }
  label += ".txt";
  return label;
}

// Orders path texts as their components would: a separator sorts before every other byte.
// The listing is in this order, so a label is found in it by bisection.
bool path_text_less(std::string_view a, std::string_view b) {
  // "a/x" sorts before "a-b" although "-" is the smaller byte, because the folder "a" ends first.
  // Bytes are compared unsigned to match std::string's own order; a mismatch with the sort in
  // list_files would make bisection miss labels.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// The largest size_t, which cannot be a valid index into a vector.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// An item by places: in the listing, or among the labels found outside it.
struct PlacedItem {
  std::size_t first = 0;
  std::size_t second = kNone;
  // At most one of second and unlisted is set; both stay kNone for an item without a label.
  std::size_t unlisted = kNone;
  std::uint64_t byte_total = 0;
  std::uint8_t split_priority = 3;
};

// What `PartPlan` says, over the listing's texts: the writing needs no path objects.
struct Layout {
  std::vector<ListedFile> listed;
  std::vector<std::string> unlisted;  // labels found by metadata alone, outside the listing
  // Indices into listed of the files directly in the staging folder, which go into every part.
  std::vector<std::size_t> roots;
  std::vector<std::vector<PlacedItem>> parts;
  // Runs parallel to parts: entry i is the archive for part i.
  std::vector<Path> final_paths;

  // Index 0 is the item's own file, 1 its label. Ask for 1 only when file_count gives 2, otherwise
  // the lookup would use kNone as an index.
  const std::string& text(const PlacedItem& item, int which) const {
    if (which == 0) return listed[item.first].path;
    return item.second != kNone ? listed[item.second].path : unlisted[item.unlisted];
  }
  static int file_count(const PlacedItem& item) { return item.second != kNone || item.unlisted != kNone ? 2 : 1; }
};

// Without `sizes` no file's metadata is read for its size: every byte total is 0, which only
// a split by size would look at.
std::expected<Layout, ErrorEnvelope> make_layout(const Path& staging, const Path& archive,
                                                 std::optional<std::uint64_t> max_part_size, bool sizes) {
  // Three passes share the taken flags: top-level files first, then images together with their
  // labels, then everything left. A file claimed in one pass is skipped by the later ones, so no
  // listed file is placed twice.
  Layout out;
  std::vector<ListedFile>& listed = out.listed;
  if (auto listing = list_files(staging.native(), sizes, true, listed); !listing)
    return std::unexpected(export_::friendly_io_error(text_of(staging), listing.error().error));
  std::vector<bool> taken(listed.size(), false);
  std::set<std::string> taken_unlisted;
  std::uint64_t root_bytes = 0;
  const Path normal_staging = staging.lexically_normal();
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const ListedFile& file = listed[i];
    if (!file.top) continue;  // a deeper file's parent has more components than the staging folder
    const Path path(file.path);
    const Path parent = path.parent_path();
    if (parent != staging && parent != normal_staging) continue;
    // Set before the marker test, so that the staging marker ends up in no archive: it is not a
    // root file, and the last pass skips it as taken.
    taken[i] = true;
    if (path.filename() == kStagingMarker) continue;
    out.roots.push_back(i);
    root_bytes += file.size;
  }
  auto find_listed = [&](std::string_view text) -> std::size_t {
    // lower_bound finds the first path not less than the text, so equality has to be checked
    // before the place counts as a hit.
    const auto at = std::lower_bound(listed.begin(), listed.end(), text,
                                     [](const ListedFile& f, std::string_view t) { return path_text_less(f.path, t); });
    return at != listed.end() && at->path == text ? static_cast<std::size_t>(at - listed.begin()) : kNone;
  };
  std::vector<PlacedItem> items;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (taken[i]) continue;
    const std::string& file = listed[i].path;
    const Relative rel = relative_of(staging, file);
    const std::string_view name = std::string_view(file).substr(file.rfind('/') + 1);
    // Under "images/" the supported image extensions count; elsewhere only already compressed
    // names do. Labels are looked up only for the former folder.
    if (!((rel.first_is_images && image_engine::is_supported_image_extension(Path(std::string(name)))) ||
          compressed_name(name)))
      continue;
    PlacedItem placed{i, kNone, kNone, listed[i].size, 3};
    taken[i] = true;
    std::string rel_text = platform::utf8::lossy(rel.text());
    std::replace(rel_text.begin(), rel_text.end(), '\\', '/');
    if (rel_text.starts_with("images/")) {
      // The quick text route is used only if cleaning left the relative text unchanged; otherwise
      // the label path is built through path objects.
      std::string label = label_path_of(staging, rel_text, rel.plain && rel_text == rel.text());
      if (const std::size_t found = find_listed(label); found != kNone) {
        // "images/a.jpg" and "images/a.png" share "labels/a.txt". The first in path order takes it
        // and the other travels alone, so the label is packed once.
        if (listed[found].regular && !taken[found]) {
          placed.second = found;
          placed.byte_total += listed[found].size;
          taken[found] = true;
        }
      } else {
        // The label's spelling is not in the listing, but the file may still exist under it.
        // taken_unlisted does here what taken does for listed files.
        struct stat st{};
        if (::stat(label.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !taken_unlisted.contains(label)) {
          placed.byte_total += static_cast<std::uint64_t>(st.st_size);
          // insert stores a copy, so it must come before label is moved into the layout.
          taken_unlisted.insert(label);
          placed.unlisted = out.unlisted.size();
          out.unlisted.push_back(std::move(label));
        }
      }
    }
    placed.split_priority = priority_of_text(rel.text());
    items.push_back(placed);
  }
  // Runs only after every image has had its chance to claim a label. What remains becomes an item
  // of its own.
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (taken[i]) continue;
    items.push_back(PlacedItem{i, kNone, kNone, listed[i].size, priority_of_text(relative_of(staging, listed[i].path).text())});
  }
  // By place in the listing, which is path order.
  std::stable_sort(items.begin(), items.end(), [](const PlacedItem& a, const PlacedItem& b) {
    // Validation comes first, then test, train and the rest, so the small splits gather in the
    // first parts. Places are unique, which leaves no ties within one priority.
    if (a.split_priority != b.split_priority) return a.split_priority < b.split_priority;
    return a.first < b.first;
  });

  std::uint64_t item_bytes = 0;
  for (const PlacedItem& placed : items) item_bytes += placed.byte_total;
  const std::uint64_t total = root_bytes + item_bytes;
  // No limit, a limit of 0, or a total that fits gives a single archive under its own name, even
  // when there are no items at all.
  if (!max_part_size || *max_part_size == 0 || total <= *max_part_size) {
    out.parts.push_back(std::move(items));
    out.final_paths.push_back(archive);
    return out;
  }
  const std::uint64_t n = part_count(total, *max_part_size);
  // The average item load per part. Root files are left out because they are repeated in every
  // part and cannot be spread.
  const std::uint64_t target = item_bytes / n;
  out.parts.resize(static_cast<std::size_t>(n));
  std::size_t current = 0;
  std::uint64_t accumulated = 0;
  for (const PlacedItem& placed : items) {
    // Moves on once the part has reached the target, and never past the last part, which takes all
    // that remains. Ten items of 100 bytes over 4 parts have a target of 250 and land as 3, 3, 3
    // and 1. Items are never divided, so an image and its label stay in the same archive.
    if (current + 1 < out.parts.size() && accumulated >= target) {
      ++current;
      accumulated = 0;
    }
    accumulated += placed.byte_total;
    out.parts[current].push_back(placed);
  }
  // Part names count from 1 while parts are indexed from 0, so parts[0] is written to the archive
  // numbered 1.
  for (std::uint64_t i = 1; i <= n; ++i) out.final_paths.push_back(part_archive_path(archive, i));
  return out;
}

// Tells write_zip whether sizes are worth reading. It mirrors the limit test in make_layout:
// without a limit, the total is never compared.
bool splits_by_size(std::optional<std::uint64_t> max_part_size) { return max_part_size && *max_part_size != 0; }

}  // namespace

std::expected<PartPlan, ErrorEnvelope> plan_parts(const Path& staging, const Path& archive,
                                                  std::optional<std::uint64_t> max_part_size) {
  // Asks for sizes even without a limit, because the plan returned to the caller reports byte
  // totals.
  auto layout = make_layout(staging, archive, max_part_size, true);
  if (!layout) return std::unexpected(std::move(layout.error()));
  PartPlan plan;
  for (std::size_t i : layout->roots) plan.root_files.emplace_back(layout->listed[i].path);
  for (const auto& part : layout->parts) {
    std::vector<ArchiveItem>& items = plan.parts.emplace_back();
    for (const PlacedItem& placed : part) {
      ArchiveItem& item = items.emplace_back(ArchiveItem{{}, placed.byte_total, placed.split_priority});
      for (int f = 0; f < Layout::file_count(placed); ++f) item.files.emplace_back(layout->text(placed, f));
    }
  }
  plan.final_paths = std::move(layout->final_paths);
  return plan;
}

namespace {

// Opens the files to pack relative to their folders, the last few kept open (an image and its
// label alternate between two): a lookup of the whole path for each of many small files costs
// more than copying it.
class SourceOpener {
 public:
  SourceOpener() = default;
  // The destructor closes the cached descriptors, so a copy would close them a second time.
  SourceOpener(const SourceOpener&) = delete;
  SourceOpener& operator=(const SourceOpener&) = delete;
  ~SourceOpener() {
    for (Folder& f : folders_)
      if (f.fd >= 0) ::close(f.fd);
  }

  // As open(2) of the whole path; a failure is that call's own.
  int open(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    // Files directly under "/", names without a slash and paths ending in one skip the cache and
    // are opened by their full path.
    if (slash != std::string::npos && slash > 0 && slash + 1 < file.size()) {
      if (const int folder = folder_fd(std::string_view(file).substr(0, slash)); folder >= 0) {
        const int fd = ::openat(folder, file.c_str() + slash + 1, kFlags);
        // If the relative open fails, the full path is tried as well, so the errno the caller sees
        // comes from that last call.
        if (fd >= 0) return fd;
      }
    }
    return ::open(file.c_str(), kFlags);
  }

 private:
  static constexpr int kFlags = O_RDONLY | O_CLOEXEC;
  struct Folder {
    std::string path;
    int fd = -1;
  };
  int folder_fd(std::string_view path) {
    for (const Folder& f : folders_)
      if (f.fd >= 0 && f.path == path) return f.fd;
    // Slots are reused in turn: a fifth folder replaces the first one opened, however recently
    // that was used.
    Folder& slot = folders_[next_];
    next_ = (next_ + 1) % folders_.size();
    if (slot.fd >= 0) ::close(slot.fd);
    slot.path.assign(path);
    // O_PATH gives a handle that serves as a starting point for openat but cannot be read from. If
    // the open fails, fd is -1, the lookup above ignores the slot and open() falls back to the
    // full path.
    slot.fd = ::open(slot.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return slot.fd;
  }
  std::array<Folder, 4> folders_;
  std::size_t next_ = 0;
};

// Gives the same text as entry_name, but builds no path object in the common case.
std::string entry_name_of(const Path& staging, const std::string& file) {
  if (const auto rest = plain_rest(staging.native(), file)) {
    std::string text = platform::utf8::lossy(*rest);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
  }
  return entry_name(staging, Path(file));
}

std::expected<void, ErrorEnvelope> add_file(ZipWriter& writer, const Path& staging, const std::string& file,
                                            const Path& temporary_archive, SourceOpener& opener) {
  const std::string name = entry_name_of(staging, file);
  const bool deflate = !compressed_name(std::string_view(file).substr(file.rfind('/') + 1));
  const int fd = opener.open(file);
  if (fd < 0) return std::unexpected(io_error(file, errno));
  // Size and type are read from the open descriptor, so they describe the very file being packed
  // even if its name is replaced meanwhile.
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    return std::unexpected(io_error(file, e));
  }
  if (const int injected = platform::fault::before_file_operation(); injected != 0) {
    ::close(fd);
    return std::unexpected(io_error(temporary_archive, injected));
  }
  auto added = writer.add(name, deflate, fd, static_cast<std::uint64_t>(st.st_size), S_ISREG(st.st_mode));
  ::close(fd);
  if (!added) {
    // Writer failures carry a text of their own; the others carry an errno value and are reported
    // against the temporary archive.
    if (added.error().kind == ZipFailure::Kind::Writer)
      return std::unexpected(ErrorEnvelope::make(std::string(kZipFailedCode), added.error().text));
    return std::unexpected(io_error(temporary_archive, added.error().os_error));
  }
  return {};
}

}  // namespace

std::expected<void, ErrorEnvelope> write_entry(ZipWriter& writer, const Path& staging, const Path& file,
                                               const Path& temporary_archive) {
  // The opener lives for this one call, so no folder stays open between calls. Packing many files
  // goes through write_zip, which keeps one opener per part.
  SourceOpener opener;
  return add_file(writer, staging, file.native(), temporary_archive, opener);
}

std::expected<std::vector<Path>, ErrorEnvelope> write_zip(const Path& staging, const Path& archive,
                                                          std::optional<std::uint64_t> max_part_size,
                                                          const platform::work::Controls& controls) {
  auto plan = make_layout(staging, archive, max_part_size, splits_by_size(max_part_size));
  if (!plan) return std::unexpected(std::move(plan.error()));
  std::uint64_t entries_total = 0;
  for (const auto& part : plan->parts) {
    // Root files count once per part: 2 root files, 3 parts and 10 labelled images make 6 + 20 =
    // 26 entries. Progress then ends exactly at the total.
    entries_total += plan->roots.size();
    for (const PlacedItem& item : part) entries_total += static_cast<std::uint64_t>(Layout::file_count(item));
  }
  // Holds a path only once its file has been opened, so that fail removes just what this call has
  // opened.
  std::vector<Path> temporaries;
  std::uint64_t written = 0;
  auto fail = [&](ErrorEnvelope e) -> std::expected<std::vector<Path>, ErrorEnvelope> {
    remove_quietly(temporaries);
    return std::unexpected(std::move(e));
  };
  for (std::size_t i = 0; i < plan->parts.size(); ++i) {
    const Path temporary = partial_path(plan->final_paths[i]);
    if (const int injected = platform::fault::before_file_operation(); injected != 0) return fail(io_error(temporary, injected));
    const int fd = ::open(temporary.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return fail(io_error(temporary, errno));
    temporaries.push_back(temporary);
    // Closes the descriptor at the end of each round and on every early return. Being declared
    // before the writer and the opener, it is destroyed after them. On failure the file is
    // unlinked while still open, which POSIX allows.
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    ZipWriter writer(fd);
    // An item has at most two files, so this is an upper bound for the part.
    writer.reserve(plan->roots.size() + 2 * plan->parts[i].size());
    SourceOpener opener;
    auto pack_file = [&](const std::string& file) -> std::expected<void, ErrorEnvelope> {
      // Tested before each file, so a cancel takes effect between files, never inside one. It
      // leaves through fail, which removes the temporaries of all parts so far.
      if (controls.cancelled()) return std::unexpected(ErrorEnvelope::make(std::string(kCancelledCode), std::string(kCancelledMessage)));
      if (auto entry = add_file(writer, staging, file, temporary, opener); !entry) return entry;
      controls.progress({.done = ++written, .total = entries_total});
      return {};
    };
    for (std::size_t root : plan->roots)
      if (auto packed = pack_file(plan->listed[root].path); !packed) return fail(std::move(packed.error()));
    for (const PlacedItem& item : plan->parts[i])
      for (int f = 0; f < Layout::file_count(item); ++f)
        if (auto packed = pack_file(plan->text(item, f)); !packed) return fail(std::move(packed.error()));
    // Must come before fsync, so that the sync also covers what the writer still puts out at the
    // end.
    if (auto finished = writer.finish(); !finished) {
      if (finished.error().kind == ZipFailure::Kind::Writer)
        return fail(ErrorEnvelope::make(std::string(kZipFailedCode), finished.error().text));
      return fail(io_error(temporary, finished.error().os_error));
    }
    if (const int injected = platform::fault::before_file_operation(); injected != 0) return fail(io_error(temporary, injected));
    int rc = 0;
    // A signal may interrupt the call, so EINTR means try again; any other error ends the export.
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
  // All parts are complete by now, so only renames remain. rename replaces an existing file of
  // that name in one step.
  for (std::size_t i = 0; i < temporaries.size(); ++i) {
    int failure = platform::fault::before_file_operation();
    if (failure == 0 && ::rename(temporaries[i].c_str(), plan->final_paths[i].c_str()) != 0) failure = errno;
    if (failure != 0) {
      // Temporaries before i already carry their final names, so only those from i on are removed.
      // For a split the parts already moved go as well, since an incomplete set would be of no
      // use.
      remove_quietly(std::vector<Path>(temporaries.begin() + static_cast<std::ptrdiff_t>(i), temporaries.end()));
      if (split) remove_quietly(moved);
      return std::unexpected(io_error(plan->final_paths[i], failure));
    }
    moved.push_back(plan->final_paths[i]);
  }
  if (split) {
    // Can reach parts that the first sweep missed behind a gap. With earlier parts 1 and 3, that
    // sweep stops at 2; after new parts 1 and 2 are in place, this one starts at 3 and removes it.
    remove_earlier_parts_from(archive, plan->final_paths.size() + 1);
  } else {
    // A single archive replaces the whole earlier set, whose parts are removed only once the new
    // file has its final name.
    remove_earlier_parts_from(archive, 1);
  }
  return plan->final_paths;
}

}  // namespace kestrova::export_zip
