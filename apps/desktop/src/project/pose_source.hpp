#pragma once
// Pose rows read back from a YOLO pose project's source label files, kept by the open project so
// that each file is read at most once while it yields rows.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrova/domain/geometry.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/platform/lock.hpp"
#include "project/keyed_hash.hpp"

namespace kestrova::desktop::state {

inline constexpr std::string_view kPoseSourceFormat = "yolo_pose";
inline constexpr std::string_view kPoseLabelsUnavailable = "pose source labels are not available";

// One usable row of a source pose label file.
struct SourcePoseRow {
  std::vector<domain::geometry::Keypoint> keypoints;  // fractions of the image
  std::array<double, 4> box{};                        // normalised centre x, centre y, width, height
  std::uint32_t class_id = 0;
  friend bool operator==(const SourcePoseRow&, const SourcePoseRow&) = default;
};

// Relative path of an image -> its rows in file order.
using SourcePoseRows = std::unordered_map<std::string, std::vector<SourcePoseRow>>;
using SharedSourcePoseRows = std::shared_ptr<const SourcePoseRows>;

// Reads the rows of each image's label file under the labels folder; never fails (a file that
// cannot be read gives no rows).
using PoseRowReader = std::function<SourcePoseRows(std::span<const domain::ImageRecord* const> images,
                                                   const std::filesystem::path& labels_dir,
                                                   std::uint32_t keypoint_count,
                                                   const std::set<std::uint32_t>& class_ids)>;

// The cache itself: its own lock, movable with the open project that owns it.
class PoseSourceCache {
 public:
  using Map = std::unordered_map<std::string, std::vector<SourcePoseRow>, KeyedHash, std::equal_to<>>;
  PoseSourceCache() : cache_(std::make_unique<platform::lock::PoisonMutex<Map>>()) {}
  platform::lock::Guard<Map> lock() const { return cache_->lock_recover(); }

 private:
  std::unique_ptr<platform::lock::PoisonMutex<Map>> cache_;
};

}  // namespace kestrova::desktop::state
