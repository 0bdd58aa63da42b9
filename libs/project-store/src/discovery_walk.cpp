/*
 * Walks dataset folder trees for image folders, image files and named files, and compares, joins
 * and shortens the paths found. Listings come from one readdir loop, which the walks reach through
 * list_folder or for_each_entry; a live ListingCache on the thread makes later walks reuse the
 * first listing. Below the starting folder, a walk enters real directories with unhidden names and
 * no links, so link cycles cannot trap the recursion. A link to a regular file can still count as
 * an image. Listing and stat failures are silent: the folder looks empty or the entry is passed
 * over.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "discovery_internal.hpp"
#include "kestrova/image_engine/files.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/discovery.hpp"

namespace kestrova::project_store::discovery {
namespace fs = std::filesystem;

namespace detail {

namespace {

void read_entries(const std::string& folder, const std::function<void(std::string_view, EntryKind)>& fn) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Some file systems give no type in the directory entry, so it is asked for separately. The
    // no-follow flag keeps a link reported as a link, as d_type would.
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // DT_FIFO stands for every remaining type here, since the mapping below turns it into Other.
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
    }
    fn(name, type == DT_DIR   ? EntryKind::Directory
             : type == DT_REG ? EntryKind::File
             : type == DT_LNK ? EntryKind::Link
                              : EntryKind::Other);
  }
  ::closedir(dir);
}

// Points at the listings of the cache that owns this thread's slot; null means each call reads the
// disk. Being per thread, it needs no lock.
thread_local std::unordered_map<std::string, std::vector<Entry>>* t_listings = nullptr;

}  // namespace

ListingCache::ListingCache() {
  // A nested cache leaves owner_ false, so its destructor does not end the outer cache's listings.
  if (t_listings != nullptr) return;
  t_listings = &listings_;
  owner_ = true;
}

ListingCache::~ListingCache() {
  if (owner_) t_listings = nullptr;
}

void for_each_entry(const std::string& folder, const std::function<void(std::string_view, EntryKind)>& fn) {
  if (t_listings == nullptr) return read_entries(folder, fn);
  // The key is the folder's text as given, so "a" and "a/" are cached apart. A folder that could
  // not be opened stays cached as empty.
  auto [it, fresh] = t_listings->try_emplace(folder);
  if (fresh)
    read_entries(folder, [&](std::string_view name, EntryKind kind) { it->second.push_back(Entry{std::string(name), kind}); });
  // The loop holds a reference to the vector, which unordered_map keeps valid through a rehash, so
  // `fn` may list further folders meanwhile.
  for (const Entry& e : it->second) fn(e.name, e.kind);
}

std::vector<Entry> list_folder(const std::string& folder) {
  std::vector<Entry> out;
  for_each_entry(folder, [&](std::string_view name, EntryKind kind) { out.push_back(Entry{std::string(name), kind}); });
  return out;
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder);
  // An empty folder gets no slash, so the result stays relative: "" and "a" give "a", while "/d"
  // and "/d/" both give "/d/a".
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool is_hidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

bool is_regular_followed(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir_followed(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace detail

namespace {

using detail::EntryKind;

bool is_walkable(const detail::Entry& e) { return e.kind == EntryKind::Directory && !detail::is_hidden(e.name); }

// Walkable child folders in path order (byte order of their names).
std::vector<std::string> walkable_children(const std::string& folder) {
  std::vector<std::string> names;
  for (auto& e : detail::list_folder(folder))
    if (is_walkable(e)) names.push_back(std::move(e.name));
  // readdir promises no order; sorting makes the searches built on this give the same answer on
  // each run.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(detail::join(folder, n));
  return out;
}

bool is_image_name(std::string_view name) { return image_engine::is_supported_image_name(name); }

// An image file entry: a regular file, or a link resolving to one, with an image extension.
bool is_image_entry(const std::string& folder, const detail::Entry& e) {
  if (e.kind == EntryKind::File) return is_image_name(e.name);
  // The name is tested first, so a stat is spent just on links that look like images.
  if (e.kind == EntryKind::Link) return is_image_name(e.name) && detail::is_regular_followed(detail::join(folder, e.name));
  return false;
}

// Only `a` is folded, so `lower` must already be in lower case. Bytes outside A-Z compare as they
// are.
bool iequals_ascii(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() && std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
         });
}

bool is_image_folder_name(std::string_view name) {
  return iequals_ascii(name, "images") || iequals_ascii(name, "img") || iequals_ascii(name, "jpegimages");
}

// Depth first in listing order with no depth limit, stopping at the first image found.
bool contains_image_in(const std::string& folder) {
  for (const auto& e : detail::list_folder(folder)) {
    if (e.kind == EntryKind::Directory) {
      if (!detail::is_hidden(e.name) && contains_image_in(detail::join(folder, e.name))) return true;
    } else if (is_image_entry(folder, e)) {
      return true;
    }
  }
  return false;
}

// Each folder's entries in byte order of their names, a folder's tree where its name falls: that
// is path order of the whole tree, with no sort of the full paths.
void collect_into(const std::string& folder, std::vector<std::string>& out) {
  struct Named {
    std::string name;
    EntryKind kind;
  };
  std::vector<Named> entries;
  detail::for_each_entry(folder, [&](std::string_view name, EntryKind kind) {
    // The hidden test applies to folders alone. Links pass on their name here and are resolved in
    // the loop below.
    const bool keep = kind == EntryKind::Directory ? !detail::is_hidden(name)
                                                   : (kind == EntryKind::File || kind == EntryKind::Link) && is_image_name(name);
    if (keep) entries.push_back(Named{std::string(name), kind});
  });
  std::sort(entries.begin(), entries.end(), [](const Named& a, const Named& b) { return a.name < b.name; });
  // A folder "a" sorts before "a.jpg", so "a/x.jpg" comes out before "a.jpg". Sorting full paths
  // by bytes would swap them, because '.' is below '/'. path_less ranks them as this loop does.
  for (const auto& e : entries) {
    std::string path = detail::join(folder, e.name);
    if (e.kind == EntryKind::Directory) collect_into(path, out);
    else if (e.kind == EntryKind::File || detail::is_regular_followed(path)) out.push_back(std::move(path));
  }
}

void image_dirs_into(const std::string& folder, unsigned depth, std::vector<fs::path>& out) {
  for (const auto& child : walkable_children(folder)) {
    // With no slash in the path, rfind gives npos, and adding 1 wraps to 0, which takes the whole
    // text as the name.
    const std::string_view name = std::string_view(child).substr(child.rfind('/') + 1);
    // A match is not searched further, so "images/train" is not reported beside "images". An
    // image-named folder without images is walked like any other.
    if (is_image_folder_name(name) && contains_image_in(child)) {
      out.emplace_back(child);
    } else if (depth > 0) {
      // `depth` counts the levels below the direct children: 0 looks at those children alone.
      image_dirs_into(child, depth - 1, out);
    }
  }
}

// Name components of a path ("/" and "." left out, ".." kept).
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    const auto& s = c.native();
    if (s.empty() || s == "/" || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// Compares whole components, so "/data/set" is not a prefix of "/data/settings".
bool starts_with(const fs::path& path, const fs::path& prefix) {
  auto pi = path.begin();
  for (auto qi = prefix.begin(); qi != prefix.end(); ++qi, ++pi) {
    if (qi->empty()) continue;  // a trailing separator
    if (pi == path.end() || *pi != *qi) return false;
  }
  return true;
}

}  // namespace

// Breadth first over the root and four levels below it, so the shallowest match wins. Within one
// folder the order of `names` decides, and between folders of one level path order does.
std::optional<fs::path> find_named_file(const fs::path& root, std::span<const std::string_view> names) {
  std::vector<std::string> level{root.native()};
  for (int depth = 0; depth <= 4 && !level.empty(); ++depth) {
    std::vector<std::string> next;
    for (const auto& folder : level) {
      for (std::string_view name : names) {
        std::string candidate = detail::join(folder, name);
        if (detail::is_regular_followed(candidate)) return fs::path(std::move(candidate));
      }
      // The children of the last level would not be visited, so they are not listed.
      if (depth < 4) {
        auto children = walkable_children(folder);
        next.insert(next.end(), std::make_move_iterator(children.begin()), std::make_move_iterator(children.end()));
      }
    }
    level = std::move(next);
  }
  return std::nullopt;
}

std::optional<fs::path> find_own_description(const fs::path& root) {
  std::optional<fs::path> found;
  for (const auto& e : detail::list_folder(root.native())) {
    if (e.kind != EntryKind::File || detail::is_hidden(e.name)) continue;
    const std::string_view name = e.name;
    const auto ends_ci = [&](std::string_view suffix) {
      // The strict comparison asks for at least one character before the extension.
      return name.size() > suffix.size() && iequals_ascii(name.substr(name.size() - suffix.size()), suffix);
    };
    if (!ends_ci(".yaml") && !ends_ci(".yml")) continue;
    if (found) return std::nullopt;  // several: none of them is the description
    found = fs::path(detail::join(root.native(), e.name));
  }
  return found;
}

void find_image_dirs(const fs::path& folder, unsigned depth, std::vector<fs::path>& out) {
  image_dirs_into(folder.native(), depth, out);
}

bool contains_image(const fs::path& folder) { return contains_image_in(folder.native()); }

void collect_files(const fs::path& folder, std::vector<std::string>& out) { collect_into(folder.native(), out); }

std::optional<fs::path> common_ancestor(std::span<const fs::path> paths) {
  if (paths.empty()) return std::nullopt;
  fs::path candidate = paths.front();
  for (std::size_t i = 1; i < paths.size(); ++i) {
    // The candidate is cut back until it leads this path: "/d/train/images" against
    // "/d/val/images" shrinks to "/d/train", then "/d". Earlier paths still fit, as a shorter
    // prefix leads them too.
    while (!starts_with(paths[i], candidate)) {
      // The parent of "/" is "/" itself, so without this stop a relative path would keep the loop
      // running forever.
      if (!candidate.has_relative_path()) return std::nullopt;
      candidate = candidate.parent_path();
      // Relative paths with no shared first name end here.
      if (candidate.empty()) return std::nullopt;
    }
  }
  return candidate;
}

// With root "/d", "/d/train/images" gives "train/images" and the root itself gives ".". A path
// outside the root keeps its names but loses the leading slash: "/e/x" gives "e/x".
std::string relative_string(const fs::path& root, const fs::path& path) {
  std::vector<std::string> parts = components(path);
  if (starts_with(path, root)) {
    const auto root_parts = components(root);
    // Only "/" and "." are dropped from both, so the root's name components lead the path's.
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(std::min(root_parts.size(), parts.size())));
  }
  std::string out;
  for (const auto& p : parts) {
    if (p == "..") continue;
    if (!out.empty()) out.push_back('/');
    out += platform::utf8::lossy(p);
  }
  return out.empty() ? std::string(".") : out;
}

bool path_less(std::string_view a, std::string_view b) {
  // With "/" ranked below every other byte, byte order of the whole text is component order.
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  // Sorted paths share long leading parts: pass over them eight bytes at a time.
  while (i + 8 <= n && std::memcmp(a.data() + i, b.data() + i, 8) == 0) i += 8;
  // The skip stops at the first block of eight that differs or is incomplete; this loop finds the
  // deciding byte from there.
  for (; i < n; ++i) {
    if (a[i] == b[i]) continue;
    // "a/b" sorts before "a.b" although '/' has the higher byte value.
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    // char may be signed, which would put bytes from 0x80 up before ASCII.
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  // One text leads the other, so the shorter is less; equal texts give false, as std::sort needs.
  return a.size() < b.size();
}

}  // namespace kestrova::project_store::discovery
