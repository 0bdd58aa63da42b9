/*
 * Checks, clips, remembers and computes the normalised box (centre x, centre y, width, height)
 * that accompanies a set of pose keypoints. load_box accepts a box read from a label or clips it
 * to the image, and remember_box stores a box beside the annotation's geometry. imported_box gives
 * that box back only while the geometry is unchanged. resolve_box takes a candidate from its
 * caller or builds a box round the labelled keypoints, then tests it both as held and as printed.
 * No state is kept between calls.
 */
#include "kestrova/formats/yolo/pose_box.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "kestrova/formats/yolo/export.hpp"
#include "kestrova/platform/json.hpp"

namespace kestrova::formats::yolo::pose_box {
namespace {

namespace json = platform::json;
using domain::geometry::Keypoints;
using domain::geometry::KeypointVisibility;

constexpr double kEdgeTolerance = 0.000001;
constexpr double kMillion = 1'000'000.0;

// An integer in 0..1,000,000 from a float: NaN and values below give 0, values
// above 1,000,000.
std::int64_t clamp_millionths(double v) {
  if (!(v > 0.0))
    return 0;
  // Bounded before the cast, because converting a double outside the integer type's range is
  // undefined behaviour.
  if (v > kMillion)
    return 1'000'000;
  return static_cast<std::int64_t>(v);
}

// Prints a value with the export's own formatter and parses the text back, which gives the number
// a reader of the label would see. If parsing fails the result stays 0.
double six_decimal_reading(double v) {
  std::string text;
  export_::append_six_decimals(text, v);
  double back = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), back);
  return back;
}

std::optional<NormalizedBox> read_normalized(const json::Value &v) {
  if (!v.is_array() || v.size() != 4)
    return std::nullopt;
  NormalizedBox box{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!v[i].is_number())
      return std::nullopt;
    box[i] = v[i].get<double>();
  }
  return box;
}

// Accepts two stored shapes: an object with the keys "normalized" and "geometry", which is what
// remember_box writes, or a two-element array holding the same parts in that order. Anything
// malformed gives nullopt rather than an error.
std::optional<ImportedBox> read_imported(const json::Value &v) {
  const json::Value *normalized = nullptr;
  const json::Value *geometry = nullptr;
  if (v.is_object()) {
    auto n = v.find("normalized");
    auto g = v.find("geometry");
    if (n == v.end() || g == v.end())
      return std::nullopt;
    normalized = &*n;
    geometry = &*g;
  } else if (v.is_array() && v.size() == 2) {
    normalized = &v[0];
    geometry = &v[1];
  } else {
    return std::nullopt;
  }
  auto box = read_normalized(*normalized);
  if (!box)
    return std::nullopt;
  auto g = json::from_value<domain::Geometry>(*geometry);
  if (!g)
    return std::nullopt;
  return ImportedBox{*box, std::move(*g)};
}

} // namespace

// The finiteness tests matter for infinity, which would pass the comparison with zero.
bool usable(const PoseBoxSettings &s) {
  return std::isfinite(s.min_width_px) && std::isfinite(s.min_height_px) &&
         s.min_width_px > 0.0 && s.min_height_px > 0.0;
}

// The result is the fault, so nullopt means the box is good and a caller's `if
// (validate_box(...))` is the failure branch.
std::optional<std::string> validate_box(const NormalizedBox &b) {
  const auto [cx, cy, w, h] = b;
  if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(w) ||
      !std::isfinite(h) || w <= 0.0 || h <= 0.0)
    return std::string(kBoxNotFinite);
  // Edges get the tolerance but the sizes do not. Centre 0.25 with width 0.500001 has its left
  // edge at -0.0000005 and passes, while a width of 1.0000001 fails wherever it lies.
  if (w > 1.0 || h > 1.0 || cx - w * 0.5 < -kEdgeTolerance ||
      cy + h * 0.5 > 1.0 + kEdgeTolerance ||
      cx + w * 0.5 > 1.0 + kEdgeTolerance || cy - h * 0.5 < -kEdgeTolerance)
    return std::string(kBoxOutside);
  return std::nullopt;
}

// A box that fails validation gets one chance to be clipped. In an image 100 pixels wide the
// tolerance is 0.5 / 100 = 0.005, so centre 0.098 with width 0.2 spans -0.002..0.198 and becomes
// centre 0.099 with width 0.198. If clipping is refused, the first fault is the one reported.
PoseBoxLoad load_box(const NormalizedBox &box, double image_width,
                     double image_height) {
  auto first = validate_box(box);
  if (!first)
    return PoseBoxLoad::valid(box);
  const auto [cx, cy, w, h] = box;
  const bool snappable = image_width > 0.0 && image_height > 0.0 &&
                         std::isfinite(cx) && std::isfinite(cy) &&
                         std::isfinite(w) && std::isfinite(h) && w > 0.0 &&
                         h > 0.0;
  if (!snappable)
    return PoseBoxLoad::invalid(std::move(*first));

  // One axis clipped to 0..1 when each edge lies at most half a pixel outside.
  auto clip = [](double centre, double size,
                 double tolerance) -> std::optional<std::pair<double, double>> {
    const double half = size * 0.5;
    const double left = centre - half, right = centre + half;
    if (left < -tolerance || right > 1.0 + tolerance)
      return std::nullopt;
    const double l = std::max(left, 0.0), r = std::min(right, 1.0);
    // A box can lie wholly beyond the edge and still be within the tolerance: -0.003..-0.001 clips
    // to 0..-0.001, which has no extent left.
    if (!(r > l))
      return std::nullopt;
    return std::pair{(l + r) * 0.5, r - l};
  };
  auto x = clip(cx, w, 0.5 / image_width);
  auto y = clip(cy, h, 0.5 / image_height);
  if (!x || !y)
    return PoseBoxLoad::invalid(std::move(*first));
  const NormalizedBox snapped{x->first, y->first, x->second, y->second};
  if (auto second = validate_box(snapped))
    return PoseBoxLoad::invalid(std::move(*second));
  return PoseBoxLoad::snapped(snapped);
}

// Stores the geometry as it is now next to the box, so imported_box can later tell whether the
// annotation was edited. Call it once the geometry is final, or the comparison will fail. A
// non-finite box leaves the attributes untouched.
void remember_box(domain::Annotation &annotation, const NormalizedBox &box) {
  for (double v : box)
    if (!std::isfinite(v))
      return; // JSON cannot hold it
  json::Value value = json::Value::object();
  value["geometry"] =
      domain::annotation::sorted_keys(json::to_value(annotation.geometry));
  value["normalized"] = json::Value::array({box[0], box[1], box[2], box[3]});
  annotation.attributes.insert_or_assign(
      std::string(domain::annotation::kYoloPoseBoxAttribute), std::move(value));
}

// A remembered box counts only if its stored geometry equals the current one and it still
// validates, so after an edit the caller gets nullopt and must find a box another way.
std::optional<NormalizedBox>
imported_box(const domain::Annotation &annotation) {
  auto it =
      annotation.attributes.find(domain::annotation::kYoloPoseBoxAttribute);
  if (it == annotation.attributes.end())
    return std::nullopt;
  auto stored = read_imported(it->second);
  if (!stored || !(stored->geometry == annotation.geometry))
    return std::nullopt;
  if (validate_box(stored->normalized))
    return std::nullopt;
  return stored->normalized;
}

// Widens an interval outwards to whole millionths so that centre and size both have exact
// six-decimal forms. The centre needs an even span: offset 10 and size 21 in dimension 300 give lo
// 33333 and hi 103334, an odd span, so hi becomes 103335, the centre 0.068334 and the size
// 0.070002.
std::expected<Axis, std::string> representable_axis(double offset, double size,
                                                    double dimension) {
  if (std::round(size / dimension * kMillion) == 0.0)
    return std::unexpected(std::string(kRoundsToZero));
  std::int64_t lo = clamp_millionths(std::floor(offset / dimension * kMillion));
  std::int64_t hi =
      clamp_millionths(std::ceil((size + offset) / dimension * kMillion));
  if ((hi - lo) % 2 != 0) {
    // At the upper limit lo moves instead. It is then odd, hence at least 1, and cannot drop below
    // 0.
    if (hi < 1'000'000)
      ++hi;
    else
      --lo;
  }
  return Axis{static_cast<double>(lo + hi) / 2'000'000.0,
              static_cast<double>(hi - lo) / kMillion};
}

// Settings are refused if unusable even when a candidate makes them unnecessary; without a
// candidate they are required. A candidate skips the computation but not the keypoint checks or
// the validation.
std::expected<NormalizedBox, std::string>
resolve_box(std::uint32_t image_width, std::uint32_t image_height,
            const domain::Geometry &geometry, std::uint32_t keypoint_count,
            const std::optional<PoseBoxSettings> &settings,
            const std::optional<NormalizedBox> &candidate) {
  if (settings && !usable(*settings))
    return std::unexpected(std::string(kSettingsUnusable));
  if (image_width == 0 || image_height == 0)
    return std::unexpected(std::string(kImageDimensions));
  const auto *keypoints = geometry.get_if<Keypoints>();
  if (!keypoints)
    return std::unexpected(std::string(kNotKeypoints));
  if (keypoint_count == 0 || keypoint_count != keypoints->points.size())
    return std::unexpected(fmt::format(fmt::runtime(kKeypointCount),
                                       keypoint_count,
                                       keypoints->points.size()));

  const double width = image_width, height = image_height;
  // The bounds start inverted, so the first labelled point sets both ends of each axis.
  double min_x = width, max_x = 0, min_y = height, max_y = 0;
  bool any = false;
  for (const auto &p : keypoints->points) {
    if (p.visibility == KeypointVisibility::NotLabeled)
      continue;
    const bool inside = std::isfinite(p.x) && p.y >= -0.5 && p.x >= -0.5 &&
                        std::isfinite(p.y) && p.x <= width + 0.5 &&
                        p.y <= height + 0.5;
    if (!inside)
      return std::unexpected(std::string(kKeypointsOutside));
    // Points up to half a pixel outside were let through above; clamping keeps them from pushing
    // the box past the image.
    const double x = std::clamp(p.x, 0.0, width),
                 y = std::clamp(p.y, 0.0, height);
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
    any = true;
  }
  if (!any)
    return std::unexpected(std::string(kNoLabeledPoints));

  NormalizedBox box{};
  if (candidate) {
    box = *candidate;
  } else {
    if (!settings)
      return std::unexpected(std::string(kNeedSettings));
    if (settings->min_width_px > width || settings->min_height_px > height)
      return std::unexpected(std::string(kMinimumExceedsImage));
    // The minimum grows the span about its middle, and the image border then cuts it without
    // shifting. Points spanning 2..6 with minimum 10 in dimension 100 give -1..9, cut to 0..9, so
    // the size there is 9.
    auto axis = [](double lo, double hi, double minimum, double dimension) {
      const double size = std::max(minimum, hi - lo);
      const double left = std::max(0.0, (lo + hi - size) * 0.5);
      const double right = std::min(dimension, (lo + hi + size) * 0.5);
      return representable_axis(left, right - left, dimension);
    };
    auto x = axis(min_x, max_x, settings->min_width_px, width);
    if (!x)
      return std::unexpected(std::move(x.error()));
    auto y = axis(min_y, max_y, settings->min_height_px, height);
    if (!y)
      return std::unexpected(std::move(y.error()));
    box = {x->centre, y->centre, x->size, y->size};
  }
  if (auto e = validate_box(box))
    return std::unexpected(std::move(*e));
  // Rounding to six decimals can spoil a good box, for example by turning a tiny width into 0, so
  // the printed values are validated too. The unrounded box is returned.
  NormalizedBox printed{};
  for (std::size_t i = 0; i < 4; ++i)
    printed[i] = six_decimal_reading(box[i]);
  if (auto e = validate_box(printed))
    return std::unexpected(fmt::format(fmt::runtime(kAfterSerialization), *e));
  return box;
}

std::expected<void, std::string>
validate_schema(const domain::PoseSchema &schema) {
  // The schema is rebuilt only to run the checks in make; the rebuilt value is dropped.
  auto made = domain::PoseSchema::make(schema.keypoint_count, schema.labels,
                                       schema.edges);
  if (!made)
    return std::unexpected(made.error().to_string());
  return {};
}

// Takes the medians of widths and heights separately, so the two may come from different boxes. An
// even count uses the upper middle: 10, 20, 30, 40 gives index 2, which is 30. Values are rounded
// to a tenth, so a median of 0.04 becomes 0 and yields nullopt.
std::optional<PoseBoxSettings>
suggest_settings(std::vector<std::pair<double, double>> sizes) {
  std::vector<double> widths, heights;
  for (const auto &[w, h] : sizes)
    if (std::isfinite(w) && std::isfinite(h) && w > 0.0 && h > 0.0) {
      widths.push_back(w);
      heights.push_back(h);
    }
  if (widths.empty())
    return std::nullopt;
  std::sort(widths.begin(), widths.end());
  std::sort(heights.begin(), heights.end());
  const std::size_t mid = widths.size() / 2;
  PoseBoxSettings s{std::round(widths[mid] * 10.0) / 10.0,
                    std::round(heights[mid] * 10.0) / 10.0};
  if (!usable(s))
    return std::nullopt;
  return s;
}

} // namespace kestrova::formats::yolo::pose_box
