#include "kestrova/formats/yolo/assets.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "kestrova/domain/layout.hpp"
#include "kestrova/image_engine/files.hpp"
#include "kestrova/platform/os_error.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::formats::yolo::assets {
namespace {

namespace fs = std::filesystem;
using domain::DatasetSplit;

struct SplitFolder {
  fs::path folder;  // canonical
  DatasetSplit split;
  std::size_t depth;
};

std::size_t depth_of(const fs::path& p) { return static_cast<std::size_t>(std::distance(p.begin(), p.end())); }

bool contains(const fs::path& folder, const fs::path& place) {
  auto f = folder.begin(), p = place.begin();
  for (; f != folder.end(); ++f, ++p)
    if (p == place.end() || f->native() != p->native()) return false;
  return true;
}

bool ordinary(const fs::path& component) {
  const auto& s = component.native();
  return !s.empty() && s != "." && s != ".." && s != "/";
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Only train, val, valid, validation and test count here.
std::optional<DatasetSplit> split_for_name(std::string_view name) {
  using platform::utf8::equals_ignoring_ascii_case;
  if (equals_ignoring_ascii_case(name, "train")) return DatasetSplit::Train;
  if (equals_ignoring_ascii_case(name, "val") || equals_ignoring_ascii_case(name, "valid") ||
      equals_ignoring_ascii_case(name, "validation"))
    return DatasetSplit::Validation;
  if (equals_ignoring_ascii_case(name, "test")) return DatasetSplit::Test;
  return std::nullopt;
}

DatasetSplit split_from_names(const fs::path& rel) {
  for (const fs::path& component : rel) {
    if (!ordinary(component)) continue;
    if (auto split = split_for_name(component.native())) return *split;
  }
  return DatasetSplit::Unassigned;
}

// The same for "/"-joined plain names.
DatasetSplit split_from_name_text(std::string_view rel) {
  std::size_t start = 0;
  while (start < rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (auto split = split_for_name(rel.substr(start, end - start))) return *split;
    start = end + 1;
  }
  return DatasetSplit::Unassigned;
}

fs::path relative_to(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (const fs::path& f : folder) {
    if (f.empty()) continue;  // the trailing separator of "images/"
    if (p == path.end() || f.native() != p->native()) return path;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

std::string relative_text(const fs::path& rel) {
  std::string out;
  for (const fs::path& component : rel) {
    if (!ordinary(component)) continue;
    if (!out.empty()) out += '/';
    out += platform::utf8::lossy(component.native());
  }
  return out;
}

bool unsupported_entry(std::string_view entry) {
  if (entry.find("://") != std::string_view::npos) return true;
  return entry.size() >= 4 && lower_ascii(entry.substr(entry.size() - 4)) == ".txt";
}

std::expected<std::vector<SplitFolder>, YoloAssetError> split_folders(const fs::path& root, const fs::path& yaml) {
  auto raw = data_yaml::read_raw(yaml);
  if (!raw) return std::unexpected(YoloAssetError::data_yaml(std::move(raw.error())));
  const fs::path description_dir = yaml.has_parent_path() ? yaml.parent_path() : root;
  fs::path base = description_dir;
  if (raw->path) base = raw->path->starts_with('/') ? fs::path(*raw->path) : description_dir / *raw->path;

  std::vector<SplitFolder> out;
  const std::pair<const std::optional<data_yaml::PathField>*, DatasetSplit> keys[] = {
      {&raw->train, DatasetSplit::Train}, {&raw->val, DatasetSplit::Validation}, {&raw->test, DatasetSplit::Test}};
  for (const auto& [field, split] : keys) {
    if (!*field) continue;
    for (const std::string& entry : (*field)->entries) {
      if (unsupported_entry(entry)) return std::unexpected(YoloAssetError::unsupported_split_path(entry));
      auto found = domain::layout::resolve_split_dir(root, base, description_dir, entry);
      using Kind = domain::layout::SplitDirOutcome::Kind;
      if (found.kind == Kind::Outside) return std::unexpected(YoloAssetError::split_outside_dataset(found.path));
      if (found.kind == Kind::Inside) out.push_back({found.path, split, depth_of(found.path)});
    }
  }
  return out;
}

// The text of each path below `folder` when every path is the folder as spelled, a separator
// and the names met on the way (as the walk makes them); fewer texts than paths otherwise.
std::vector<std::string> texts_below(const fs::path& folder, const std::vector<std::string>& paths) {
  std::string prefix = folder.native();
  if (prefix.empty()) return {};
  if (prefix.back() != '/') prefix.push_back('/');
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& text : paths) {
    if (!text.starts_with(prefix) || text.size() == prefix.size()) return {};
    std::string_view rest = std::string_view(text).substr(prefix.size());
    if (rest.front() == '/' || rest.back() == '/' || rest.find("//") != std::string_view::npos) return {};
    out.emplace_back(rest);
  }
  return out;
}

// How a split folder stands to the canonical images folder, worked out once per folder.
struct FolderMatch {
  enum class Kind : std::uint8_t { All, Below, None, Compare } kind = Kind::Compare;
  std::string below;  // Below: the folder's components under the images folder, "/"-joined
};

FolderMatch match_for(const SplitFolder& f, const fs::path& canonical_images, bool canonical) {
  if (!canonical) return {};
  if (contains(f.folder, canonical_images)) return {FolderMatch::Kind::All, {}};
  // Two canonical paths that part at some component: no image can be below both.
  if (!contains(canonical_images, f.folder)) return {FolderMatch::Kind::None, {}};
  const fs::path rest = relative_to(f.folder, canonical_images);
  std::string text;
  for (const fs::path& component : rest) {
    if (!ordinary(component)) return {};  // not plain names: compare whole paths instead
    if (!text.empty()) text += '/';
    text += component.native();
  }
  if (text.empty()) return {};
  return {FolderMatch::Kind::Below, std::move(text)};
}

// Whether the split folder holds the image at `rel_text` below the images folder.
bool holds(const FolderMatch& m, const SplitFolder& f, const fs::path& canonical_images, std::string_view rel_text) {
  switch (m.kind) {
    case FolderMatch::Kind::All:
      return true;
    case FolderMatch::Kind::Below:
      return rel_text.starts_with(m.below) && (rel_text.size() == m.below.size() || rel_text[m.below.size()] == '/');
    case FolderMatch::Kind::None:
      return false;
    case FolderMatch::Kind::Compare:
      break;
  }
  return contains(f.folder, canonical_images / rel_text);
}

}  // namespace

YoloAssetError YoloAssetError::io(const fs::path& path, int error) {
  return {Kind::Io, platform::utf8::lossy(path.native()), error};
}

YoloAssetError YoloAssetError::split_outside_dataset(const fs::path& folder) {
  return {Kind::SplitOutsideDataset, platform::utf8::lossy(folder.native()), 0};
}

std::string YoloAssetError::to_string() const {
  switch (kind_) {
    case Kind::DataYaml:
      return data_yaml_->to_string();
    case Kind::Io:
      return fmt::format(fmt::runtime(kIoText), subject_, platform::os_error_text(os_error_));
    case Kind::UnsupportedSplitPath:
      return fmt::format(fmt::runtime(kUnsupportedSplitText), subject_);
    case Kind::SplitOutsideDataset:
      break;
  }
  return fmt::format(fmt::runtime(kSplitOutsideText), subject_);
}

bool component_less(const fs::path& a, const fs::path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

std::expected<void, YoloAssetError> collect_images(const fs::path& folder, std::vector<std::string>& out,
                                                   std::vector<std::string>* unreachable) {
  // The listing's own entry types, so that a plain file costs no look-up of its own.
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    // Too deep to be named, and so to be read by anything after the walk: left out, the rest kept.
    if (errno == ENAMETOOLONG && unreachable != nullptr) {
      unreachable->push_back(folder.native());
      return {};
    }
    return std::unexpected(YoloAssetError::io(folder, errno));
  }
  std::string path = folder.native();
  if (!path.empty() && path.back() != '/') path.push_back('/');
  const std::size_t base = path.size();
  // The folder is closed before its subfolders are walked, so a deep tree holds one descriptor.
  std::vector<std::string> subfolders;
  {
    const struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{dir};
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) return std::unexpected(YoloAssetError::io(folder, errno));
        break;
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      path.resize(base);
      path.append(name);
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat info {};
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
          return std::unexpected(YoloAssetError::io(path, errno));
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : S_ISLNK(info.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        subfolders.push_back(path);
        continue;
      }
      // The extension test reads the last component alone.
      if ((type != DT_REG && type != DT_LNK) || !image_engine::is_supported_image_extension(fs::path(name))) continue;
      struct stat target {};
      if (type == DT_REG || (::fstatat(::dirfd(dir), entry->d_name, &target, 0) == 0 && S_ISREG(target.st_mode)))
        out.emplace_back(path);
    }
  }
  for (const std::string& sub : subfolders)
    if (auto r = collect_images(sub, out, unreachable); !r) return r;
  return {};
}

std::expected<std::vector<YoloAsset>, YoloAssetError> enumerate_yolo_assets(
    const fs::path& dataset_root, const fs::path& images_dir, const fs::path& labels_dir,
    const std::optional<fs::path>& data_yaml_path, std::vector<std::string>* unreachable) {
  std::vector<std::string> images;
  if (auto r = collect_images(images_dir, images, unreachable); !r) return std::unexpected(std::move(r.error()));
  std::vector<std::string> below = texts_below(images_dir, images);
  std::vector<std::size_t> order(images.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (below.size() == images.size()) {
    // Every path shares the folder's spelling: sorting the texts below it with "/" as the lowest
    // byte is the component order, without taking each path apart per comparison. No name
    // holds a zero byte, so it stands in for "/" during the sort.
    for (auto& k : below) std::replace(k.begin(), k.end(), '/', '\0');
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return below[a] < below[b]; });
    for (auto& k : below) std::replace(k.begin(), k.end(), '\0', '/');
  } else {
    below.clear();
    std::vector<fs::path> paths(images.begin(), images.end());
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return component_less(paths[a], paths[b]); });
  }

  std::vector<SplitFolder> folders;
  if (data_yaml_path) {
    auto found = split_folders(dataset_root, *data_yaml_path);
    if (!found) return std::unexpected(std::move(found.error()));
    folders = std::move(*found);
  }

  std::error_code ec;
  fs::path canonical_images = fs::canonical(images_dir, ec);
  const bool canonical = !ec;
  if (ec) canonical_images = images_dir;
  std::vector<FolderMatch> matches;
  matches.reserve(folders.size());
  for (const SplitFolder& f : folders) matches.push_back(match_for(f, canonical_images, canonical));

  std::vector<YoloAsset> out;
  out.reserve(images.size());
  for (const std::size_t i : order) {
    // Below the folder as spelled the text is rel itself; otherwise rel is worked out by components.
    const std::optional<fs::path> rel =
        below.empty() ? std::optional<fs::path>(relative_to(fs::path(images[i]), images_dir)) : std::nullopt;
    const std::string& rel_text = rel ? rel->native() : below[i];
    std::size_t deepest = 0;
    std::optional<DatasetSplit> split;
    bool agree = true;
    for (std::size_t k = 0; k < folders.size(); ++k) {
      const SplitFolder& f = folders[k];
      if (!holds(matches[k], f, canonical_images, rel_text)) continue;
      if (f.depth > deepest) {
        deepest = f.depth;
        split = f.split;
        agree = true;
      } else if (f.depth == deepest && split != f.split) {
        agree = false;
      }
    }
    YoloAsset asset;
    asset.label_path = domain::layout::label_path_text(labels_dir.native(), rel_text);
    if (rel) {
      asset.split = split && agree ? *split : split_from_names(*rel);
      asset.relative_path = relative_text(*rel);
    } else {
      asset.split = split && agree ? *split : split_from_name_text(rel_text);
      // The text below the folder is the relative path itself when it is valid UTF-8; its last use.
      asset.relative_path =
          platform::utf8::is_valid(rel_text) ? std::move(below[i]) : relative_text(fs::path(rel_text));
    }
    asset.name_is_text = platform::utf8::is_valid(rel_text);
    asset.image_path = std::move(images[i]);
    out.push_back(std::move(asset));
  }
  return out;
}

}  // namespace kestrova::formats::yolo::assets
