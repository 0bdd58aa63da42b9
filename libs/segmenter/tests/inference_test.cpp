// Encoding and prompt decoding over stand-in models: the resize and value table worked by hand,
// the encoder's outputs taken by name, and the decoder's inputs read back through a decoder
// whose scores echo them.

#include <gtest/gtest.h>

#include <filesystem>

#include "kestrova/segmenter/encoder_input.hpp"
#include "kestrova/segmenter/engine.hpp"
#include "kestrova/testing/build_paths.hpp"

namespace kestrova::segmenter::engine {
namespace {

namespace fs = std::filesystem;
using registry::ModelFamily;

const fs::path kStandinModels = kestrova::test_support::standin_models_dir();
const fs::path kExtra = kStandinModels / "extra";
constexpr const char* kEncoderFile = "vision_encoder_uint8.onnx";
constexpr const char* kDecoderFile = "prompt_encoder_mask_decoder_uint8.onnx";
constexpr const char* kEfficientEncoder = "efficientsam_s_encoder.onnx";
constexpr const char* kEfficientDecoder = "efficientsam_s_decoder.onnx";

std::shared_ptr<Engine> engine_of(const fs::path& encoder, const fs::path& decoder, ModelFamily family) {
  auto enc = try_build(encoder);
  auto dec = try_build(decoder);
  if (!enc || !dec) return nullptr;
  Engine::Parts parts;
  parts.model_id = "test";
  parts.encoder_path = encoder;
  parts.decoder_path = decoder;
  parts.encoder = std::move(*enc);
  parts.decoder = std::move(*dec);
  parts.family = family;
  // Already settled, unlike the Pending used for accelerated engines, since nothing here is meant
  // to be checked against a profile.
  parts.diagnostics.encoder_placement = placement::Cpu{};
  parts.diagnostics.decoder_placement = placement::Cpu{};
  return std::make_shared<Engine>(std::move(parts));
}

// The encoder is fixed because most callers only run predict on embeddings they make themselves.
// The family can be changed to read the same files under Sam3's rules.
std::shared_ptr<Engine> sam2_with_decoder(const fs::path& decoder, ModelFamily family = ModelFamily::Sam2) {
  return engine_of(kStandinModels / "sam2.1-hiera-small" / kEncoderFile, decoder, family);
}

std::shared_ptr<Engine> efficientsam_with_decoder(const fs::path& decoder) {
  return engine_of(kStandinModels / "efficientsam-s" / kEfficientEncoder, decoder, ModelFamily::EfficientSam);
}

// Makes an image one pixel high, as wide as the list, with each value repeated in all three
// channels.
RgbImage row_of(std::vector<std::uint8_t> reds) {
  RgbImage img{static_cast<std::uint32_t>(reds.size()), 1, {}};
  for (std::uint8_t r : reds) img.pixels.insert(img.pixels.end(), {r, r, r});
  return img;
}

// Keeps the first byte of every three, so a fault limited to green or blue does not show in tests
// that compare through it.
std::vector<std::uint8_t> reds(const RgbImage& img) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < img.pixels.size(); i += 3) out.push_back(img.pixels[i]);
  return out;
}

Embeddings geometry(std::uint32_t w, std::uint32_t h, float side) {
  Embeddings e;
  for (int i = 0; i < 3; ++i) e.tensors.push_back(Tensor{{1, 1, 1, 1}, {0.0f}});
  e.image_width = w;
  e.image_height = h;
  e.scaled_width = side;
  e.scaled_height = side;
  e.input_side = static_cast<std::uint32_t>(side);
  return e;
}

// ---- preprocessing ----------------------------------------------------------------------------

TEST(Resize, ShortRowsWorkedByHand) {
  // 4 -> 2: support 2, weights 3/7, 3/7, 1/7 and their mirror.
  EXPECT_EQ(reds(resize_triangle(row_of({0, 100, 200, 255}), 2, 1)), (std::vector<std::uint8_t>{71, 209}));
  // 2 -> 4: support 1, weights (1, 0), (3/4, 1/4), (1/4, 3/4), (0, 1).
  EXPECT_EQ(reds(resize_triangle(row_of({0, 200}), 4, 1)), (std::vector<std::uint8_t>{0, 50, 150, 200}));
  // The same size is a copy.
  const RgbImage odd{2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
  // All twelve bytes differ, so a swapped pixel or channel would be noticed.
  EXPECT_EQ(resize_triangle(odd, 2, 2).pixels, odd.pixels);
}

TEST(Resize, AColumnIsResampledVerticallyAsARowIsHorizontally) {
  RgbImage column{1, 4, {}};
  for (std::uint8_t r : {0, 100, 200, 255}) column.pixels.insert(column.pixels.end(), {r, r, r});
  // The row's weights apply unchanged: (3 x 0 + 3 x 100 + 200) / 7 = 71.4 is stored as 71, and
  // (100 + 3 x 200 + 3 x 255) / 7 = 209.3 as 209.
  EXPECT_EQ(reds(resize_triangle(column, 1, 2)), (std::vector<std::uint8_t>{71, 209}));
}

// A table has 256 entries per channel, red first, so channel c and byte v are found at c * 256 +
// v. Entry 767 is therefore blue at 255, that is 512 + 255.
TEST(ValueTable, TheEndsOfEachFamily) {
  const ValueTable sam3 = value_table(ModelFamily::Sam3);
  EXPECT_EQ(sam3[0], -1.0f);
  EXPECT_EQ(sam3[255], 1.0f);
  const ValueTable efficient = value_table(ModelFamily::EfficientSam);
  EXPECT_EQ(efficient[512], 0.0f);
  EXPECT_EQ(efficient[767], 1.0f);
  const ValueTable sam2 = value_table(ModelFamily::Sam2);
  // Compared exactly, with the expected value worked out in float by subtracting and then
  // dividing. Multiplying by a reciprocal in value_table could change the last bit and fail here.
  EXPECT_EQ(sam2[255], (1.0f - 0.485f) / 0.229f);
  EXPECT_EQ(sam2[256], (0.0f - 0.456f) / 0.224f);
  EXPECT_EQ(sam2[512 + 128], (128.0f / 255.0f - 0.406f) / 0.225f);
}

TEST(ValueTable, ThePlanarLayoutHoldsAllRedThenGreenThenBlue) {
  // Pixel i holds 10i, 10i + 1 and 10i + 2, so each byte tells which pixel and channel it came
  // from.
  const RgbImage square{2, 2, {0, 1, 2, 10, 11, 12, 20, 21, 22, 30, 31, 32}};
  const ValueTable table = value_table(ModelFamily::EfficientSam);
  const std::vector<float> planar = planar_input(square, table);
  const std::uint8_t expected[] = {0, 10, 20, 30, 1, 11, 21, 31, 2, 12, 22, 32};
  ASSERT_EQ(planar.size(), 12u);
  // With four pixels to a plane, i / 4 is the channel: i = 5 is the second green value, byte 11,
  // looked up at 256 + 11.
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(planar[i], table[(i / 4) * 256 + expected[i]]) << i;
}

// encoder_input must give bit for bit what resizing and then planar_input give, whatever the
// thread count. The two-step path serves as the reference, so a change to the rounding or order of
// sums in one has to be made in the other.
TEST(EncoderInput, IsThePlanarInputOfTheResizeWhateverTheThreads) {
  struct Case {
    std::uint32_t width, height, side, threads;
  };
  const Case cases[] = {
      {37, 23, 16, 1},  {37, 23, 16, 4},   // both sides up
      {300, 7, 16, 3},                     // one side down, the other up
      {16, 16, 16, 4},                     // already square: mapped as stored
      {64, 48, 5, 8},                      // more threads than output rows
      {9, 9, 1, 2},                        // one output row
      {0, 4, 4, 2},                        // nothing to resize: black
  };
  const ValueTable table = value_table(ModelFamily::Sam2);
  for (const Case& c : cases) {
    // The cast makes the product 64 bits wide on common platforms before it is multiplied out. For
    // width 0 the buffer is empty and the fill loop does not run.
    RgbImage img{c.width, c.height, std::vector<std::uint8_t>(std::size_t{c.width} * c.height * 3)};
    // A fixed pattern without long flat areas, so misplaced rows or columns change the result: i =
    // 7 gives 7 * 37 + 1 = 260, stored as 4.
    for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>((i * 37 + i / 7) % 256);
    const std::vector<float> expected = planar_input(resize_triangle(img, c.side, c.side), table);
    const std::vector<float> got = encoder_input(img, c.side, table, c.threads);
    EXPECT_EQ(got, expected) << c.width << "x" << c.height << " -> " << c.side << " on " << c.threads;
  }
}

// ---- encoding ---------------------------------------------------------------------------------

TEST(Encode, AWideImageIsStretchedToTheSquare) {
  auto engine = sam2_with_decoder(kStandinModels / "sam2.1-hiera-small" / kDecoderFile);
  ASSERT_TRUE(engine);
  RgbImage img{2048, 512, std::vector<std::uint8_t>(2048 * 512 * 3, 90)};
  auto e = engine->encode(img);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->image_width, 2048u);
  EXPECT_EQ(e->image_height, 512u);
  // Both axes reach 1024 on their own, x scaled by 0.5 and y by 2. No aspect ratio is kept and no
  // padding added, and predict relies on these sizes to map points.
  EXPECT_EQ(e->scaled_width, 1024.0f);
  EXPECT_EQ(e->scaled_height, 1024.0f);
  EXPECT_EQ(e->input_side, 1024u);
  ASSERT_EQ(e->tensors.size(), 3u);
  for (const Tensor& t : e->tensors) {
    std::int64_t n = 1;
    for (auto d : t.shape) n *= d;
    // The data has to fill the shape exactly; a truncated copy of an encoder output would show up
    // here.
    EXPECT_EQ(static_cast<std::size_t>(n), t.data.size());
  }
}

TEST(Encode, OutputsAreTakenByNameInTheFamilysOrder) {
  // The engine builds even though one output is absent; the lack is noticed only when encode asks
  // for that output by name.
  auto missing = engine_of(kExtra / "encoder-missing-1" / kEncoderFile, kExtra / "probe-decoder" / kDecoderFile,
                           ModelFamily::Sam2);
  ASSERT_TRUE(missing);
  const RgbImage img{1024, 1024, std::vector<std::uint8_t>(1024 * 1024 * 3, 10)};
  auto failed = missing->encode(img);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "inference failed: encoder output image_embeddings.1 missing");

  auto extra = engine_of(kExtra / "encoder-extra" / kEncoderFile, kExtra / "probe-decoder" / kDecoderFile,
                         ModelFamily::Sam2);
  ASSERT_TRUE(extra);
  auto e = extra->encode(img);
  ASSERT_TRUE(e) << e.error().message();
  // Outputs the family does not ask for are left out, so three tensors remain. The assertion also
  // guards the indexing below.
  ASSERT_EQ(e->tensors.size(), 3u);
  // Channels of .0, .1 and .2 are 32, 64 and 128 in the stand-ins.
  EXPECT_EQ(e->tensors[0].shape[1], 32);
  EXPECT_EQ(e->tensors[1].shape[1], 64);
  EXPECT_EQ(e->tensors[2].shape[1], 128);
}

// ---- decoding ---------------------------------------------------------------------------------

struct Echo {
  // In the order in which the probe decoder writes its scores: the first point, the number of
  // points, the number of boxes and the first label.
  float x, y, points, boxes, label;
};

Echo echo(const Prediction& p) {
  EXPECT_EQ(p.scores.size(), 5u);
  // The expectation above records a failure but does not stop, and this function returns a value,
  // so a short list gives a zeroed Echo instead of an out-of-range read.
  if (p.scores.size() < 5) return {};
  return {p.scores[0], p.scores[1], p.scores[2], p.scores[3], p.scores[4]};
}

TEST(Predict, PointsAreMappedIntoModelSpaceWithTheirLabels) {
  auto engine = sam2_with_decoder(kExtra / "probe-decoder" / kDecoderFile);
  ASSERT_TRUE(engine);
  // x becomes 500 * 1024 / 2000 = 256 and y becomes 250 * 1024 / 1000 = 256. With the two scales
  // swapped they would be 512 and 128.
  auto p = engine->predict(geometry(2000, 1000, 1024.0f), Prompt{{{500, 250, true}}, std::nullopt});
  ASSERT_TRUE(p) << p.error().message();
  const Echo a = echo(*p);
  EXPECT_EQ(a.x, 256.0f);
  EXPECT_EQ(a.y, 256.0f);
  // A point given by the user gets no padding point beside it.
  EXPECT_EQ(a.points, 1.0f);
  EXPECT_EQ(a.boxes, 0.0f);
  EXPECT_EQ(a.label, 1.0f);
  ASSERT_EQ(p->masks.size(), 5u);
  EXPECT_EQ(p->masks[0].width, 64u);

  auto sam3 = sam2_with_decoder(kExtra / "probe-decoder" / kDecoderFile, ModelFamily::Sam3);
  ASSERT_TRUE(sam3);
  // Here the square is 1008 wide: 1008 * 1008 / 2016 = 504 across, and 504 stays 504 down. The
  // side comes from the embeddings, so a fixed 1024 would fail. A false flag is sent as label 0.
  auto q = sam3->predict(geometry(2016, 1008, 1008.0f), Prompt{{{1008, 504, false}}, std::nullopt});
  ASSERT_TRUE(q) << q.error().message();
  const Echo b = echo(*q);
  EXPECT_EQ(b.x, 504.0f);
  EXPECT_EQ(b.y, 504.0f);
  EXPECT_EQ(b.label, 0.0f);
}

TEST(Predict, ABoxAloneGetsThePaddingPoint) {
  auto engine = sam2_with_decoder(kExtra / "probe-decoder" / kDecoderFile);
  ASSERT_TRUE(engine);
  // With no points, one at (0, 0) with label -1 is sent along, so the decoder's point input is not
  // empty. The probe reports only the number of boxes, not their coordinates.
  auto p = engine->predict(geometry(1024, 1024, 1024.0f), Prompt{{}, PromptBox{10, 20, 30, 40}});
  ASSERT_TRUE(p) << p.error().message();
  const Echo a = echo(*p);
  EXPECT_EQ(a.x, 0.0f);
  EXPECT_EQ(a.y, 0.0f);
  EXPECT_EQ(a.points, 1.0f);
  EXPECT_EQ(a.boxes, 1.0f);
  EXPECT_EQ(a.label, -1.0f);
}

// The EfficientSam probe echoes the point count, "orig_im_size", every point and every label.
TEST(Predict, EfficientSamTakesTheBoxAsTwoLabelledCorners) {
  auto engine = efficientsam_with_decoder(kExtra / "efficientsam-probe-decoder" / kEfficientDecoder);
  ASSERT_TRUE(engine);
  // Image 2000 x 1000 stretched to 1024 x 1024: the mapping of the decoder's own arithmetic.
  auto mx = [](double x) { return static_cast<float>(x) * 1024.0f / 2000.0f; };
  auto my = [](double y) { return static_cast<float>(y) * 1024.0f / 1000.0f; };
  struct Case {
    const char* name;
    Prompt prompt;
    // A box is x, y, width and height, so {200, 100, 400, 300} yields the corners (200, 100) and
    // (600, 400), labelled 2 and 3 after the user's points. Points outside the image are not
    // clamped: y = 1200 maps to 1228.8.
    std::vector<float> points;  // x, y pairs in model space
    std::vector<float> labels;
  } cases[] = {
      {"two points and a box",
       Prompt{{{500, 250, true}, {100, 900, false}}, PromptBox{200, 100, 400, 300}},
       {mx(500), my(250), mx(100), my(900), mx(200), my(100), mx(600), my(400)},
       {1, 0, 2, 3}},
      {"a box only, no padding point", Prompt{{}, PromptBox{0.5, 999.5, 1999.5, 0.5}},
       {mx(0.5), my(999.5), mx(2000), my(1000)}, {2, 3}},
      {"points only", Prompt{{{1999, 1, false}, {-10, 1200, true}}, std::nullopt},
       {mx(1999), my(1), mx(-10), my(1200)}, {0, 1}},
  };
  for (const Case& c : cases) {
    auto p = engine->predict(geometry(2000, 1000, 1024.0f), c.prompt);
    ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    const std::size_t n = c.labels.size();
    // The probe's list begins with the point count and the size sent as "orig_im_size", which is
    // the 1024 x 1024 square and not the 2000 x 1000 image. Two points and a box make n = 4 and 3
    // + 8 + 4 = 15 scores.
    std::vector<float> expected{static_cast<float>(n), 1024.0f, 1024.0f};
    expected.insert(expected.end(), c.points.begin(), c.points.end());
    expected.insert(expected.end(), c.labels.begin(), c.labels.end());
    EXPECT_EQ(p->scores, expected) << c.name;
    ASSERT_EQ(p->masks.size(), expected.size()) << c.name;
    EXPECT_EQ(p->masks[0].width, 64u) << c.name;
    EXPECT_EQ(p->masks[0].logits[0], 10.0f) << c.name;
  }
}

TEST(Predict, TheEmbeddingsAreReadAndLeftAsTheyWere) {
  // The decoder negates and clips each embedding, work the runtime may do in the input's own
  // memory; the embeddings are the cache's, shared with every other reader.
  auto engine = sam2_with_decoder(kExtra / "inplace-decoder" / kDecoderFile);
  ASSERT_TRUE(engine);
  Embeddings e = geometry(100, 100, 1024.0f);
  e.tensors.clear();
  for (std::int64_t channels : {4, 8, 16}) {
    Tensor t{{1, channels, 8, 8}, Tensor::Values(static_cast<std::size_t>(channels * 64))};
    // Both signs are present, so negating would change every value and clipping some of them. The
    // -0.5 entries become 0.5, while the 0.25 entries turn negative and add nothing to the sums.
    for (std::size_t i = 0; i < t.data.size(); ++i) t.data[i] = i % 2 == 0 ? -0.5f : 0.25f;
    e.tensors.push_back(std::move(t));
  }
  const Embeddings before = e;
  // The second run would expose memory overwritten by the first: a stored 0.5 would be negated and
  // clipped to 0, and the sum would shrink. With 4 channels there are 256 values, 128 of them
  // -0.5, giving 64 each time.
  for (int run = 0; run < 2; ++run) {
    auto p = engine->predict(e, Prompt{{{1, 1, true}}, std::nullopt});
    ASSERT_TRUE(p) << p.error().message();
    // Half of each tensor's values are -0.5: the sums of their negations.
    EXPECT_EQ(p->scores, (std::vector<float>{64.0f, 128.0f, 256.0f})) << run;
    for (std::size_t i = 0; i < e.tensors.size(); ++i) {
      EXPECT_EQ(e.tensors[i].shape, before.tensors[i].shape) << run;
      EXPECT_EQ(e.tensors[i].data, before.tensors[i].data) << run;
    }
  }
}

TEST(Predict, AnEmptyPromptFailsBeforeAnyDecoderWork) {
  auto engine = sam2_with_decoder(kExtra / "probe-decoder" / kDecoderFile);
  ASSERT_TRUE(engine);
  // Neither points nor a box. The padding point is added only beside a box, so it must not turn an
  // empty prompt into a valid one.
  auto p = engine->predict(geometry(10, 10, 1024.0f), Prompt{});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code(), "segmenter.inference_failed");
  EXPECT_EQ(p.error().message(), "inference failed: a prompt needs at least one point or a box");
}

TEST(Predict, TheDecodersOutputsByNameAndShape) {
  constexpr ModelFamily kSam2 = ModelFamily::Sam2;
  constexpr ModelFamily kSam3 = ModelFamily::Sam3;
  constexpr ModelFamily kEfficient = ModelFamily::EfficientSam;
  struct Case {
    const char* decoder;
    ModelFamily family;
    std::size_t masks;
    // There is one score per mask whatever the decoder returns: a fourth is dropped, a missing
    // third becomes 0, and a missing output gives zeros throughout. Absent scores are thus no
    // error, while absent or misshapen masks are.
    std::vector<float> scores;
    // Null where predict has to succeed; otherwise the full message, and the two fields above are
    // not looked at.
    const char* error;
  } cases[] = {
      {"out-masks-scores", kSam2, 3, {0.25f, 0.5f, 0.75f}, nullptr},
      {"out-no-scores", kSam2, 3, {0.0f, 0.0f, 0.0f}, nullptr},
      {"out-four-scores", kSam2, 3, {0.25f, 0.5f, 0.75f}, nullptr},
      {"out-two-scores", kSam2, 3, {0.25f, 0.5f, 0.0f}, nullptr},
      {"out-empty-plane", kSam2, 0, {}, "inference failed: decoder returned an empty mask"},
      {"out-rank-one", kSam2, 0, {}, "inference failed: pred_masks had rank 1"},
      {"out-rank-one-fallback", kSam2, 0, {}, "inference failed: pred_masks had rank 1"},
      {"out-no-masks", kSam2, 0, {}, "inference failed: decoder output pred_masks missing"},
      // Fallback names for every family, and errors that name the family's own mask output.
      {"out-masks-scores", kSam3, 3, {0.25f, 0.5f, 0.75f}, nullptr},
      {"efficientsam-out-masks-scores", kEfficient, 3, {0.25f, 0.5f, 0.75f}, nullptr},
      {"efficientsam-out-rank-one", kEfficient, 0, {}, "inference failed: output_masks had rank 1"},
      {"efficientsam-out-rank-one-fallback", kEfficient, 0, {}, "inference failed: output_masks had rank 1"},
      {"efficientsam-out-no-masks", kEfficient, 0, {}, "inference failed: decoder output output_masks missing"},
  };
  for (const Case& c : cases) {
    auto engine = c.family == kEfficient ? efficientsam_with_decoder(kExtra / c.decoder / kEfficientDecoder)
                                         : sam2_with_decoder(kExtra / c.decoder / kDecoderFile, c.family);
    ASSERT_TRUE(engine) << c.decoder;
    auto p = engine->predict(geometry(100, 100, 1024.0f), Prompt{{{1, 1, true}}, std::nullopt});
    if (c.error != nullptr) {
      ASSERT_FALSE(p) << c.decoder;
      EXPECT_EQ(p.error().message(), c.error) << c.decoder;
      continue;
    }
    ASSERT_TRUE(p) << c.decoder << ": " << p.error().message();
    // Has to stop the test on a mismatch, because masks[1] is read below.
    ASSERT_EQ(p->masks.size(), c.masks) << c.decoder;
    EXPECT_EQ(p->scores, c.scores) << c.decoder;
    // Each plane has 64 values, so the second starts at offset 64 of the output; this value pins
    // that offset.
    EXPECT_EQ(p->masks[1].logits[0], 64.5f) << c.decoder;  // the second 8 x 8 plane
  }
}

}  // namespace
}  // namespace kestrova::segmenter::engine
