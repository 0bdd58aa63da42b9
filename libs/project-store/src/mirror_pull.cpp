/*
 * Works out which files of a shared dataset a pull copies and where each one goes, without copying
 * anything. The project file and the corpus are read first. Items are then added in a set order:
 * project files, workspace tables, masks, event logs, dataset descriptions, labels and images.
 * They all pass through one index that keeps each destination once. Paths recorded in the project
 * are checked before they are joined to a root, and each finished destination is checked again at
 * the end, so one bad path refuses the whole plan.
 */
#include "kestrova/project_store/mirror_pull.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "kestrova/domain/image.hpp"
#include "kestrova/platform/beneath.hpp"
#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/quote.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/events.hpp"
#include "kestrova/project_store/project.hpp"

namespace kestrova::project_store::mirror {
namespace fs = std::filesystem;

namespace {

// Each of these is planned only if it is a regular file on the share at planning time.
constexpr std::string_view kOptionalProjectFiles[] = {"project-settings.json", "review-sets.json", "exports.json"};
constexpr std::string_view kMasksPath = "workspace/masks";

// Links have a type of their own so that callers, which accept only File or Folder, pass over them
// and never descend through one.
enum class EntryType { File, Folder, Link, Other };

struct Listed {
  std::string name;
  EntryType type;
};

// The shared folder's files are reached beneath it: a folder or file there that is a link out
// of it counts as not there.
struct Share {
  fs::path root;
  fs::path relative(const fs::path& path) const { return platform::beneath::inside(root, path); }
};

// The folder's entries in listing order, typed without following links; nothing when it cannot
// be listed, and entries that cannot be typed are left out.
std::vector<Listed> list_folder(const Share& share, const fs::path& folder) {
  std::vector<Listed> out;
  const int fd = platform::beneath::open(share.root, share.relative(folder), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return out;
  // On success the stream owns the descriptor and closedir releases it. Only when this fails does
  // it have to be closed by hand.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return out;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Some file systems do not fill in d_type. The entry itself is then examined, not the target
    // of a link, so that both ways give the same type.
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    const EntryType t = type == DT_REG   ? EntryType::File
                        : type == DT_DIR ? EntryType::Folder
                        : type == DT_LNK ? EntryType::Link
                                         : EntryType::Other;
    out.push_back({std::string(name), t});
  }
  ::closedir(dir);
  return out;
}

// The text after the last dot, when that dot is not the first character.
std::string_view extension(std::string_view name) {
  const auto dot = name.rfind('.');
  // So "a.b.txt" gives "txt" and ".txt" gives nothing. Case is kept, and callers compare exactly:
  // "A.TXT" is not taken as a label file.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool regular_file_at(const Share& share, const fs::path& path) {
  // O_PATH yields a handle without opening the content, so no read permission on the file is
  // needed, and fstat then describes the very file that was reached. A path that cannot be reached
  // counts as no regular file.
  const platform::fd_io::UniqueFd fd(platform::beneath::open(share.root, share.relative(path), O_PATH));
  struct stat st{};
  return fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

// The id becomes a folder name below the masks folder. An empty id would name that folder itself,
// and "a/b" or ".." would lead elsewhere, so all three are turned down.
bool is_plain_mask_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The names of a path after its root, with repeated separators and "." steps dropped.
std::vector<std::string> names_of(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& part : path.relative_path()) {
    // Names of ".." are kept on purpose, because lies_under has to see them.
    std::string name = part.native();
    if (name.empty() || name == ".") continue;
    out.push_back(std::move(name));
  }
  return out;
}

// Compares whole names and touches no disk. Under /data/set, /data/set/a/b passes. /data/set2/a
// fails because "set2" is not "set", /data/set/../x fails for its "..", and the root itself fails
// because nothing follows it. An absolute path never lies under a relative one.
bool lies_under(const fs::path& destination, const fs::path& root) {
  if (destination.has_root_directory() != root.has_root_directory()) return false;
  const auto inner = names_of(destination);
  const auto outer = names_of(root);
  if (inner.size() <= outer.size() || !std::equal(outer.begin(), outer.end(), inner.begin())) return false;
  return std::none_of(inner.begin() + static_cast<std::ptrdiff_t>(outer.size()), inner.end(),
                      [](const std::string& name) { return name == ".."; });
}

// Items in plan order, each destination once: a later item for a planned destination only
// makes the kept one required when it is.
class Items {
 public:
  Items(std::vector<PullItem>& items, fs::path source_root) : items_(items), source_root_(std::move(source_root)) {
    // Items already in the caller's list are indexed too, so a destination planned earlier is not
    // added again. The index stores positions, so nothing else may insert into or remove from the
    // list while this object lives.
    for (std::size_t i = 0; i < items_.size(); ++i) index_.emplace(key(items_[i].destination), i);
  }
  void add(PullItem item) {
    item.source_root = source_root_;
    // The position recorded here is the one that push_back fills below, so the two must stay in
    // step.
    auto [at, fresh] = index_.emplace(key(item.destination), items_.size());
    if (!fresh) {
      items_[at->second].required = items_[at->second].required || item.required;
      return;
    }
    items_.push_back(std::move(item));
  }

 private:
  // Normalising makes spellings such as "a/./b" and "a/c/../b" count as the same destination.
  static std::string key(const fs::path& p) { return p.lexically_normal().native(); }
  std::vector<PullItem>& items_;
  fs::path source_root_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Walks the folder tree and keeps its layout on the local side. Names that begin with a dot are
// skipped, folders included, and a folder that cannot be listed adds nothing. The items are not
// required, so a label file that vanishes before the copy does not fail the pull.
void collect_into(const Share& share, const fs::path& remote_dir, const fs::path& local_dir, Items& items) {
  for (const Listed& entry : list_folder(share, remote_dir)) {
    if (entry.name.starts_with('.')) continue;
    if (entry.type == EntryType::File && extension(entry.name) == "txt") {
      items.add(PullItem{remote_dir / entry.name, local_dir / entry.name, false, false});
    } else if (entry.type == EntryType::Folder) {
      collect_into(share, remote_dir / entry.name, local_dir / entry.name, items);
    }
  }
}

}  // namespace

std::string quoted_path(const fs::path& path) { return platform::utf8::debug_quoted(path.native()); }

std::string PullError::to_string() const {
  // The last branch serves the copy error and any alternative not named above it. A new kind of
  // error needs its own branch unless it too has a path and a source.
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, CaseCollision>)
          return fmt::format(
              "{} and {} differ only in capitalisation and cannot both be copied to this computer's filesystem",
              platform::quote::cut(e.first), platform::quote::cut(e.second));
        else if constexpr (std::is_same_v<E, UnsafePath>)
          return fmt::format("{} points outside the dataset folder, so this project cannot be copied safely",
                             platform::quote::cut(e.path));
        else if constexpr (std::is_same_v<E, Cancelled>)
          return "the download was cancelled";
        else if constexpr (std::is_same_v<E, Store>)
          return e.source.to_string();
        else
          return fmt::format("failed to copy {}: {}", quoted_path(e.path), e.source.text());
      },
      value_);
}

// Appends to the caller's list. A destination that is already in it keeps its first item.
void collect_tree(const fs::path& remote_root, const fs::path& remote_dir, const fs::path& local_dir,
                  std::vector<PullItem>& items) {
  Items unique(items, remote_root);
  collect_into(Share{remote_root}, remote_dir, local_dir, unique);
}

// Fails when the project or corpus cannot be read, when a recorded path or a destination leaves
// its root, or when two image paths differ only in case. An optional file that is absent is merely
// left out.
std::expected<PullPlan, PullError> plan_pull(const fs::path& remote_root, const fs::path& local_root) {
  const fs::path remote_project = remote_root / project::kProjectFolderName;
  const fs::path local_project = local_root / project::kProjectFolderName;

  auto opened = project::open_project(remote_root);
  if (!opened) return std::unexpected(PullError::Store{std::move(opened.error())});
  // An absent project file is not an error to open_project, but there is nothing to pull without
  // one, so it is turned into a read error here.
  if (!*opened)
    return std::unexpected(PullError::Store{ProjectStoreError::Read{
        remote_project / project::kProjectFileName, IoError::custom(std::string(kNoProjectAtRoot))}});
  const project::ProjectSource& source = (*opened)->source;

  auto manifest = workspace::read_generation_manifest(remote_root);
  if (!manifest) return std::unexpected(PullError::Store{std::move(manifest.error())});
  workspace::Corpus corpus;
  // A manifest decides which generation is read. Without one the materialized tables are used, and
  // if those are absent as well the corpus stays empty and the plan has no masks or images.
  if (*manifest) {
    auto read = workspace::read_generation(remote_root, **manifest);
    if (!read) return std::unexpected(PullError::Store{std::move(read.error())});
    corpus = std::move(*read);
  } else {
    auto read = workspace::read_materialized(remote_root);
    if (!read) return std::unexpected(PullError::Store{std::move(read.error())});
    if (*read) corpus = std::move(**read);
  }

  PullPlan plan;
  plan.image_count = corpus.images.size();
  // Moved only after read_generation has used it. From here on plan.manifest is the one to ask.
  plan.manifest = std::move(*manifest);
  const Share share{remote_root};
  Items items(plan.items, remote_root);
  const auto project_item = [&](const std::string& relative, bool required) {
    PullItem item{remote_project / relative, local_project / relative, true, required};
    // A required file is planned even if it is absent now, so that its absence shows up as a copy
    // error and not as a silent gap.
    if (!required && !regular_file_at(share, item.source)) return;
    items.add(std::move(item));
  };

  project_item(std::string(project::kProjectFileName), true);
  for (std::string_view name : kOptionalProjectFiles) project_item(std::string(name), false);
  if (plan.manifest) {
    project_item(fmt::format("{}/{}", workspace::kWorkspaceFolderName, plan.manifest->images.path), true);
    project_item(fmt::format("{}/{}", workspace::kWorkspaceFolderName, plan.manifest->annotations.path), true);
  } else {
    const std::string folder =
        fmt::format("{}/{}/", workspace::kWorkspaceFolderName, workspace::kMaterializedFolderName);
    // The image table decides for both files. If it is there, the annotations table is required
    // with it. If not, each is planned only where it exists.
    const bool layout = regular_file_at(share, remote_project / (folder + std::string(workspace::kImagesFileName)));
    project_item(folder + std::string(workspace::kImagesFileName), layout);
    project_item(folder + std::string(workspace::kAnnotationsFileName), layout);
  }

  std::vector<std::string> mask_ids;
  // An id that is not plain is passed over without refusing the plan.
  for (const domain::Annotation& a : corpus.annotations)
    if (const auto* mask = a.geometry.get_if<domain::geometry::Mask>(); mask && is_plain_mask_id(mask->mask_ref.mask_id))
      mask_ids.push_back(mask->mask_ref.mask_id);
  // Several annotations can name the same mask. Sorting puts repeats side by side for unique to
  // drop, so each folder is listed once, and it also makes the order repeatable.
  std::sort(mask_ids.begin(), mask_ids.end());
  mask_ids.erase(std::unique(mask_ids.begin(), mask_ids.end()), mask_ids.end());
  for (const std::string& id : mask_ids) {
    const std::string folder = fmt::format("{}/{}", kMasksPath, id);
    for (const Listed& entry : list_folder(share, remote_project / folder))
      if (entry.type == EntryType::File && extension(entry.name) == "bin")
        items.add(PullItem{remote_project / folder / entry.name, local_project / folder / entry.name, true, false});
  }

  // This has to come before the paths are joined to a root below, because joining an absolute path
  // with "/" discards the root: remote_root / "/other" is just "/other".
  for (const auto& path : {source.yaml_path, source.coco_path, source.labels_path})
    if (path && domain::image::path_escapes_root(*path)) return std::unexpected(PullError::UnsafePath{*path});

  const std::string changes(events::kChangesFolder);
  // Takes names such as "events.jsonl" and "events-3.jsonl". "events-3.jsonl.tmp" is left out
  // because its extension is "tmp".
  for (const Listed& entry : list_folder(share, remote_project / changes))
    if (entry.type == EntryType::File && extension(entry.name) == "jsonl" &&
        (entry.name == "events.jsonl" || entry.name.starts_with("events-")))
      items.add(PullItem{remote_project / changes / entry.name, local_project / changes / entry.name, true, false});

  for (const auto& path : {source.yaml_path, source.coco_path})
    if (path && regular_file_at(share, remote_root / *path))
      items.add(PullItem{remote_root / *path, local_root / *path, false, false});

  if (source.labels_path)
    collect_into(share, remote_root / *source.labels_path, local_root / *source.labels_path, items);

  if (domain::image::path_escapes_root(source.images_path))
    return std::unexpected(PullError::UnsafePath{source.images_path});
  // The values are views into the corpus's image records, so the corpus must not change while this
  // map is in use.
  std::unordered_map<std::string, std::string_view> lowered;
  lowered.reserve(corpus.images.size());
  for (const domain::ImageRecord& image : corpus.images) {
    const std::string& path = image.relative_path;
    if (domain::image::path_escapes_root(path)) return std::unexpected(PullError::UnsafePath{path});
    auto [at, fresh] = lowered.emplace(platform::utf8::to_lower(path), path);
    // On a file system that ignores case, one of the two files would overwrite the other.
    // "A/1.jpg" and "a/1.jpg" share the key "a/1.jpg" but differ, so the plan is refused.
    if (!fresh && at->second != path) return std::unexpected(PullError::CaseCollision{std::string(at->second), path});
    if (!fresh) continue;  // the same file recorded twice is copied once
    // Images are required, so one that is gone from the share fails the pull, unlike a label or a
    // mask.
    items.add(PullItem{remote_root / source.images_path / path, local_root / source.images_path / path, false, true});
  }

  // Covers destinations whose parts were not checked above, such as the table paths taken from the
  // manifest. A ".." in one of those is refused here.
  for (const PullItem& item : plan.items)
    if (!lies_under(item.destination, local_root))
      return std::unexpected(PullError::UnsafePath{platform::utf8::lossy(item.destination.native())});
  return plan;
}

}  // namespace kestrova::project_store::mirror
