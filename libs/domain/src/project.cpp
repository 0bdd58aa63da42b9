/*
 * Builds pose schemas from checked parts and converts capabilities to and from their JSON text.
 * The checks in make run in order and return at the first failure, so a schema it gives has at
 * least one keypoint, one label per keypoint and edges whose two ends both index a keypoint.
 */
#include "kestrova/domain/project.hpp"

namespace kestrova::domain::project {
namespace {

DomainError invalid(std::string detail) { return DomainError::InvalidPoseSchema{std::move(detail)}; }

}  // namespace

std::expected<PoseSchema, DomainError> PoseSchema::make(std::uint32_t keypoint_count, std::vector<std::string> labels,
                                                        std::vector<PoseEdge> edges) {
  if (keypoint_count == 0) return std::unexpected(invalid("keypoint_count must be at least 1"));
  if (labels.size() != keypoint_count)
    return std::unexpected(invalid(fmt::format("expected {} labels, got {}", keypoint_count, labels.size())));
  // Indices start at zero, so with 3 keypoints the edge (2, 3) is refused. Self-edges and repeated
  // edges pass.
  for (const auto& [a, b] : edges)
    if (a >= keypoint_count || b >= keypoint_count)
      return std::unexpected(invalid(fmt::format("edge ({}, {}) references an out-of-range keypoint index", a, b)));
  return PoseSchema{keypoint_count, std::move(labels), std::move(edges)};
}

std::string_view to_text(Capability capability) { return platform::json::enum_text(capability); }

std::optional<Capability> capability_from_text(std::string_view text) {
  return platform::json::enum_from_text<Capability>(text);
}

}  // namespace kestrova::domain::project
