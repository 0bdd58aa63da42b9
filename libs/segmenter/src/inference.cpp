// Encoding an image and decoding a prompt: the inputs are built before a session lock is
// taken; the lock covers the run, the reading of its outputs and the placement record. A
// poisoned session lock fails every run until a new activation builds a new engine.

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "kestrova/segmenter/encoder_input.hpp"
#include "kestrova/segmenter/engine.hpp"
#include "values.hpp"

namespace kestrova::segmenter::engine {
namespace {

using registry::ModelFamily;

// The resize of a large photograph takes tens of milliseconds on one thread; the encoder that
// follows waits for it.
constexpr std::uint32_t kPreprocessThreads = 4;

// Tried in this order only when the output named for the family is absent; the first one present
// wins.
constexpr std::string_view kFallbackMaskNames[] = {"pred_masks", "output_masks", "low_res_masks", "masks"};
constexpr std::string_view kFallbackScoreNames[] = {"iou_scores", "iou_predictions", "scores"};

// Output names to look for first, and how many encoder tensors the decoder takes.
struct FamilyDecoder {
  std::string_view mask;
  std::string_view score;
  std::size_t embeddings;
};

FamilyDecoder family_decoder(ModelFamily family) {
  if (family == ModelFamily::EfficientSam) return {"output_masks", "iou_predictions", 1};
  return {"pred_masks", "iou_scores", 3};
}

// The pointer is borrowed from outputs and must not be used once they are cleared.
const OrtValue* find_output(const std::vector<values::Named>& outputs, std::string_view name) {
  for (const auto& o : outputs)
    if (o.name == name) return o.value.get();
  return nullptr;
}

}  // namespace

SegmenterError inference_error(std::string message) { return error::InferenceFailed{std::move(message)}; }

std::expected<Embeddings, SegmenterError> Engine::encode_once(const RgbImage& image) {
  const FamilyEncoder family = family_encoder(family_);
  const std::uint32_t side = family.side;
  // The tensor points into this buffer, so it has to stay alive until the run has returned.
  std::vector<float> input = encoder_input(image, side, value_table(family_), kPreprocessThreads);
  auto tensor = values::float_tensor(input, {1, 3, side, side});
  if (!tensor) return std::unexpected(inference_error(std::move(tensor.error())));
  std::vector<values::Value> inputs;
  inputs.push_back(std::move(*tensor));

  if (encoder_.is_poisoned()) return std::unexpected(inference_error(std::string(kEncoderPoisoned)));
  auto session = encoder_.lock_recover();
  auto outputs = values::run(**session, {std::string(family.input)}, inputs);
  if (!outputs) return std::unexpected(inference_error(std::move(outputs.error())));
  Embeddings out;
  // The order of family.outputs becomes the order of out.tensors, and predict_once feeds those to
  // the decoder by position. Reordering the names would hand the decoder the wrong embeddings.
  for (std::string_view name : family.outputs) {
    const OrtValue* value = find_output(*outputs, name);
    if (value == nullptr) return std::unexpected(inference_error("encoder output " + std::string(name) + " missing"));
    auto read = values::read_float(value, name);
    if (!read) return std::unexpected(inference_error(std::move(read.error())));
    out.tensors.push_back(std::move(*read));
  }
  outputs->clear();
  record_placement(**session, Stage::Encoder);
  session.release();
  out.image_width = image.width;
  out.image_height = image.height;
  // Both scaled sizes are the full side, whatever the image's proportions, so predict_once scales
  // x and y by separate factors and allows for no padding.
  out.scaled_width = static_cast<float>(side);
  out.scaled_height = static_cast<float>(side);
  out.input_side = side;
  return out;
}

// encode_once builds its input afresh from the image on each call, so an attempt depends on
// nothing left by an earlier one.
std::expected<Embeddings, SegmenterError> Engine::encode(const RgbImage& image) {
  return with_fallback<Embeddings>([&] { return encode_once(image); });
}

// Turns a prompt in image pixels into decoder inputs, runs the decoder and copies out its masks
// and scores. The embeddings must come from the same model family, and their image size must not
// be zero because it is a divisor.
std::expected<Prediction, SegmenterError> Engine::predict_once(const Embeddings& e, const Prompt& prompt) {
  if (prompt.points.empty() && !prompt.box_prompt) return std::unexpected(inference_error(std::string(kEmptyPrompt)));
  const float iw = static_cast<float>(e.image_width);
  const float ih = static_cast<float>(e.image_height);
  // Maps image pixels to the encoder's frame. For a 2000x1000 image scaled to 1024x1024, the point
  // (500, 500) becomes (256, 512).
  auto map = [&](double x, double y) {
    return std::pair<float, float>{static_cast<float>(x) * e.scaled_width / iw, static_cast<float>(y) * e.scaled_height / ih};
  };
  std::vector<std::pair<float, float>> points;
  std::vector<std::int64_t> labels;
  for (const PromptPoint& p : prompt.points) {
    points.push_back(map(p.x, p.y));
    labels.push_back(p.positive ? 1 : 0);
  }
  std::optional<std::array<float, 4>> box;
  if (prompt.box_prompt) {
    const PromptBox& b = *prompt.box_prompt;
    const auto [x1, y1] = map(b.x, b.y);
    // The prompt gives a corner and a size while the decoder wants two corners: x 100 with width
    // 400 puts the right edge at 500 before scaling.
    const auto [x2, y2] = map(b.x + b.width, b.y + b.height);
    box = std::array<float, 4>{x1, y1, x2, y2};
  }
  const bool efficient = family_ == ModelFamily::EfficientSam;
  // The EfficientSam inputs have no separate box, so its corners travel as two extra points,
  // labelled 2 for the top left and 3 for the bottom right. For the other families a prompt with
  // only a box gets one padding point labelled -1, so the point tensors are not empty.
  if (efficient && box) {
    points.push_back({(*box)[0], (*box)[1]});
    labels.push_back(2);
    points.push_back({(*box)[2], (*box)[3]});
    labels.push_back(3);
  } else if (!efficient && points.empty()) {
    points.push_back({0.0f, 0.0f});
    labels.push_back(-1);
  }
  const auto n = static_cast<std::int64_t>(points.size());
  std::vector<float> coords;
  for (const auto& [x, y] : points) {
    coords.push_back(x);
    coords.push_back(y);
  }
  // Buffers the input values point into: they live until the run is over.
  std::vector<float> float_labels(labels.begin(), labels.end());
  std::vector<float> boxes = box ? std::vector<float>(box->begin(), box->end()) : std::vector<float>{};
  std::vector<std::int64_t> size{1024, 1024};
  const FamilyDecoder family = family_decoder(family_);
  // The smaller count keeps the loop below within e.tensors.
  const std::size_t k = std::min(e.tensors.size(), family.embeddings);

  std::vector<std::string> names;
  std::vector<values::Value> inputs;
  // Names and values are appended together, since run() gets them as parallel lists. A tensor that
  // could not be made ends the call before the session is locked.
  auto add = [&](std::string name, std::expected<values::Value, std::string> v) -> std::expected<void, SegmenterError> {
    if (!v) return std::unexpected(inference_error(std::move(v.error())));
    names.push_back(std::move(name));
    inputs.push_back(std::move(*v));
    return {};
  };
  std::expected<void, SegmenterError> built;
  if (efficient) {
    // The decoder is told the side of the model's input here, not the size of the user's image.
    size = {input_side(family_), input_side(family_)};
    if (built = add("batched_point_coords", values::float_tensor(coords, {1, 1, n, 2})); !built) return std::unexpected(built.error());
    if (built = add("batched_point_labels", values::float_tensor(float_labels, {1, 1, n})); !built) return std::unexpected(built.error());
    if (built = add("orig_im_size", values::int64_tensor(size, {2})); !built) return std::unexpected(built.error());
  } else {
    if (built = add("input_points", values::float_tensor(coords, {1, 1, n, 2})); !built) return std::unexpected(built.error());
    if (built = add("input_labels", values::int64_tensor(labels, {1, 1, n})); !built) return std::unexpected(built.error());
    // The input is passed even without a box, then with shape {1, 0, 4}, whose zero elements match
    // the empty boxes vector.
    if (built = add("input_boxes", values::float_tensor(boxes, {1, box ? 1 : 0, 4})); !built) return std::unexpected(built.error());
  }
  for (std::size_t i = 0; i < k; ++i) {
    // EfficientSam takes at most one embedding, so its unnumbered name cannot occur twice.
    const std::string name = efficient ? "image_embeddings" : "image_embeddings." + std::to_string(i);
    // Lent, not copied: 16 MiB a click for Sam2. The runtime only reads them, so the cached
    // embeddings stay as they are for every other reader.
    if (built = add(name, values::borrowed_float_tensor(e.tensors[i].data, e.tensors[i].shape)); !built)
      return std::unexpected(built.error());
  }

  if (decoder_.is_poisoned()) return std::unexpected(inference_error(std::string(kDecoderPoisoned)));
  auto session = decoder_.lock_recover();
  auto outputs = values::run(**session, names, inputs);
  if (!outputs) return std::unexpected(inference_error(std::move(outputs.error())));
  const OrtValue* mask_value = find_output(*outputs, family.mask);
  for (std::string_view name : kFallbackMaskNames)
    if (mask_value == nullptr) mask_value = find_output(*outputs, name);
  if (mask_value == nullptr)
    return std::unexpected(inference_error("decoder output " + std::string(family.mask) + " missing"));
  auto masks = values::view_float(mask_value, family.mask);
  if (!masks) return std::unexpected(inference_error(std::move(masks.error())));
  if (masks->shape.size() < 2)
    return std::unexpected(inference_error(std::string(family.mask) + " had rank " + std::to_string(masks->shape.size())));
  // The last two dimensions are height and width, and those before them are flattened into a list
  // of masks. Shape {1, 1, 3, 256, 256} gives a plane of 65536 values and 196608 / 65536 = 3
  // masks. The check for empty sizes must come before the division by plane.
  const std::int64_t h = masks->shape[masks->shape.size() - 2];
  const std::int64_t w = masks->shape[masks->shape.size() - 1];
  if (h <= 0 || w <= 0) return std::unexpected(inference_error(std::string(kEmptyMask)));
  const std::size_t plane = static_cast<std::size_t>(h) * static_cast<std::size_t>(w);
  Prediction out;
  const std::size_t count = masks->count / plane;
  for (std::size_t i = 0; i < count; ++i) {
    postprocess::MaskLogits m;
    m.width = static_cast<std::uint32_t>(w);
    m.height = static_cast<std::uint32_t>(h);
    // Each plane is copied because the view refers to the outputs, which are cleared before the
    // function returns.
    m.logits.assign(masks->data + i * plane, masks->data + (i + 1) * plane);
    out.masks.push_back(std::move(m));
  }
  const OrtValue* score_value = find_output(*outputs, family.score);
  for (std::string_view name : kFallbackScoreNames)
    if (score_value == nullptr) score_value = find_output(*outputs, name);
  // Scores are optional: if they are absent or unreadable, the masks are still returned.
  if (score_value != nullptr)
    if (auto scores = values::read_float(score_value, family.score))
      out.scores.assign(scores->data.begin(), scores->data.end());
  // Keeps one score per mask: three masks with a single score s end up as s, 0, 0, and surplus
  // scores are cut off.
  out.scores.resize(out.masks.size(), 0.0f);
  // The outputs are released and the placement recorded while the session is still locked.
  outputs->clear();
  record_placement(**session, Stage::Decoder);
  session.release();
  return out;
}

std::expected<Prediction, SegmenterError> Engine::predict(const Embeddings& embeddings, const Prompt& prompt) {
  return with_fallback<Prediction>([&] { return predict_once(embeddings, prompt); });
}

}  // namespace kestrova::segmenter::engine
