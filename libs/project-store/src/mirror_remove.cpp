// Removing a local copy. The walk goes through folder descriptors opened without following links,
// so neither a link planted in the copy nor a damaged record can make it delete anything outside.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrova/platform/fault.hpp"
#include "kestrova/project_store/mirror.hpp"

namespace kestrova::project_store::mirror {
namespace fs = std::filesystem;

namespace {

int remove_faulted() { return platform::fault::before_file_operation(); }

int unlink_at(int dir, const char* name, int flags) {
  if (const int injected = remove_faulted(); injected != 0) return injected;
  return ::unlinkat(dir, name, flags) == 0 ? 0 : errno;
}

struct Entry {
  std::string name;
  unsigned char type = DT_UNKNOWN;  // as the listing gave it, else as a stat found it
};

// The names in the folder behind `dir`, read before anything is removed.
std::expected<std::vector<Entry>, int> list_entries(int dir) {
  const int listing_fd = ::dup(dir);
  if (listing_fd < 0) return std::unexpected(errno);
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    const int e = errno;
    ::close(listing_fd);
    return std::unexpected(e);
  }
  std::vector<Entry> out;
  errno = 0;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = IFTODT(st.st_mode);
    }
    out.push_back({std::string(name), type});
    errno = 0;
  }
  const int failed = errno;
  ::closedir(listing);
  if (failed != 0) return std::unexpected(failed);
  return out;
}

// The size of a regular file about to be removed, in the same walk: no second pass over the
// tree is needed to say what a removal freed.
std::uint64_t regular_size(int dir, const Entry& entry) {
  if (entry.type != DT_REG && entry.type != DT_UNKNOWN) return 0;
  struct stat st{};
  if (::fstatat(dir, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Empties the folder behind `dir` (which the caller closes), adding the sizes of the regular files
// removed to `freed`. 0 or the first errno.
int remove_contents(int dir, std::uint64_t& freed) {
  auto entries = list_entries(dir);
  if (!entries) return entries.error();
  for (const Entry& entry : *entries) {
    if (entry.type != DT_DIR) {
      const std::uint64_t size = regular_size(dir, entry);
      const int e = unlink_at(dir, entry.name.c_str(), 0);
      if (e == 0) {
        freed += size;
        continue;
      }
      if (e == ENOENT) continue;
      if (e != EISDIR && e != EPERM) return e;
    }
    const int child = ::openat(dir, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      const int e = errno;
      if (e == ENOENT) continue;
      // Swapped for a link or a file since the listing: remove that, never what it points at.
      if (e == ELOOP || e == ENOTDIR) {
        const int removed = unlink_at(dir, entry.name.c_str(), 0);
        if (removed == 0 || removed == ENOENT) continue;
        return removed;
      }
      return e;
    }
    const int inner = remove_contents(child, freed);
    ::close(child);
    if (inner != 0) return inner;
    const int removed = unlink_at(dir, entry.name.c_str(), AT_REMOVEDIR);
    if (removed != 0 && removed != ENOENT) return removed;
  }
  return 0;
}

ProjectStoreError removal_error(const fs::path& folder, int code) {
  return ProjectStoreError(ProjectStoreError::Read{folder, IoError::from_errno(code)});
}

// The form every download gives a copy's dataset folder: absolute, ending in {projectId}/dataset.
bool has_copy_form(const fs::path& local_root, const domain::ProjectId& project) {
  if (!local_root.is_absolute()) return false;
  std::vector<std::string> names;
  for (const fs::path& part : local_root.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    names.push_back(name);
  }
  return names.size() >= 2 && names.back() == kDatasetFolderName && names[names.size() - 2] == project.to_string() &&
         std::find(names.begin(), names.end(), "..") == names.end();
}

}  // namespace

std::expected<std::uint64_t, ProjectStoreError> remove_tree_measured(const fs::path& folder) {
  std::uint64_t freed = 0;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    const int e = errno;
    if (e == ENOENT) return {};
    if (e != ELOOP && e != ENOTDIR) return std::unexpected(removal_error(folder, e));
    // A link or a file where the folder was: removed as it is.
    const int removed = unlink_at(AT_FDCWD, folder.c_str(), 0);
    if (removed == 0 || removed == ENOENT) return freed;
    return std::unexpected(removal_error(folder, removed));
  }
  const int inner = remove_contents(dir, freed);
  ::close(dir);
  if (inner != 0) return std::unexpected(removal_error(folder, inner));
  const int removed = unlink_at(AT_FDCWD, folder.c_str(), AT_REMOVEDIR);
  if (removed != 0 && removed != ENOENT) return std::unexpected(removal_error(folder, removed));
  return freed;
}

std::expected<void, ProjectStoreError> remove_tree(const fs::path& folder) {
  auto removed = remove_tree_measured(folder);
  if (!removed) return std::unexpected(std::move(removed.error()));
  return {};
}

std::expected<void, ProjectStoreError> delete_mirror(const fs::path& app_data_dir, const domain::ProjectId& project) {
  if (auto link = mirror_for_project(app_data_dir, project)) {
    const fs::path local_root(link->local_root);
    struct stat st{};
    const bool present = ::lstat(local_root.c_str(), &st) == 0;
    if (!has_copy_form(local_root, project) || (present && !S_ISDIR(st.st_mode)))
      return std::unexpected(ProjectStoreError(
          ProjectStoreError::Read{local_root, IoError::custom(std::string(kNotACopyFolder))}));
    if (auto removed = remove_tree(local_root); !removed) return removed;
    // With a separate mirrors root its {projectId} folder is left empty; the default one still
    // holds the record and stays.
    if (local_root.has_parent_path()) (void)::rmdir(local_root.parent_path().c_str());
  }
  return remove_tree(mirror_dir(app_data_dir, project));
}

}  // namespace kestrova::project_store::mirror
