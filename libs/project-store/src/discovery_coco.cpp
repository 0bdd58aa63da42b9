// COCO annotation files of a scanned folder: the accepted names over five levels, or failing
// those, any JSON file of the folder or its annotations/ subfolder that holds all three COCO
// keys; each file's keys, and whether any annotation holds a polygon, are found by a bounded
// scan of its bytes.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "discovery_internal.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::project_store::discovery::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCocoChunk = 64 * 1024;
constexpr std::size_t kKeyOverlap = 32;
constexpr std::size_t kKeyScanLimit = 16 * 1024 * 1024;
constexpr int kDeepestLevel = 4;
constexpr std::string_view kAnnotationsFolder = "annotations";
// A box reading of a polygon file ranks just below the polygon reading.
constexpr float kBoxReadingStep = 0.05f;

constexpr std::array<std::string_view, 4> kCocoKeys = {"\"images\"", "\"annotations\"", "\"categories\"",
                                                       "\"segmentation\""};
constexpr unsigned kThreeKeys = 0x7;  // images, annotations, categories
constexpr unsigned kSegmentationKey = 0x8;
// A "segmentation" value that is a list holding a coordinate list with a number in it: tools
// write the key with [] on box-only annotations, so the key alone says nothing of polygons.
constexpr unsigned kPolygonValue = 0x10;
constexpr unsigned kAllFound = kThreeKeys | kSegmentationKey | kPolygonValue;

constexpr std::string_view kBoxesOnly = "; the annotations carry boxes only: no segmentation holds a polygon";
constexpr std::string_view kNotReadWhole = "; no polygon in the first 16 MiB; the rest was not read";
constexpr std::string_view kAsBoxes = "; read as boxes, it keeps every annotation's box, box-only ones included";

constexpr std::string_view kPanopticOne =
    "COCO layout not offered: {} is a panoptic file, which keeps its segments in PNG images that the import does "
    "not read; the import reads boxes and polygons from instance files (instances_*.json)";
constexpr std::string_view kPanopticMany =
    "COCO layout not offered: {} are panoptic files, which keep their segments in PNG images that the import does "
    "not read; the import reads boxes and polygons from instance files (instances_*.json)";

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Follows every "segmentation" key through the start of its value, across reads: a value of
// the form [ [ number ... ] ... ] (after any number of empty lists) is a polygon.
class PolygonFinder {
 public:
  bool found() const { return state_ == State::Found; }

  void feed(std::string_view data) {
    std::size_t i = 0;
    while (i < data.size() && state_ != State::Found) {
      if (state_ == State::Seek) {
        i = seek(data, i);
        continue;
      }
      const char c = data[i];
      if (is_json_space(c)) {
        ++i;
        continue;
      }
      // Each step either takes the byte and moves on, or gives up on this value and looks at
      // the byte again as text that may start the next key.
      const auto take = [&](State next) {
        state_ = next;
        ++i;
      };
      switch (state_) {
        case State::Colon: c == ':' ? take(State::Value) : give_up(); break;
        case State::Value: c == '[' ? take(State::Outer) : give_up(); break;
        case State::Outer: c == '[' ? take(State::Inner) : give_up(); break;
        case State::Inner:
          if (c == '-' || (c >= '0' && c <= '9')) state_ = State::Found;
          else if (c == ']') take(State::AfterInner);
          else give_up();
          break;
        case State::AfterInner: c == ',' ? take(State::Outer) : give_up(); break;
        default: break;
      }
    }
  }

 private:
  enum class State : unsigned char { Seek, Colon, Value, Outer, Inner, AfterInner, Found };
  static constexpr std::string_view kKey = kCocoKeys[3];

  void give_up() { state_ = State::Seek; }

  // The position after the next whole key (the state then Colon), or the end of the data with
  // the length of a key's start cut off there kept.
  std::size_t seek(std::string_view data, std::size_t i) {
    if (matched_ > 0) {
      const std::string_view rest = kKey.substr(matched_);
      const std::size_t n = std::min(rest.size(), data.size() - i);
      if (data.substr(i, n) != rest.substr(0, n)) {
        matched_ = 0;  // the key's only other quote is its last byte, so no key starts inside
        return i;
      }
      matched_ += n;
      if (matched_ < kKey.size()) return i + n;
      matched_ = 0;
      state_ = State::Colon;
      return i + n;
    }
    if (const std::size_t at = data.find(kKey, i); at != std::string_view::npos) {
      state_ = State::Colon;
      return at + kKey.size();
    }
    const std::size_t tail_from = std::max(i, data.size() - std::min(data.size(), kKey.size() - 1));
    // A key's start holds no quote but its first byte.
    if (const std::size_t quote = data.rfind('"');
        quote != std::string_view::npos && quote >= tail_from && kKey.starts_with(data.substr(quote)))
      matched_ = data.size() - quote;
    return data.size();
  }

  State state_ = State::Seek;
  std::size_t matched_ = 0;
};

bool is_keypoint_name(std::string_view name) { return name.starts_with("person_keypoints_") && name.ends_with(".json"); }

bool is_coco_name(std::string_view name) {
  return name == "instances.json" || name == "annotations.json" || name == "_annotations.coco.json" ||
         name.ends_with(".coco.json") || (name.starts_with("instances_") && name.ends_with(".json")) ||
         is_keypoint_name(name);
}

bool is_panoptic_name(std::string_view name) { return name.starts_with("panoptic_"); }

// "a", "a and b", "a, b and c".
std::string listed(std::span<const std::string> items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

bool ends_with_json(std::string_view name) {
  constexpr std::string_view kJson = ".json";
  if (name.size() < kJson.size()) return false;
  const std::string_view tail = name.substr(name.size() - kJson.size());
  return std::equal(tail.begin(), tail.end(), kJson.begin(),
                    [](char c, char want) { return (c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) == want; });
}

void sort_unique(std::vector<std::string>& files) {
  std::stable_sort(files.begin(), files.end(), path_less);
  files.erase(std::unique(files.begin(), files.end()), files.end());
}

// Regular files by their own type with an accepted name, breadth first from the root over the
// root and four levels of walkable folders.
std::vector<std::string> find_accepted_files(const fs::path& root) {
  std::vector<std::string> found;
  std::vector<std::string> level{root.native()};
  for (int depth = 0; depth <= kDeepestLevel && !level.empty(); ++depth) {
    std::vector<std::string> next;
    for (const auto& folder : level) {
      std::vector<std::string> children;
      for_each_entry(folder, [&](std::string_view name, EntryKind kind) {
        if (kind == EntryKind::Directory && !is_hidden(name)) {
          if (depth < kDeepestLevel) children.emplace_back(name);
        } else if (kind == EntryKind::File && is_coco_name(name) && platform::utf8::is_valid(name)) {
          found.push_back(join(folder, name));
        }
      });
      std::sort(children.begin(), children.end());
      for (const auto& c : children) next.push_back(join(folder, c));
    }
    level = std::move(next);
  }
  // Keypoint files describe the images of the instance files beside them again.
  const auto keypoints = [](const std::string& file) { return is_keypoint_name(fs::path(file).filename().native()); };
  if (!std::all_of(found.begin(), found.end(), keypoints)) std::erase_if(found, keypoints);
  sort_unique(found);
  return found;
}

// Any other ".json" file, regular by its own type and not hidden, of the root or of its
// annotations/ folder.
std::vector<std::string> find_other_json_files(const fs::path& root) {
  std::vector<std::string> found;
  bool annotations_folder = false;
  auto take = [&](const std::string& folder) {
    for_each_entry(folder, [&](std::string_view name, EntryKind kind) {
      if (folder == root.native() && kind == EntryKind::Directory && name == kAnnotationsFolder)
        annotations_folder = true;
      if (kind == EntryKind::File && !is_hidden(name) && ends_with_json(name) && platform::utf8::is_valid(name))
        found.push_back(join(folder, name));
    });
  };
  take(root.native());
  if (annotations_folder) take(join(root.native(), kAnnotationsFolder));
  sort_unique(found);
  return found;
}

struct KeyScan {
  unsigned keys = 0;  // bits in kCocoKeys order, and kPolygonValue
  bool cut = false;   // stopped at the limit with more of the file unread
};

// The key texts found in a file, by a scan of at most kKeyScanLimit bytes.
KeyScan scan_coco_keys(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  unsigned found = 0;
  std::string buffer;
  buffer.reserve(kCocoChunk + kKeyOverlap);
  std::string chunk(kCocoChunk, '\0');
  std::size_t total = 0;
  PolygonFinder polygons;
  while (found != kAllFound && total < kKeyScanLimit) {
    const std::size_t want = std::min(kCocoChunk, kKeyScanLimit - total);
    ssize_t n = ::read(fd, chunk.data(), want);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    const std::size_t keep = std::min(kKeyOverlap, buffer.size());
    buffer.erase(0, buffer.size() - keep);
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
    for (std::size_t k = 0; k < kCocoKeys.size(); ++k)
      if (!(found & (1u << k)) && buffer.find(kCocoKeys[k]) != std::string::npos) found |= 1u << k;
    if (!polygons.found()) {
      polygons.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      if (polygons.found()) found |= kPolygonValue;
    }
  }
  bool cut = false;
  if (found != kAllFound && total == kKeyScanLimit) {
    char next = 0;
    cut = ::read(fd, &next, 1) == 1;
  }
  ::close(fd);
  return {found, cut};
}

// The candidate of one reading; a polygon reading is followed by the box reading of the same
// files. Files whose segmentations hold no polygon are offered as boxes alone, unless part of a
// file was not read: polygons may lie there, and the polygon reading keeps boxes as boxes.
void add_readings(std::vector<DetectionCandidate>& out, DetectionCandidate c, const KeyScan& scan) {
  const bool polygon = (scan.keys & kPolygonValue) != 0;
  if (!polygon && !scan.cut) {
    c.format = DetectedFormat::CocoDetection;
    if ((scan.keys & kSegmentationKey) != 0) c.reason += kBoxesOnly;
    out.push_back(std::move(c));
    return;
  }
  if (!polygon) c.reason += kNotReadWhole;
  c.format = DetectedFormat::CocoPolygon;
  DetectionCandidate boxes = c;
  boxes.format = DetectedFormat::CocoDetection;
  boxes.confidence = c.confidence - kBoxReadingStep;
  boxes.reason += kAsBoxes;
  out.push_back(std::move(c));
  out.push_back(std::move(boxes));
}

int count_of_three(unsigned keys) { return ((keys & 1u) != 0) + ((keys & 2u) != 0) + ((keys & 4u) != 0); }

std::string_view kind_of(unsigned keys) { return (keys & kPolygonValue) != 0 ? "polygon" : "bounding box"; }

}  // namespace

std::vector<DetectionCandidate> coco_candidates(const fs::path& root, const DetectionCandidate& common,
                                                std::vector<std::string>& refusals) {
  std::vector<DetectionCandidate> out;
  const auto files = find_accepted_files(root);
  if (files.empty()) {
    // Files under other names count only when they are plainly COCO: one candidate each.
    std::vector<std::string> panoptic;
    for (const auto& file : find_other_json_files(root)) {
      const KeyScan scan = scan_coco_keys(file);
      if ((scan.keys & kThreeKeys) != kThreeKeys) continue;
      if (is_panoptic_name(fs::path(file).filename().native())) {
        panoptic.push_back(relative_string(root, file));
        continue;
      }
      DetectionCandidate c = common;
      c.reason = fmt::format("found 3/3 COCO keys ({})", kind_of(scan.keys));
      c.annotations_path = relative_string(root, file);
      c.confidence = 0.9f;
      add_readings(out, std::move(c), scan);
    }
    if (!panoptic.empty())
      refusals.push_back(fmt::format(fmt::runtime(panoptic.size() == 1 ? kPanopticOne : kPanopticMany),
                                     listed(panoptic)));
    return out;
  }
  KeyScan all;
  for (const auto& file : files) {
    const KeyScan scan = scan_coco_keys(file);
    all.keys |= scan.keys;
    all.cut = all.cut || scan.cut;
    if (all.keys == kAllFound) break;
  }
  const unsigned keys = all.keys;
  const int k = count_of_three(keys);
  DetectionCandidate c = common;
  if (files.size() >= 2) {
    c.reason = fmt::format("found {} COCO split annotation files ({})", files.size(), kind_of(keys));
    c.annotations_path = ".";
    c.confidence = k == 3 ? 0.95f : 0.3f;
  } else {
    c.reason = fmt::format("found {}/3 COCO keys ({})", k, kind_of(keys));
    c.annotations_path = relative_string(root, files.front());
    c.confidence = k == 3 ? 0.9f : 0.3f;
  }
  add_readings(out, std::move(c), all);
  return out;
}

}  // namespace kestrova::project_store::discovery::detail
