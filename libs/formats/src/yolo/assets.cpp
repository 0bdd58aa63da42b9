#include "kestrova/formats/yolo/assets.hpp"

#include <fmt/format.h>

#include <algorithm>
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
  fs::path folder; // canonical
  DatasetSplit split;
  std::size_t depth;
};

std::size_t depth_of(const fs::path &p) {
  return static_cast<std::size_t>(std::distance(p.begin(), p.end()));
}

bool contains(const fs::path &folder, const fs::path &place) {
  auto f = folder.begin(), p = place.begin();
  for (; f != folder.end(); ++f, ++p)
    if (p == place.end() || f->native() != p->native())
      return false;
  return true;
}

bool ordinary(const fs::path &component) {
  const auto &s = component.native();
  return !s.empty() && s != "." && s != ".." && s != "/";
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Only train, val, valid, validation and test count here.
DatasetSplit split_from_names(const fs::path &rel) {
  for (const fs::path &component : rel) {
    if (!ordinary(component))
      continue;
    const std::string name = lower_ascii(component.native());
    if (name == "train")
      return DatasetSplit::Train;
    if (name == "val" || name == "valid" || name == "validation")
      return DatasetSplit::Validation;
    if (name == "test")
      return DatasetSplit::Test;
  }
  return DatasetSplit::Unassigned;
}

fs::path relative_to(const fs::path &path, const fs::path &folder) {
  auto p = path.begin();
  for (const fs::path &f : folder) {
    if (f.empty())
      continue; // the trailing separator of "images/"
    if (p == path.end() || f.native() != p->native())
      return path;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p)
    rest /= *p;
  return rest;
}

std::string relative_text(const fs::path &rel) {
  std::string out;
  for (const fs::path &component : rel) {
    if (!ordinary(component))
      continue;
    if (!out.empty())
      out += '/';
    out += platform::utf8::lossy(component.native());
  }
  return out;
}

bool unsupported_entry(std::string_view entry) {
  if (entry.find("://") != std::string_view::npos)
    return true;
  return entry.size() >= 4 &&
         lower_ascii(entry.substr(entry.size() - 4)) == ".txt";
}

std::expected<std::vector<SplitFolder>, YoloAssetError>
split_folders(const fs::path &root, const fs::path &yaml) {
  auto raw = data_yaml::read_raw(yaml);
  if (!raw)
    return std::unexpected(YoloAssetError::data_yaml(std::move(raw.error())));
  const fs::path description_dir =
      yaml.has_parent_path() ? yaml.parent_path() : root;
  fs::path base = description_dir;
  if (raw->path)
    base = raw->path->starts_with('/') ? fs::path(*raw->path)
                                       : description_dir / *raw->path;

  std::vector<SplitFolder> out;
  const std::pair<const std::optional<data_yaml::PathField> *, DatasetSplit>
      keys[] = {{&raw->train, DatasetSplit::Train},
                {&raw->val, DatasetSplit::Validation},
                {&raw->test, DatasetSplit::Test}};
  for (const auto &[field, split] : keys) {
    if (!*field)
      continue;
    for (const std::string &entry : (*field)->entries) {
      if (unsupported_entry(entry))
        return std::unexpected(YoloAssetError::unsupported_split_path(entry));
      auto found =
          domain::layout::resolve_split_dir(root, base, description_dir, entry);
      using Kind = domain::layout::SplitDirOutcome::Kind;
      if (found.kind == Kind::Outside)
        return std::unexpected(
            YoloAssetError::split_outside_dataset(found.path));
      if (found.kind == Kind::Inside)
        out.push_back({found.path, split, depth_of(found.path)});
    }
  }
  return out;
}

} // namespace

YoloAssetError YoloAssetError::io(const fs::path &path, int error) {
  return {Kind::Io, platform::utf8::lossy(path.native()), error};
}

YoloAssetError YoloAssetError::split_outside_dataset(const fs::path &folder) {
  return {Kind::SplitOutsideDataset, platform::utf8::lossy(folder.native()), 0};
}

std::string YoloAssetError::to_string() const {
  switch (kind_) {
  case Kind::DataYaml:
    return data_yaml_->to_string();
  case Kind::Io:
    return fmt::format("failed to read {}: {}", subject_,
                       platform::os_error_text(os_error_));
  case Kind::UnsupportedSplitPath:
    return fmt::format("unsupported YOLO split path {}; URLs and text "
                       "manifests are not supported",
                       subject_);
  case Kind::SplitOutsideDataset:
    break;
  }
  return fmt::format("YOLO split path is outside the selected dataset: {}",
                     subject_);
}

bool component_less(const fs::path &a, const fs::path &b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const fs::path &x, const fs::path &y) {
                                        return x.native() < y.native();
                                      });
}

std::expected<void, YoloAssetError> collect_images(const fs::path &folder,
                                                   std::vector<fs::path> &out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec)
    return std::unexpected(YoloAssetError::io(folder, ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    std::error_code type_ec;
    const fs::file_status status = it->symlink_status(type_ec);
    if (type_ec)
      return std::unexpected(YoloAssetError::io(path, type_ec.value()));
    if (fs::is_directory(status)) {
      if (auto r = collect_images(path, out); !r)
        return r;
    } else if (fs::is_symlink(status)) {
      std::error_code target_ec;
      if (fs::is_regular_file(fs::status(path, target_ec)) && !target_ec &&
          image_engine::is_supported_image_extension(path))
        out.push_back(path);
    } else if (fs::is_regular_file(status) &&
               image_engine::is_supported_image_extension(path)) {
      out.push_back(path);
    }
  }
  if (ec)
    return std::unexpected(YoloAssetError::io(folder, ec.value()));
  return {};
}

std::expected<std::vector<YoloAsset>, YoloAssetError>
enumerate_yolo_assets(const fs::path &dataset_root, const fs::path &images_dir,
                      const fs::path &labels_dir,
                      const std::optional<fs::path> &data_yaml_path) {
  std::vector<fs::path> images;
  if (auto r = collect_images(images_dir, images); !r)
    return std::unexpected(std::move(r.error()));
  std::sort(images.begin(), images.end(), component_less);

  std::vector<SplitFolder> folders;
  if (data_yaml_path) {
    auto found = split_folders(dataset_root, *data_yaml_path);
    if (!found)
      return std::unexpected(std::move(found.error()));
    folders = std::move(*found);
  }

  std::error_code ec;
  fs::path canonical_images = fs::canonical(images_dir, ec);
  if (ec)
    canonical_images = images_dir;

  std::vector<YoloAsset> out;
  out.reserve(images.size());
  for (fs::path &image : images) {
    const fs::path rel = relative_to(image, images_dir);
    const fs::path place = canonical_images / rel;
    std::size_t deepest = 0;
    std::optional<DatasetSplit> split;
    bool agree = true;
    for (const SplitFolder &f : folders) {
      if (!contains(f.folder, place))
        continue;
      if (f.depth > deepest) {
        deepest = f.depth;
        split = f.split;
        agree = true;
      } else if (f.depth == deepest && split != f.split) {
        agree = false;
      }
    }
    YoloAsset asset;
    asset.split = split && agree ? *split : split_from_names(rel);
    asset.relative_path = relative_text(rel);
    asset.label_path = domain::layout::label_path_for(labels_dir, rel);
    asset.image_path = std::move(image);
    out.push_back(std::move(asset));
  }
  return out;
}

} // namespace kestrova::formats::yolo::assets
