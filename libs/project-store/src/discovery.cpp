#include "kestrova/project_store/discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>
#include <string>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "discovery_internal.hpp"
#include "kestrova/domain/layout.hpp"
#include "kestrova/formats/catalogue.hpp"
#include "kestrova/formats/yolo/data_yaml.hpp"
#include "kestrova/formats/yolo/detection.hpp"
#include "kestrova/formats/yolo/file_bytes.hpp"
#include "kestrova/formats/yolo/line_rules.hpp"
#include "kestrova/formats/yolo/obb.hpp"
#include "kestrova/formats/yolo/pose.hpp"
#include "kestrova/formats/yolo/segmentation.hpp"
#include "kestrova/platform/json_writer.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::project_store::discovery {
namespace fs = std::filesystem;
using domain::image::DatasetSplit;

namespace {

constexpr std::size_t kRowsSampled = 32;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kLongestRow = 1024 * 1024;
constexpr unsigned kImageDirDepth = 4;

// The description file's hints; a key absent or null stays empty.
struct YamlHints {
  std::optional<std::string> path;
  std::vector<std::string> train, val, test;
  std::string task;
  std::optional<std::array<std::uint32_t, 2>> kpt_shape;
};

// The description file, never waiting on a pipe and refused above the size a real one reaches.
std::optional<std::string> read_small_file(const std::string& path) {
  auto bytes = formats::yolo::file_bytes::read_all(path, formats::yolo::data_yaml::kMaxDescriptionBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool read_scalar(const YAML::Node& node, std::string& out) {
  if (!node.IsScalar()) return false;
  out = node.Scalar();
  return true;
}

bool read_path_field(const YAML::Node& node, std::vector<std::string>& out) {
  std::string one;
  if (read_scalar(node, one)) {
    out.push_back(std::move(one));
    return true;
  }
  if (!node.IsSequence()) return false;
  for (const auto& item : node) {
    if (!read_scalar(item, one)) return false;
    out.push_back(std::move(one));
  }
  return true;
}

bool read_u32(const YAML::Node& node, std::uint32_t& out) {
  std::string text;
  if (!read_scalar(node, text)) return false;
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && end == t.data() + t.size() && !t.empty();
}

// All hints, or none when the file cannot be read as one YAML mapping whose known keys have
// readable values, each at most once (the YAML reader itself keeps repeated keys).
YamlHints read_hints(const std::string& file) {
  auto text = read_small_file(file);
  if (!text || !platform::utf8::is_valid(*text)) return {};
  YamlHints hints;
  try {
    const std::vector<YAML::Node> docs = YAML::LoadAll(*text);
    if (docs.size() != 1 || !docs.front().IsMap()) return {};
    std::map<std::string, int> seen;
    for (const auto& kv : docs.front()) {
      std::string key;
      if (!read_scalar(kv.first, key)) continue;
      static constexpr std::string_view kKnown[] = {"path", "train", "val", "test", "task", "kpt_shape"};
      if (std::find(std::begin(kKnown), std::end(kKnown), key) == std::end(kKnown)) continue;
      if (++seen[key] > 1) return {};
      const YAML::Node& v = kv.second;
      if (!v.IsDefined() || v.IsNull()) continue;
      bool ok = true;
      if (key == "path") {
        std::string p;
        ok = read_scalar(v, p);
        if (ok) hints.path = std::move(p);
      } else if (key == "train") {
        ok = read_path_field(v, hints.train);
      } else if (key == "val") {
        ok = read_path_field(v, hints.val);
      } else if (key == "test") {
        ok = read_path_field(v, hints.test);
      } else if (key == "task") {
        ok = read_scalar(v, hints.task);
      } else {
        std::array<std::uint32_t, 2> shape{};
        ok = v.IsSequence() && v.size() == 2 && read_u32(v[0], shape[0]) && read_u32(v[1], shape[1]);
        if (ok) hints.kpt_shape = shape;
      }
      if (!ok) return {};
    }
  } catch (const YAML::Exception&) {
    return {};
  }
  return hints;
}

bool has_extension_ci(const fs::path& file, std::string_view a, std::string_view b) {
  std::string ext = file.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return ext == a || ext == b;
}

bool ends_with_ci(std::string_view text, std::string_view lower_suffix) {
  if (text.size() < lower_suffix.size()) return false;
  auto tail = text.substr(text.size() - lower_suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_suffix[i]) return false;
  }
  return true;
}

// The canonical folder that a split entry resolves to, spelled under the root as passed, so that
// image paths (which begin with the root as passed) can be compared with it.
std::optional<fs::path> split_folder(const fs::path& root, const fs::path& base, const fs::path& description_dir,
                                     std::string_view entry) {
  auto outcome = domain::layout::resolve_split_dir(root, base, description_dir, entry);
  if (outcome.kind != domain::layout::SplitDirOutcome::Kind::Inside) return std::nullopt;
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return outcome.path;
  fs::path rest = outcome.path.lexically_relative(canonical_root);
  if (rest.empty() || rest == ".") return root;
  return root / rest;
}

bool starts_with_path(const fs::path& path, const fs::path& prefix) {
  return domain::layout::starts_with_components(path.native(), prefix.native());
}

std::size_t depth_of(const fs::path& p) { return domain::layout::path_components(p.native()).size(); }

// The rest of `path` below `folder`, when it lies below it (both spelled from the same root).
std::optional<std::string_view> text_under(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder)) return std::nullopt;
  std::string_view rest = path.substr(folder.size());
  if (!folder.empty() && folder.back() == '/') return rest.empty() ? std::nullopt : std::optional(rest);
  if (rest.size() < 2 || rest.front() != '/') return std::nullopt;
  return rest.substr(1);
}

// Which label files exist as regular files: each folder of label files is listed once, so that a
// large dataset costs a listing per folder instead of a look per image.
class LabelFiles {
 public:
  explicit LabelFiles(fs::path labels_dir) : labels_dir_(std::move(labels_dir)) {}

  // `rel`: an image's path below the images folder.
  bool has_label(const std::string& rel) {
    const std::string first = first_place(rel);
    const auto slash = first.rfind('/');
    const std::string_view folder = slash == std::string::npos ? std::string_view(".")
                                                               : std::string_view(first).substr(0, slash == 0 ? 1 : slash);
    const std::string_view name =
        slash == std::string::npos ? std::string_view(first) : std::string_view(first).substr(slash + 1);
    // Images come in path order, so the folder is nearly always the previous one.
    if (last_ == nullptr || last_folder_ != folder) {
      last_folder_.assign(folder);
      auto [it, fresh] = folders_.try_emplace(last_folder_);
      if (fresh) {
        detail::for_each_entry(last_folder_, [&](std::string_view entry, detail::EntryKind kind) {
          if (kind == detail::EntryKind::File || kind == detail::EntryKind::Link)
            it->second.emplace(std::string(entry), kind == detail::EntryKind::File);
        });
      }
      last_ = &it->second;
    }
    if (auto found = last_->find(name); found != last_->end()) {
      if (found->second || detail::is_regular_followed(first)) return true;
    }
    // Not in its usual place: the label may sit in a "labels" tree beside an images folder.
    const fs::path other = domain::layout::label_path_for(labels_dir_, rel);
    return other.native() != first && detail::is_regular_followed(other.native());
  }

 private:
  // The labels folder joined with `rel`, its extension replaced by "txt".
  std::string first_place(const std::string& rel) const {
    const std::string& base = labels_dir_.native();
    const std::size_t slash = rel.rfind('/');
    const std::string_view name = std::string_view(rel).substr(slash == std::string::npos ? 0 : slash + 1);
    const std::size_t dot = name.rfind('.');
    // A relative path ending in a plain name with an extension, as image names have.
    if (!base.empty() && !rel.empty() && rel.front() != '/' && dot != std::string_view::npos && dot != 0 &&
        name != "..") {
      std::string out;
      out.reserve(base.size() + 1 + rel.size() + 4);
      out.append(base);
      if (out.back() != '/') out.push_back('/');
      out.append(rel, 0, rel.size() - name.size() + dot);
      out.append(".txt");
      return out;
    }
    fs::path first = labels_dir_ / rel;
    first.replace_extension("txt");
    return first.native();
  }

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Names = std::unordered_map<std::string, bool, TextHash, std::equal_to<>>;

  fs::path labels_dir_;
  // Folder -> its file and link names (true: a regular file by its own type).
  std::unordered_map<std::string, Names> folders_;
  std::string last_folder_;
  Names* last_ = nullptr;
};

// Splits valid UTF-8 at runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < line.size()) {
    const std::size_t at = pos;
    const char32_t c = platform::utf8::decode_at(line, pos);
    if (platform::utf8::is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

bool parse_class_id(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return !t.empty() && ec == std::errc() && end == t.data() + t.size();
}

bool parse_f64(std::string_view t) {
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) return false;
  }
  if (t.empty()) return false;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return (ec == std::errc() || ec == std::errc::result_out_of_range) && end == t.data() + t.size();
}

// Length of the UTF-8 sequence an incomplete tail of `bytes` starts, so that it waits for the
// next chunk; 0 when the text ends on a whole character (or the tail cannot become one).
std::size_t incomplete_tail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return want > back ? back : 0;
  }
  return 0;
}

// The first non-blank line of a label file that is a regular file by its own type and whose
// whole content is UTF-8; read in chunks so that a large file never sits in memory.
std::optional<std::string> first_row_line(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Never waiting on a pipe swapped in since the look.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string pending;  // an unfinished character from the previous chunk
  std::string line;     // the line being read, until the first non-blank one is complete
  std::optional<std::string> row;
  bool failed = false;
  auto take_line = [&](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!platform::utf8::is_blank(l)) row = std::string(l);
  };
  std::string buf(kChunk, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    std::string chunk = pending + buf.substr(0, static_cast<std::size_t>(n));
    const std::size_t tail = incomplete_tail(chunk);
    pending = chunk.substr(chunk.size() - tail);
    chunk.erase(chunk.size() - tail);
    if (!platform::utf8::is_valid(chunk)) {
      failed = true;
      break;
    }
    if (row) continue;  // the rest is only checked for UTF-8
    std::string_view rest = chunk;
    while (!row && !rest.empty()) {
      const std::size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) {
        line.append(rest);
        break;
      }
      line.append(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
      take_line(line);
      line.clear();
    }
    if (!row && line.size() > kLongestRow) {
      failed = true;
      break;
    }
  }
  ::close(fd);
  if (failed || !pending.empty()) return std::nullopt;
  if (!row && line.size() <= kLongestRow) take_line(line);
  return row;
}

enum class CandidateFormat : std::uint8_t { YoloDetection, YoloObb, YoloPose, YoloSegmentation };  // tie order

std::string_view display_name(CandidateFormat f) {
  switch (f) {
    case CandidateFormat::YoloDetection: return "YOLO detection";
    case CandidateFormat::YoloSegmentation: return "YOLO polygon segmentation";
    case CandidateFormat::YoloObb: return "YOLO OBB";
    case CandidateFormat::YoloPose: return "YOLO pose";
  }
  return {};
}

DetectedFormat detected(CandidateFormat f) {
  switch (f) {
    case CandidateFormat::YoloDetection: return DetectedFormat::YoloDetection;
    case CandidateFormat::YoloSegmentation: return DetectedFormat::YoloSegmentation;
    case CandidateFormat::YoloObb: return DetectedFormat::YoloObb;
    case CandidateFormat::YoloPose: return DetectedFormat::YoloPose;
  }
  return DetectedFormat::YoloDetection;
}

using Votes = std::map<CandidateFormat, std::uint32_t>;

void vote_for_row(const std::vector<std::string_view>& tokens, const std::string& task,
                  std::optional<std::uint64_t> pose_len, Votes& votes) {
  const std::size_t n = tokens.size();
  if (pose_len && n == *pose_len) {
    votes[CandidateFormat::YoloPose] += 3;
  } else if (n == 5) {
    votes[CandidateFormat::YoloDetection] += 1;
  } else if (n == 9 && task.find("obb") != std::string::npos) {
    votes[CandidateFormat::YoloObb] += 3;
  } else if (n == 9 && (task.find("segment") != std::string::npos || task.find("semantic") != std::string::npos)) {
    votes[CandidateFormat::YoloSegmentation] += 3;
  } else if (n == 9) {
    votes[CandidateFormat::YoloObb] += 1;
    votes[CandidateFormat::YoloSegmentation] += 1;
  } else if (n % 2 == 1 && n >= 7) {
    votes[CandidateFormat::YoloSegmentation] += 1;
  }
}

struct RowsRead {
  std::size_t read = 0;
  std::string first_refusal;  // the line reader's message for the first row it refused
};

// How many of the rows the format's own line reader takes (class ids are not looked up here).
RowsRead rows_read_by(CandidateFormat format, const std::vector<std::string>& rows,
                      const std::optional<std::array<std::uint32_t, 2>>& kpt_shape) {
  namespace yolo = formats::yolo;
  RowsRead out;
  for (const std::string& row : rows) {
    const yolo::line_rules::Fields fields(row);
    yolo::line_rules::ClassSet classes;
    if (fields.size() > 0)
      if (auto id = yolo::line_rules::parse_class_id(fields[0])) classes.insert(*id);
    std::string refused;
    const auto note = [&](const auto& parsed) {
      if (!parsed) refused = parsed.error();
    };
    switch (format) {
      case CandidateFormat::YoloDetection: note(yolo::detection::parse_detection_line(row, classes)); break;
      case CandidateFormat::YoloSegmentation: note(yolo::segmentation::parse_segmentation_line(row, classes)); break;
      case CandidateFormat::YoloObb: note(yolo::obb::parse_obb_line(row, classes)); break;
      case CandidateFormat::YoloPose:
        // The image size only shapes the object box, which never refuses a row.
        if (kpt_shape) note(yolo::pose::parse_pose_line(row, classes, (*kpt_shape)[0], 1.0, 1.0));
        else refused = "no kpt_shape";
        break;
    }
    if (refused.empty()) ++out.read;
    else if (out.first_refusal.empty()) out.first_refusal = std::move(refused);
  }
  return out;
}

// Why a YOLO layout the scan recognised is left out, in the words the open answers with.
constexpr std::string_view kManifest =
    "YOLO layout not offered: {} lists the {} images in the text file {}, and the import reads only image "
    "folders; write the folder there instead";
constexpr std::string_view kAddress =
    "YOLO layout not offered: {} names the {} images by the web address {}, and the import reads only image "
    "folders in the dataset; write the folder there instead";
constexpr std::string_view kNoVisibility =
    "YOLO layout not offered: the keypoints are written as x, y without visibility (kpt_shape [{0}, 2]); YOLO pose "
    "reads x, y and visibility for each keypoint (kpt_shape [{0}, 3])";
constexpr std::string_view kWidths =
    "YOLO layout not offered: the label rows hold {} values, a width that no YOLO format reads: boxes take 5, "
    "oriented boxes 9, polygons an odd number from 7{}";
constexpr std::string_view kRefused =
    "YOLO layout not offered: no YOLO format reads the sampled label rows; the first is refused with: {}";

constexpr std::string_view kUnreadableDescription = "YOLO layout not offered: {} cannot be read: {}";
constexpr std::string_view kOtherKeypointWidth =
    "YOLO layout not offered: {} describes pose rows of {} values (kpt_shape [{}, {}]), but the label rows hold {}: {} "
    "keypoints of {}";

// Rows that are all pose rows of the description's keypoint count but of another number of values
// a keypoint, none of its own width: the refusal that says so.
std::optional<std::string> keypoint_width_refusal(std::span<const std::string> rows,
                                                  const std::optional<std::array<std::uint32_t, 2>>& kpt_shape,
                                                  std::string_view description) {
  if (!kpt_shape || rows.empty() || (*kpt_shape)[0] == 0) return std::nullopt;
  const std::uint64_t count = (*kpt_shape)[0];
  const std::uint64_t pose = 5 + count * (*kpt_shape)[1];
  std::optional<std::uint64_t> width, per_point;
  for (const std::string& row : rows) {
    const std::uint64_t n = formats::yolo::line_rules::Fields(row).size();
    if (n <= 5 || n == pose || (n - 5) % count != 0) return std::nullopt;
    const std::uint64_t values = (n - 5) / count;
    if ((values != 2 && values != 3) || (per_point && *per_point != values)) return std::nullopt;
    width = n, per_point = values;
  }
  return fmt::format(fmt::runtime(kOtherKeypointWidth), description, pose, (*kpt_shape)[0], (*kpt_shape)[1], *width,
                     count, *per_point == 2 ? "x, y" : "x, y and visibility");
}

bool readable_width(std::size_t n, std::optional<std::uint64_t> pose) {
  return n == 5 || (n % 2 == 1 && n >= 7) || (pose && n == *pose);
}

// "10", "6 and 10", "4, 6 and 10".
std::string listed(const std::set<std::size_t>& widths) {
  std::string out;
  std::size_t i = 0;
  for (const std::size_t w : widths) {
    if (i > 0) out += i + 1 == widths.size() ? " and " : ", ";
    out += fmt::format("{}", w);
    ++i;
  }
  return out;
}

// The description names the `key` split by a web address or by a list of image files (`entry`).
std::string split_entry_refusal(std::string_view description, std::string_view key, std::string_view entry,
                                bool address) {
  return fmt::format(fmt::runtime(address ? kAddress : kManifest), description, key, entry);
}

// No YOLO reading takes any of the sampled rows: keypoints without visibility, widths that no
// format reads, else the most voted reading's refusal of the first row.
std::string label_rows_refusal(std::span<const std::string> rows,
                               const std::optional<std::array<std::uint32_t, 2>>& kpt_shape,
                               std::string_view first_refusal) {
  std::optional<std::uint64_t> pose;
  if (kpt_shape) pose = 5 + std::uint64_t{(*kpt_shape)[0]} * std::uint64_t{(*kpt_shape)[1]};
  std::set<std::size_t> widths;
  bool unreadable = true;
  for (const std::string& row : rows) {
    const std::size_t n = formats::yolo::line_rules::Fields(row).size();
    if (kpt_shape && (*kpt_shape)[1] == 2 && n == *pose) return fmt::format(fmt::runtime(kNoVisibility), (*kpt_shape)[0]);
    widths.insert(n);
    unreadable = unreadable && !readable_width(n, pose);
  }
  if (unreadable && !widths.empty()) {
    const std::string with_pose =
        pose ? fmt::format(", pose {} as kpt_shape [{}, {}] gives", *pose, (*kpt_shape)[0], (*kpt_shape)[1])
             : std::string(", pose 5 and the values of its keypoints");
    return fmt::format(fmt::runtime(kWidths), listed(widths), with_pose);
  }
  return fmt::format(fmt::runtime(kRefused), first_refusal);
}

float confidence_for(float base, std::uint32_t votes, std::uint32_t max) {
  float t = static_cast<float>(votes) * 0.25f;
  t = t / static_cast<float>(max);
  t = t + 0.75f;
  return base * t;
}

// Display order of the split list: Test, Train, Unassigned, Validation.
constexpr std::array<DatasetSplit, 4> kSplitOrder = {DatasetSplit::Test, DatasetSplit::Train, DatasetSplit::Unassigned,
                                                     DatasetSplit::Validation};

}  // namespace

// The detected formats are the catalogue's rows, in its order.
std::string_view to_text(DetectedFormat format) {
  const auto rows = formats::catalogue::formats();
  const auto index = static_cast<std::size_t>(format);
  return index < rows.size() ? rows[index].detected : std::string_view{};
}

std::vector<DetectionCandidate> scan_directory(const fs::path& root) { return detect_layouts(root).candidates; }

Detection detect_layouts(const fs::path& root) {
  const detail::ListingCache listings;
  // 1. The description file and its hints.
  std::optional<fs::path> description = find_named_file(root, kYamlNames);
  if (!description) description = find_named_file(root, kClassListNames);
  if (!description) description = find_own_description(root);
  YamlHints hints;
  if (description && has_extension_ci(*description, "yaml", "yml")) hints = read_hints(description->native());
  // The import reads the description with its own reader and refuses what that reader refuses.
  std::optional<std::string> refused_description;
  if (description)
    if (auto raw = formats::yolo::data_yaml::read_raw(*description); !raw)
      refused_description = fmt::format(fmt::runtime(kUnreadableDescription), relative_string(root, *description),
                                        raw.error().detail());
  const fs::path description_dir =
      description && description->has_parent_path() ? description->parent_path() : root;
  fs::path base = description_dir;
  if (hints.path) base = hints.path->starts_with("/") ? fs::path(*hints.path) : description_dir / *hints.path;

  // 2. Split folders named by the description.
  std::vector<std::pair<fs::path, DatasetSplit>> split_folders;
  const std::tuple<const std::vector<std::string>*, DatasetSplit, std::string_view> keyed[] = {
      {&hints.train, DatasetSplit::Train, "train"},
      {&hints.val, DatasetSplit::Validation, "val"},
      {&hints.test, DatasetSplit::Test, "test"}};
  // The import refuses a description that names a split by a web address or a list of files.
  std::optional<std::string> refused_entry;
  for (const auto& [entries, split, key] : keyed) {
    for (const auto& entry : *entries) {
      const bool address = entry.find("://") != std::string::npos;
      if (address || ends_with_ci(entry, ".txt")) {
        if (!refused_entry)
          refused_entry = split_entry_refusal(relative_string(root, *description), key, entry, address);
        continue;
      }
      if (auto folder = split_folder(root, base, description_dir, entry)) split_folders.emplace_back(*folder, split);
    }
  }

  // 3. The images folder and the labels folder.
  std::vector<fs::path> image_dirs;
  find_image_dirs(root, kImageDirDepth, image_dirs);
  fs::path images_dir;
  std::optional<fs::path> labels_dir;
  auto is_dir = [](const fs::path& p) { return detail::is_dir_followed(p.native()); };
  auto from_common = [&](const fs::path& common, std::span<const fs::path> dirs) {
    images_dir = common;
    const bool beside = std::any_of(dirs.begin(), dirs.end(), [&](const fs::path& d) {
      return is_dir(d.parent_path() / "labels");
    });
    if (beside || is_dir(common / "labels")) labels_dir = common;
  };
  if (image_dirs.size() == 1) {
    const fs::path& f = image_dirs.front();
    const fs::path p = f.parent_path();
    const fs::path g = p.parent_path();
    if (is_dir(p) && p.has_filename() && domain::layout::is_split_dir_name(p.filename().native()) &&
        !g.empty() && starts_with_path(g, root)) {
      from_common(g, image_dirs);
    } else {
      images_dir = f;
      if (is_dir(root / "labels")) labels_dir = root / "labels";
      else if (is_dir(p / "labels")) labels_dir = p / "labels";
    }
  } else if (image_dirs.size() > 1) {
    auto common = common_ancestor(image_dirs);
    if (!common) return {};
    from_common(*common, image_dirs);
  } else {
    std::optional<fs::path> chosen;
    if (!split_folders.empty()) {
      std::vector<fs::path> folders;
      for (const auto& [f, s] : split_folders) folders.push_back(f);
      auto common = common_ancestor(folders);
      if (common && starts_with_path(*common, root) && contains_image(*common)) chosen = *common;
    }
    if (!chosen && contains_image(root)) chosen = root;
    if (!chosen) return {};
    images_dir = *chosen;
    labels_dir = is_dir(root / "labels") ? root / "labels" : images_dir;
  }

  // 4. Images, splits and labels.
  std::vector<std::string> images;
  collect_files(images_dir, images);
  if (images.empty()) return {};
  std::array<CandidateSplit, 4> counts{};
  std::uint64_t label_total = 0;
  std::vector<std::string> relatives;
  relatives.reserve(images.size());
  struct SplitFolder {
    std::string text;
    std::size_t depth;
    DatasetSplit split;
  };
  std::vector<SplitFolder> folders;
  for (const auto& [folder, s] : split_folders) folders.push_back({folder.native(), depth_of(folder), s});
  std::optional<LabelFiles> label_files;
  if (labels_dir) label_files.emplace(*labels_dir);
  for (const std::string& text : images) {
    const auto under = text_under(text, images_dir.native());
    std::string rel = under ? std::string(*under) : text;
    // The deepest folder holding the image gives its split; two of equal depth that disagree (the
    // same folder named for train and val) leave it to the names, as the import does.
    std::optional<DatasetSplit> split;
    std::size_t best_depth = 0;
    bool agree = true;
    for (const auto& f : folders) {
      if (!text_under(text, f.text) && text != f.text) continue;
      if (!split || f.depth > best_depth) split = f.split, best_depth = f.depth, agree = true;
      else if (f.depth == best_depth && f.split != *split) agree = false;
    }
    if (!split || !agree) split = domain::layout::split_from_path_text(rel);
    auto& c = counts[static_cast<std::size_t>(*split)];
    c.split = *split;
    ++c.image_count;
    if (label_files && label_files->has_label(rel)) {
      ++c.label_count;
      ++label_total;
    }
    relatives.push_back(std::move(rel));
  }
  std::vector<CandidateSplit> splits;
  std::string summary;
  for (DatasetSplit s : kSplitOrder) {
    const auto& c = counts[static_cast<std::size_t>(s)];
    if (c.image_count == 0) continue;
    splits.push_back(c);
    if (!summary.empty()) summary += ", ";
    summary += fmt::format("{}: {} images/{} labels", domain::image::display_name(s), c.image_count, c.label_count);
  }

  // 5 and 6. Votes of the sampled label rows.
  Votes votes;
  std::vector<std::string> sampled;  // the rows read
  float base_confidence = 0.2f;
  bool keep_labels = true;
  if (!labels_dir || (*labels_dir == images_dir && label_total == 0)) {
    votes[CandidateFormat::YoloDetection] = 1;
    keep_labels = false;
  } else {
    std::string task = hints.task;
    std::transform(task.begin(), task.end(), task.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    std::optional<std::uint64_t> pose_len;
    if (hints.kpt_shape) pose_len = 5 + std::uint64_t{(*hints.kpt_shape)[0]} * std::uint64_t{(*hints.kpt_shape)[1]};
    const std::size_t stride = std::max<std::size_t>(1, relatives.size() / kRowsSampled);
    for (std::size_t i = 0; i < relatives.size() && sampled.size() < kRowsSampled; i += stride) {
      auto line = first_row_line(domain::layout::label_path_for(*labels_dir, relatives[i]).native());
      if (!line) continue;
      const auto tokens = split_white_space(*line);
      if (tokens.empty() || !parse_class_id(tokens.front()) ||
          !std::all_of(tokens.begin() + 1, tokens.end(), parse_f64))
        continue;
      vote_for_row(tokens, task, pose_len, votes);
      sampled.push_back(std::move(*line));
    }
    if (votes.empty()) votes[CandidateFormat::YoloDetection] = 1;
    base_confidence = description ? 0.9f : 0.65f;
  }

  // 7. The YOLO candidates.
  std::vector<std::pair<CandidateFormat, std::uint32_t>> ranked(votes.begin(), votes.end());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  const std::uint32_t max_votes = ranked.front().second;
  const std::string images_text = relative_string(root, images_dir);
  Detection detection;
  std::vector<DetectionCandidate>& out = detection.candidates;
  std::string top_refusal;  // of the most voted reading
  if (!refused_entry) refused_entry = std::move(refused_description);
  if (!refused_entry && description)
    refused_entry = keypoint_width_refusal(sampled, hints.kpt_shape, relative_string(root, *description));
  if (refused_entry) ranked.clear();
  for (const auto& [format, count] : ranked) {
    // A reading none of whose sampled rows its own line reader takes is no reading at all.
    const auto [read, first_refusal] = rows_read_by(format, sampled, hints.kpt_shape);
    if (top_refusal.empty()) top_refusal = first_refusal;
    if (read == 0 && !sampled.empty()) continue;
    const bool partly = read < sampled.size();
    DetectionCandidate c;
    c.format = detected(format);
    c.confidence = confidence_for(base_confidence, count, max_votes);
    // Below every reading that takes all its rows, which keeps at least 0.75 of the base.
    if (partly) c.confidence = c.confidence * (static_cast<float>(read) / static_cast<float>(sampled.size())) * 0.75f;
    c.images_dir = images_text;
    if (keep_labels) c.labels_dir = relative_string(root, *labels_dir);
    if (description) c.yaml_path = relative_string(root, *description);
    c.reason = partly ? fmt::format("sampled nested label rows consistent with {}, which reads {} of the {} sampled "
                                    "rows; {}",
                                    display_name(format), read, sampled.size(), summary)
                      : fmt::format("sampled nested label rows consistent with {}; {}", display_name(format), summary);
    c.image_count = images.size();
    c.label_count = label_total;
    c.splits = splits;
    out.push_back(std::move(c));
  }
  if (refused_entry) detection.refusals.push_back(std::move(*refused_entry));
  else if (out.empty() && !sampled.empty())
    detection.refusals.push_back(label_rows_refusal(sampled, hints.kpt_shape, top_refusal));

  // 8. COCO annotation files.
  DetectionCandidate coco;
  coco.images_dir = images_text;
  coco.image_count = images.size();
  coco.splits = splits;
  for (auto& c : detail::coco_candidates(root, coco, detection.refusals)) out.push_back(std::move(c));
  if (!detection.refusals.empty()) {
    LayoutFound& found = detection.found.emplace();
    found.images_dir = images_text;
    if (keep_labels) found.labels_dir = relative_string(root, *labels_dir);
    if (description) found.yaml_path = relative_string(root, *description);
  }

  // 9. Most confident first; equal confidences keep their order.
  std::stable_sort(out.begin(), out.end(), [](const DetectionCandidate& a, const DetectionCandidate& b) {
    return a.confidence > b.confidence;
  });
  return detection;
}

platform::json::Value to_json(const DetectionCandidate& c) {
  platform::json::Value v;
  platform::json::Writer w(v);
  w.begin_object();
  w.key("format");
  w.string(to_text(c.format));
  w.key("confidence");
  w.float32(c.confidence);
  w.key("imagesDir");
  w.string(c.images_dir);
  auto optional = [&](std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    w.key(key);
    w.string(*value);
  };
  optional("labelsDir", c.labels_dir);
  optional("yamlPath", c.yaml_path);
  optional("annotationsPath", c.annotations_path);
  w.key("reason");
  w.string(c.reason);
  w.key("imageCount");
  w.unsigned_integer(c.image_count);
  w.key("labelCount");
  w.unsigned_integer(c.label_count);
  if (!c.splits.empty()) {
    w.key("splits");
    w.begin_array();
    for (const auto& s : c.splits) {
      w.begin_object();
      w.key("split");
      w.string(domain::image::to_text(s.split));
      w.key("imageCount");
      w.unsigned_integer(s.image_count);
      w.key("labelCount");
      w.unsigned_integer(s.label_count);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  return v;
}

platform::json::Value to_json(const LayoutFound& found) {
  platform::json::Value v;
  platform::json::Writer w(v);
  w.begin_object();
  w.key("imagesDir");
  w.string(found.images_dir);
  for (const auto& [key, value] : {std::pair{"labelsDir", &found.labels_dir}, {"yamlPath", &found.yaml_path}}) {
    if (!*value) continue;
    w.key(key);
    w.string(**value);
  }
  w.end_object();
  return v;
}

platform::json::Value to_json(const std::vector<DetectionCandidate>& candidates) {
  auto out = platform::json::Value::array();
  for (const auto& c : candidates) out.push_back(to_json(c));
  return out;
}

}  // namespace kestrova::project_store::discovery
