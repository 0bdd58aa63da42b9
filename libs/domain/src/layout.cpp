/*
 * Works out facts about a dataset from its folder layout: the split an image belongs to, where its
 * label file lies, and which folder a split entry means. Paths are handled as text split at '/',
 * with path_components as the shared way to take them apart. The split is read from names alone;
 * label_path_text looks at the disk only when there is a second place to try, and
 * resolve_split_dir does so for its candidates.
 */
#include "kestrova/domain/layout.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "kestrova/platform/utf8.hpp"

namespace kestrova::domain::layout {
namespace {

namespace fs = std::filesystem;
using Kind = PathComponent::Kind;

struct SplitName {
  std::string_view name;
  DatasetSplit split;
};
// With the subset names the COCO releases give their image folders and annotation files.
constexpr std::array<SplitName, 16> kSplitNames = {{{"train", DatasetSplit::Train},
                                                    {"training", DatasetSplit::Train},
                                                    {"train2014", DatasetSplit::Train},
                                                    {"train2017", DatasetSplit::Train},
                                                    {"val", DatasetSplit::Validation},
                                                    {"valid", DatasetSplit::Validation},
                                                    {"validation", DatasetSplit::Validation},
                                                    {"val2014", DatasetSplit::Validation},
                                                    {"val2017", DatasetSplit::Validation},
                                                    {"test", DatasetSplit::Test},
                                                    {"testing", DatasetSplit::Test},
                                                    {"test2014", DatasetSplit::Test},
                                                    {"test2015", DatasetSplit::Test},
                                                    {"test2017", DatasetSplit::Test},
                                                    {"test-dev2015", DatasetSplit::Test},
                                                    {"test-dev2017", DatasetSplit::Test}}};
constexpr std::array<std::string_view, 3> kImageDirNames = {"images", "img", "jpegimages"};
constexpr std::string_view kLabelDirName = "labels";
constexpr std::string_view kLabelExtension = "txt";

// The whole name must match, apart from ASCII case: "Train2017" is a training name, "train_old" is
// not.
std::optional<DatasetSplit> split_for_name(std::string_view name) {
  for (const auto& entry : kSplitNames)
    if (platform::utf8::equals_ignoring_ascii_case(name, entry.name)) return entry.split;
  return std::nullopt;
}

bool is_image_dir_name(std::string_view name) {
  return std::any_of(kImageDirNames.begin(), kImageDirNames.end(),
                     [&](std::string_view n) { return platform::utf8::equals_ignoring_ascii_case(name, n); });
}

// `base` joined with `rest`: an absolute `rest` replaces it; a separator is added only when
// `base` is not empty and does not end in one.
std::string join(std::string_view base, std::string_view rest) {
  if (!rest.empty() && rest.front() == '/') return std::string(rest);
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(rest);
  return out;
}

// The path with its file name's extension replaced by "txt" (added when there is none). A path
// whose last component is not a plain name is returned unchanged; anything after the file
// name's stem (a trailing "/") is dropped.
std::string with_label_extension(std::string path) {
  std::string_view name;
  const std::size_t slash = path.rfind('/');
  const std::string_view last = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  if (!last.empty() && last != "." && last != "..") {
    name = last;  // a plain last name is the last component
  } else {
    // Slower route for endings such as "a/b.jpg/" or "a/b.jpg/.", where the last real component is
    // still b.jpg. For "a/.." there is no file name, and the path goes back unchanged.
    auto parts = path_components(path);
    if (parts.empty() || parts.back().kind != Kind::Normal) return path;
    name = parts.back().text;
  }
  std::string_view stem = name;
  if (name != "..") {
    auto dot = name.rfind('.');
    // Only the last dot starts an extension, and a leading dot does not: "a.tar.gz" becomes
    // "a.tar.txt" and ".hidden" becomes ".hidden.txt".
    if (dot != std::string_view::npos && dot != 0) stem = name.substr(0, dot);
  }
  // `stem` is a view into path's own buffer, so the pointer difference is its offset there. It
  // must be taken before the path is resized, as growing the string may move the buffer.
  const std::size_t stem_end = static_cast<std::size_t>(stem.data() - path.data()) + stem.size();
  path.resize(stem_end);
  path.push_back('.');
  path.append(kLabelExtension);
  return path;
}

// False when no image-folder name has a component after it, so that label_path_for has no
// other place to try; read without taking the path apart.
bool has_part_after_image_dir_name(std::string_view path) {
  bool named = false;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(pos, end - pos);
    pos = end + 1;
    if (piece.empty() || piece == ".") continue;  // not a component after a name
    if (named) return true;
    if (piece != ".." && is_image_dir_name(piece)) named = true;
  }
  return false;
}

bool exists_as_file(const fs::path& p) {
  // With an error code the call does not throw for a missing or unreadable path; the answer is
  // simply false.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool exists_as_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Puts components from index `first` onwards back together with single separators. No second '/'
// follows the root, so Root, "a", "b" gives "/a/b".
std::string join_components(const std::vector<PathComponent>& parts, std::size_t first = 0) {
  std::string out;
  for (std::size_t i = first; i < parts.size(); ++i) {
    if (parts[i].kind == Kind::Root) {
      out.assign(1, '/');  // only ever first
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(parts[i].text);
  }
  return out;
}

}  // namespace

// Splits without resolving anything: "./a//b/./c/.." gives CurDir, a, b, c and ParentDir. The
// parts are views into `path`, so its characters must outlive them.
std::vector<PathComponent> path_components(std::string_view path) {
  std::vector<PathComponent> parts;
  std::size_t pos = 0;
  if (!path.empty() && path.front() == '/') {
    parts.push_back({Kind::Root, path.substr(0, 1)});
    pos = 1;
  }
  bool first = true;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(pos, end - pos);
    if (name.empty()) {
      // repeated separator
    } else if (name == ".") {
      // A "." is kept only at the very start of a relative path; elsewhere it changes nothing and
      // is dropped.
      if (first && parts.empty()) parts.push_back({Kind::CurDir, name});
    } else if (name == "..") {
      parts.push_back({Kind::ParentDir, name});
    } else {
      parts.push_back({Kind::Normal, name});
    }
    first = false;
    pos = end + 1;
  }
  return parts;
}

// Compares whole components, so "/data/set2" does not start with "/data/set", as a plain text
// comparison would claim. An empty prefix matches every path.
bool starts_with_components(std::string_view path, std::string_view prefix) {
  auto whole = path_components(path);
  auto head = path_components(prefix);
  return head.size() <= whole.size() && std::equal(head.begin(), head.end(), whole.begin());
}

bool is_split_dir_name(std::string_view name) { return split_for_name(name).has_value(); }

DatasetSplit split_from_path(const fs::path& path) { return split_from_path_text(path.native()); }

// The first matching component from the left decides, so "train/val/a.jpg" is Train. File names
// are compared with their extension, so "val.jpg" names no split.
DatasetSplit split_from_path_text(std::string_view path) {
  for (const PathComponent& part : path_components(path)) {
    if (part.kind != Kind::Normal) continue;
    if (auto split = split_for_name(part.text)) return *split;
  }
  return DatasetSplit::Unassigned;
}

fs::path label_path_for(const fs::path& root, const fs::path& relative_path) {
  return label_path_text(root.native(), relative_path.native());
}

// For root "/d" and "images/train/a.jpg" the first place is "/d/images/train/a.txt" and the second
// "/d/labels/train/a.txt". An existing file in the first place wins; the second is chosen when it,
// or at least its folder, exists; otherwise the first is returned, though nothing is there.
std::string label_path_text(std::string_view root, std::string_view rel) {
  std::string first = with_label_extension(join(root, rel));
  if (!has_part_after_image_dir_name(rel)) return first;

  auto parts = path_components(rel);
  std::size_t deepest = parts.size();
  // Searching from the end swaps the folder name nearest the file: "images/x/images/a.jpg" leads
  // to "images/x/labels/a.txt". The test lowers i before the body uses it, so the unsigned index
  // stops at 0 without wrapping.
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (parts[i].kind == Kind::Normal && is_image_dir_name(parts[i].text)) {
      deepest = i;
      break;
    }
  }
  // With no other place to try, the answer needs no look at the disk (an import asks per image).
  if (deepest + 1 >= parts.size()) return first;  // none, or the file itself
  if (exists_as_file(first)) return first;

  parts[deepest].text = kLabelDirName;
  std::string second = with_label_extension(join(root, join_components(parts)));
  // The folder alone is enough, so an image whose label has not been written yet is still pointed
  // to the labels folder.
  if (exists_as_file(second) || exists_as_dir(fs::path(second).parent_path())) return second;
  return first;
}

// Candidates are tried in order. With base "/d/cfg", fallback "/d" and entry "../train/images"
// they are "/d/cfg/../train/images", "/d/cfg/train/images" and "/d/train/images". The first
// existing folder inside the root wins, even over an earlier one outside it.
SplitDirOutcome resolve_split_dir(const fs::path& root, const fs::path& base, const fs::path& fallback_base,
                                  std::string_view entry) {
  std::vector<std::string> candidates;
  if (!entry.empty() && entry.front() == '/') {
    candidates.emplace_back(entry);
  } else {
    candidates.push_back(join(base.native(), entry));
    auto parts = path_components(entry);
    std::size_t skip = 0;
    while (skip < parts.size() && (parts[skip].kind == Kind::CurDir || parts[skip].kind == Kind::ParentDir)) ++skip;
    // An entry made only of dots, such as "..", has nothing left after skipping them, so just the
    // literal join is tried.
    if (skip > 0 && skip < parts.size()) {
      std::string rest = join_components(parts, skip);
      candidates.push_back(join(base.native(), rest));
      candidates.push_back(join(fallback_base.native(), rest));
    }
  }

  std::error_code ec;
  // Both sides of the later comparison are canonical, with symbolic links and ".." resolved;
  // otherwise a link could make a folder seem to lie on the wrong side of the root. If the root
  // cannot be resolved, it is used as given.
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) canonical_root = root;

  std::optional<fs::path> outside;
  for (const std::string& candidate : candidates) {
    // canonical fails for a path that does not exist, which drops the candidate. A successful call
    // clears `ec`, so one failure does not carry over to the next candidate.
    fs::path resolved = fs::canonical(candidate, ec);
    if (ec || !exists_as_dir(resolved)) continue;
    if (starts_with_components(resolved.native(), canonical_root.native()))
      return {SplitDirOutcome::Kind::Inside, std::move(resolved)};
    // Only the first folder outside is remembered, and it is reported only when no candidate lies
    // inside.
    if (!outside) outside = std::move(resolved);
  }
  if (outside) return {SplitDirOutcome::Kind::Outside, std::move(*outside)};
  // No candidate was an existing folder, so the outcome keeps its default state.
  return {};
}

}  // namespace kestrova::domain::layout
