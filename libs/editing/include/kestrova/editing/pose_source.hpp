#pragma once
// Pose rows read back from a YOLO pose project's source label files, kept by the open project so
// that each file is read at most once while it yields rows.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kestrova/domain/geometry.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/editing/keyed_hash.hpp"
#include "kestrova/formats/yolo/pose_source.hpp"
#include "kestrova/platform/lock.hpp"

namespace kestrova::editing {

inline constexpr std::string_view kPoseSourceFormat = "yolo_pose";
inline constexpr std::string_view kPoseLabelsUnavailable = "pose source labels are not available";

// One usable row of a source pose label file, as the formats library reads it.
using SourcePoseRow = formats::yolo::pose_source::SourcePoseRow;

// Relative path of an image -> its rows in file order.
using SourcePoseRows = formats::yolo::pose_source::SourcePoseRows;
using SharedSourcePoseRows = std::shared_ptr<const SourcePoseRows>;

// The cache itself: its own lock, movable with the open project that owns it.
class PoseSourceCache {
 public:
  using Map = std::unordered_map<std::string, std::vector<SourcePoseRow>, KeyedHash, std::equal_to<>>;
  PoseSourceCache() : cache_(std::make_unique<platform::lock::PoisonMutex<Map>>()) {}
  platform::lock::Guard<Map> lock() const { return cache_->lock_recover(); }

 private:
  std::unique_ptr<platform::lock::PoisonMutex<Map>> cache_;
};

}  // namespace kestrova::editing
