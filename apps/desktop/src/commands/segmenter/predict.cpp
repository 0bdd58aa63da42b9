/*
 * Answers a prompt on a prepared image with outlines the client can draw. predict finds the active
 * engine and the embeddings cached under its model id, runs the decoder, and hands the masks to
 * candidates, which cleans, traces and ranks them on a reduced raster. Ring points are scaled back
 * to image pixels before to_json writes them. Nothing is encoded here: an image without cached
 * embeddings is refused with kNotPreparedCode.
 */
#include "commands/segmenter/predict.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "commands/segmenter/jobs.hpp"
#include "commands/segmenter/prepare.hpp"
#include "kestrova/image_engine/outline.hpp"
#include "kestrova/platform/json_writer.hpp"

namespace kestrova::desktop::commands::segmenter {
namespace seg = kestrova::segmenter;
using seg::postprocess::MaskLogits;

namespace {

// Given in image pixels and multiplied by the raster scale before tracing, so the outline's
// precision stays the same for large images: at scale 0.512 the tracer gets 0.256 raster pixels.
constexpr double kToleranceImagePixels = 0.5;

domain::ErrorEnvelope failure(std::string_view code, std::string_view message) {
  return domain::ErrorEnvelope::make(std::string(code), std::string(message));
}

// The double whose shortest text is the float's own shortest text: 0.9f is written "0.9".
nlohmann::ordered_json float32_json(float v) {
  // JSON has no number for infinity or NaN, so these become null.
  if (!std::isfinite(v)) return nullptr;
  // Widening 0.9f directly would print as 0.8999999761581421; going through the short text gives
  // 0.9.
  const std::string text = platform::json::format_f32(v);
  double out = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

}  // namespace

// With scale 0.512, raster 100 is 195.3125 in the image and comes back as 195.3.
double image_coordinate(double v, double scale) { return std::round(v / scale * 10.0) / 10.0; }

Raster working_raster(std::uint32_t w, std::uint32_t h) {
  Raster r;
  const std::uint32_t m = std::max(w, h);
  // Images are only ever scaled down. 4000 x 3000 gives scale 0.512 and a raster of 2048 x 1536;
  // 800 x 600 keeps scale 1.
  if (m > kRasterLongSide) r.scale = static_cast<double>(kRasterLongSide) / static_cast<double>(m);
  auto side = [&](std::uint32_t v) {
    const double s = std::round(static_cast<double>(v) * r.scale);
    // A very thin image could round to a side of 0, which would leave no raster to draw on.
    return s < 1.0 ? 1U : static_cast<std::uint32_t>(s);
  };
  r.width = side(w);
  r.height = side(h);
  return r;
}

bool is_stable(const MaskLogits& mask) {
  std::uint64_t loose = 0, kept = 0;
  for (float v : mask.logits) {
    if (v > -1.0f) ++loose;
    if (v > 1.0f) ++kept;
  }
  // The loose > 0 test comes first to avoid dividing by zero; a mask with no logit above -1 is not
  // stable. With 100 logits above -1, 92 above 1 pass and 91 do not.
  return loose > 0 && static_cast<float>(kept) / static_cast<float>(loose) >= 0.92f;
}

std::optional<PredictResult> candidates(const seg::engine::Prediction& prediction, const seg::engine::Embeddings& e) {
  const Raster raster = working_raster(e.image_width, e.image_height);
  PredictResult out;
  float best_score = std::numeric_limits<float>::lowest();
  bool best_stable = false;
  for (std::size_t i = 0; i < prediction.masks.size(); ++i) {
    const MaskLogits& logits = prediction.masks[i];
    auto mask = seg::postprocess::logits_to_mask(logits, e, raster.scale, raster.width, raster.height);
    // An empty mask is dropped before the clean-up, and one without a usable ring further down, so
    // candidates can be fewer than the decoder's masks.
    if (mask.pixel_count() == 0) continue;
    mask.keep_largest_component();
    mask.fill_small_holes();
    const std::uint64_t cells = std::uint64_t{raster.width} * raster.height;
    // Measured after the clean-up, so the fraction describes the shape that is outlined, not the
    // raw mask.
    const float area = static_cast<float>(mask.pixel_count()) / static_cast<float>(cells == 0 ? 1 : cells);
    auto rings = image_engine::conversions::mask_to_polygons(mask, kToleranceImagePixels * raster.scale);
    // Fewer than three points enclose no area. Only the front ring is used, so any further rings
    // are left out of the answer.
    if (!rings || rings->empty() || rings->front().size() <= 2) continue;
    MaskCandidate c;
    for (const auto& p : rings->front()) c.ring.push_back({image_coordinate(p.x, raster.scale), image_coordinate(p.y, raster.scale)});
    // i counts the decoder's masks, so a score stays with its mask even when earlier masks were
    // skipped.
    c.score = i < prediction.scores.size() ? prediction.scores[i] : 0.0f;
    c.area_fraction = area;
    // Judged on the raw logits, since the cleaned mask no longer tells how clear the decoder's
    // decision was.
    const bool stable = is_stable(logits);
    // A stable mask beats any unstable one whatever the score; among equals the higher score wins
    // and a tie keeps the earlier. Unstable 0.9, stable 0.7, stable 0.8 moves the best from index
    // 0 to 1 to 2.
    if ((stable && !best_stable) || (stable == best_stable && c.score > best_score)) {
      // Taken before the push_back, so it is the index this candidate is about to get in the
      // output list, not its index among the masks.
      out.best_index = out.candidates.size();
      best_score = c.score;
      best_stable = stable;
    }
    out.candidates.push_back(std::move(c));
  }
  if (out.candidates.empty()) return std::nullopt;
  return out;
}

std::expected<PredictResult, domain::ErrorEnvelope> predict(state::AppState& state, std::string_view image_id,
                                                          const seg::engine::Prompt& prompt) {
  auto id = domain::ImageId::parse(image_id);
  if (!id) return std::unexpected(failure(kInvalidIdCode, kInvalidIdMessage));
  seg::session::EngineHandle engine = state.segmenter->active_engine();
  if (!engine) return std::unexpected(failure(kNotActiveCode, kNotActiveMessage));
  // Looked up by the id of the engine that will decode, so embeddings cached for another model do
  // not match.
  seg::engine::SharedEmbeddings embeddings = state.segmenter->cached(*id, engine->model_id());
  if (!embeddings) return std::unexpected(failure(kNotPreparedCode, kNotPreparedMessage));
  auto prediction = engine->predict(*embeddings, prompt);
  if (!prediction) return std::unexpected(to_error_envelope(std::move(prediction.error())));
  auto result = candidates(*prediction, *embeddings);
  if (!result) return std::unexpected(failure(kNoObjectCode, kNoObjectMessage));
  return std::move(*result);
}

nlohmann::ordered_json to_json(const PredictResult& r) {
  using nlohmann::ordered_json;
  ordered_json list = ordered_json::array();
  for (const MaskCandidate& c : r.candidates) {
    ordered_json ring = ordered_json::array();
    // Points are written straight into the array's storage; this reference must not be used once
    // ring is moved into the item.
    auto& points = ring.get_ref<ordered_json::array_t&>();
    points.reserve(c.ring.size());
    for (const auto& p : c.ring) {
      // One object a point, built in place: a ring has hundreds.
      ordered_json& point = points.emplace_back(ordered_json::value_t::object);
      auto& fields = point.get_ref<ordered_json::object_t&>();
      // An ordered_json object is a vector of pairs, so this makes room for both fields in one
      // allocation.
      fields.reserve(2);
      fields.emplace_back("x", p.x);
      fields.emplace_back("y", p.y);
    }
    ordered_json item = ordered_json::object();
    item["ring"] = std::move(ring);
    item["score"] = float32_json(c.score);
    item["areaFraction"] = float32_json(c.area_fraction);
    list.push_back(std::move(item));
  }
  ordered_json out = ordered_json::object();
  out["candidates"] = std::move(list);
  out["bestIndex"] = r.best_index;
  return out;
}

}  // namespace kestrova::desktop::commands::segmenter
