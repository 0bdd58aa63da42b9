#pragma once
// The answer to a click or a box: the decoder's masks on a working raster of the image, each
// cleaned, traced into one outer ring in image pixels and scored, with the one to show first.

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrova/domain/error.hpp"
#include "kestrova/domain/geometry.hpp"
#include "kestrova/segmenter/engine.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::segmenter {

inline constexpr std::string_view kNotPreparedCode = "segmenter.not_prepared";
inline constexpr std::string_view kNotPreparedMessage = "this image has not been prepared yet";
inline constexpr std::string_view kNoObjectCode = "segmenter.no_object_found";
inline constexpr std::string_view kNoObjectMessage = "no object was found at that point";
inline constexpr std::uint32_t kRasterLongSide = 2048;

struct MaskCandidate {
  domain::geometry::Ring ring;  // image pixels, one decimal
  float score = 0.0f;
  float area_fraction = 0.0f;
};

struct PredictResult {
  std::vector<MaskCandidate> candidates;
  std::size_t best_index = 0;
};

struct Raster {
  double scale = 1.0;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
};

// The longer side at most 2048 pixels; each side rounded, at least 1.
Raster working_raster(std::uint32_t image_width, std::uint32_t image_height);

// A raster coordinate in image pixels, rounded to one decimal (halves away from zero).
double image_coordinate(double raster_value, double scale);

// Whether at least 92 % of the logits above -1 are above 1.
bool is_stable(const kestrova::segmenter::postprocess::MaskLogits& mask);

// Every mask that yields an outline, in order; none when no mask does.
std::optional<PredictResult> candidates(const kestrova::segmenter::engine::Prediction& prediction,
                                        const kestrova::segmenter::engine::Embeddings& embeddings);

std::expected<PredictResult, domain::ErrorEnvelope> predict(state::AppState& state, std::string_view image_id,
                                                          const kestrova::segmenter::engine::Prompt& prompt);

nlohmann::ordered_json to_json(const PredictResult& result);

}  // namespace kestrova::desktop::commands::segmenter
