#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kestrova/segmenter/engine.hpp"
#include "kestrova/testing/build_paths.hpp"
#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::segmenter::engine {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using P = ExecutionProviderChoice;

const fs::path kStandins = kestrova::test_support::standin_models_dir();
// Built from kStandins, so it has to stay below it: within one file such constants are initialised
// in the order of their declaration.
const fs::path kSmall = kStandins / "sam2.1-hiera-small";
constexpr const char* kSamEncoder = "vision_encoder_uint8.onnx";
constexpr const char* kSamDecoder = "prompt_encoder_mask_decoder_uint8.onnx";

// The two spellings are separate contracts: CoreMl is "coreMl" in JSON but "CoreML" for display,
// so neither can be derived from the other by changing the case of one letter.
TEST(Providers, JsonFormsAndNames) {
  struct Row {
    P p;
    std::string_view json, display;
  } rows[] = {{P::Auto, "auto", "Auto"},       {P::Cpu, "cpu", "CPU"},        {P::CoreMl, "coreMl", "CoreML"},
              {P::DirectMl, "directMl", "DirectML"}, {P::Cuda, "cuda", "CUDA"}, {P::TensorRt, "tensorRt", "TensorRT"}};
  for (const Row& r : rows) {
    EXPECT_EQ(json_form(r.p), r.json);
    EXPECT_EQ(display_name(r.p), r.display);
  }
}

// A placement without data becomes a bare JSON string, while one that carries data becomes an
// object with a single key. A reader of this JSON has to accept both shapes.
TEST(Providers, PlacementJson) {
  EXPECT_EQ(to_json(NodePlacement{placement::NotRun{}}).dump(), "\"notRun\"");
  EXPECT_EQ(to_json(NodePlacement{placement::Pending{}}).dump(), "\"pending\"");
  EXPECT_EQ(to_json(NodePlacement{placement::Cpu{}}).dump(), "\"cpu\"");
  EXPECT_EQ(to_json(NodePlacement{placement::Verified{40}}).dump(), R"({"verified":{"acceleratedNodeEvents":40}})");
  EXPECT_EQ(to_json(NodePlacement{placement::Unverified{"why"}}).dump(), R"({"unverified":{"detail":"why"}})");
}

// One thread fewer than the processor count, but at least one: 8 gives 7 and 2 gives 1, while 1
// gives 1 and not 0, which ONNX Runtime would read as leave to choose. An unknown count also gives
// 1.
TEST(Sessions, IntraOpThreads) {
  EXPECT_EQ(intra_op_threads_for(8), 7);
  EXPECT_EQ(intra_op_threads_for(2), 1);
  EXPECT_EQ(intra_op_threads_for(1), 1);
  EXPECT_EQ(intra_op_threads_for(std::nullopt), 1);
  // The host's own count varies, so only the lower bound can be tested.
  EXPECT_GE(intra_op_threads(), 1);
}

TEST(Sessions, StandInsOfEveryFamilyPassTheirChecks) {
  struct Row {
    const char* id;
    const char* encoder;
    const char* decoder;
    registry::ModelFamily family;
  } rows[] = {{"sam2.1-hiera-small", kSamEncoder, kSamDecoder, registry::ModelFamily::Sam2},
              {"efficientsam-s", "efficientsam_s_encoder.onnx", "efficientsam_s_decoder.onnx",
               registry::ModelFamily::EfficientSam},
              {"sam3-tracker-fp16", "vision_encoder_fp16.onnx", "prompt_encoder_mask_decoder_fp16.onnx",
               registry::ModelFamily::Sam3}};
  for (const Row& r : rows) {
    // CUDA is requested and the CPU must come out, so each row also covers falling back while
    // sessions are built: the call still succeeds, and selected tells what is really used.
    auto pair = build_session_pair(r.id, kStandins / r.id / r.encoder, kStandins / r.id / r.decoder, P::Cuda);
    // The streamed operands are evaluated only when the assertion fails, so pair.error() is not
    // touched on a pair that holds a value.
    ASSERT_TRUE(pair.has_value()) << r.id << ": " << pair.error().message();
    EXPECT_EQ(pair->selected, P::Cpu);
    EXPECT_TRUE(check_family_inputs(*pair, r.id, r.family).has_value()) << r.id;
  }
}

TEST(Sessions, BrokenFilesNameTheFailingSide) {
  const fs::path bad = kStandins / "broken" / "not-a-model";
  auto one = build_session_pair("m", bad / kSamEncoder, kSmall / kSamDecoder, P::Cpu);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().code(), "segmenter.no_provider");
  const std::string d1 = std::get<error::NoProvider>(one.error().value()).detail;
  EXPECT_TRUE(d1.starts_with("CPU: encoder: ")) << d1;
  // Only the encoder file is bad here, so the detail must not blame the decoder. The search covers
  // the whole detail, including any text passed on from the runtime.
  EXPECT_EQ(d1.find("decoder: "), std::string::npos) << d1;

  auto both = build_session_pair("m", bad / kSamEncoder, bad / kSamDecoder, P::Cpu);
  ASSERT_FALSE(both.has_value());
  const std::string d2 = std::get<error::NoProvider>(both.error().value()).detail;
  EXPECT_TRUE(d2.starts_with("CPU: encoder: ")) << d2;
  // The decoder is tried even though the encoder has already failed, and both reasons land in one
  // entry: "CPU: encoder: ..., decoder: ...".
  EXPECT_NE(d2.find(", decoder: "), std::string::npos) << d2;
  EXPECT_EQ(d2.find("; "), std::string::npos) << d2;
}

TEST(Sessions, SignatureMismatches) {
  auto labels = build_session_pair("sam2.1-hiera-small", kStandins / "broken/float-labels" / kSamEncoder,
                                   kStandins / "broken/float-labels" / kSamDecoder, P::Cpu);
  // Building succeeds although the label type is wrong: the signature is compared only by
  // check_family_inputs, so a caller has to run that step as well.
  ASSERT_TRUE(labels.has_value());
  auto r = check_family_inputs(*labels, "sam2.1-hiera-small", registry::ModelFamily::Sam2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "sam2.1-hiera-small: input_labels is tensor(float) in the model file, but this build sends tensor(int64) "
            "\u2014 the model does not match the family it is registered under");

  auto boxes = build_session_pair("m", kStandins / "broken/no-boxes" / kSamEncoder,
                                  kStandins / "broken/no-boxes" / kSamDecoder, P::Cpu);
  ASSERT_TRUE(boxes.has_value());
  r = check_family_inputs(*boxes, "m", registry::ModelFamily::Sam2);
  ASSERT_FALSE(r.has_value());
  const auto& found = std::get<error::ModelSignatureMismatch>(r.error().value());
  EXPECT_EQ(found.input, "input_boxes");
  // For an input that is not there, found lists the names the graph does declare in place of a
  // type.
  EXPECT_EQ(found.found,
            "absent \u2014 the graph declares [\"input_points\", \"input_labels\", \"image_embeddings.0\", "
            "\"image_embeddings.1\", \"image_embeddings.2\"]");
}

TEST(Sessions, CheckInputOnDeclaredLists) {
  // Each entry holds a name, whether it is a tensor, the element type and the type's text.
  // "labels" appears twice with different types, so the int64 check below passes only if the first
  // entry decides.
  const std::vector<ValueInfo> declared = {
      {"labels", true, kElementInt64, "tensor(int64)"},
      {"labels", true, kElementFloat, "tensor(float)"},
      {"seq", false, 0, "seq(tensor(float))"},
      {"half", true, kElementFloat16, "tensor(float16)"},
  };
  EXPECT_TRUE(check_input(declared, "m", "labels", true).has_value());  // the first one counts
  // The last argument selects int64 when true and float when false. A sequence fails either way,
  // and its stored text is reported unchanged.
  auto r = check_input(declared, "m", "seq", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(std::get<error::ModelSignatureMismatch>(r.error().value()).found, "seq(tensor(float))");
  // Half precision is not accepted in place of float, even though both are floating-point tensors.
  r = check_input(declared, "m", "half", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(std::get<error::ModelSignatureMismatch>(r.error().value()).found, "tensor(float16)");
  EXPECT_EQ(std::get<error::ModelSignatureMismatch>(r.error().value()).expected, "tensor(float)");
}

// An engine of CPU sessions that believes it runs on an accelerator.
std::shared_ptr<Engine> accelerated(P provider) {
  auto pair = build_session_pair("sam2.1-hiera-small", kSmall / kSamEncoder, kSmall / kSamDecoder, provider);
  // An ASSERT macro returns without a value and cannot be used in a function that returns one, so
  // a failed build is thrown and GoogleTest reports the exception.
  if (!pair) throw std::runtime_error(pair.error().message());
  Engine::Parts parts;
  parts.model_id = "sam2.1-hiera-small";
  parts.encoder_path = kSmall / kSamEncoder;
  parts.decoder_path = kSmall / kSamDecoder;
  parts.encoder = std::move(pair->encoder);
  parts.decoder = std::move(pair->decoder);
  // Taken from the argument and not from pair->selected, which can be Cpu after a request for
  // Cuda. With the real value there would be nothing left to demote or to verify.
  parts.provider = provider;
  parts.requested_provider = provider;
  parts.diagnostics.requested_provider = provider;
  parts.diagnostics.selected_provider = provider;
  // Pending is set even for P::Cpu; the last test expects such an engine to end up with placement
  // Cpu all the same.
  parts.diagnostics.encoder_placement = placement::Pending{};
  parts.diagnostics.decoder_placement = placement::Pending{};
  return std::make_shared<Engine>(std::move(parts));
}

// Both the provider and the error text decide. "out of memory" does not demote an engine already
// on the CPU, a shape mismatch does not demote one on CUDA, and a DirectML marker counts even when
// the provider is CoreML.
TEST(Fallback, ShouldDemote) {
  struct Case {
    P provider;
    std::string_view detail;
    bool demote;
  } cases[] = {{P::Cuda, "CUBLAS_STATUS_ALLOC_FAILED", true},
               {P::CoreMl, "error in DmlCommandRecorder", true},
               {P::Cuda, "shape mismatch in node 3", false},
               {P::Cpu, "out of memory", false},
               {P::TensorRt, "GPU=0 failed", true}};
  for (const Case& c : cases) EXPECT_EQ(accelerated(c.provider)->should_demote(c.detail), c.demote) << c.detail;
}

TEST(Fallback, OneDemotionThenTheRetryOnTheCpu) {
  auto engine = accelerated(P::Cuda);
  int attempts = 0;
  // Fails on the first call and succeeds on the second, so 42 with two attempts proves a single
  // retry.
  auto once = [&]() -> std::expected<int, SegmenterError> {
    ++attempts;
    if (attempts == 1) return std::unexpected(error::InferenceFailed{"CUDA failure 2: out of memory"});
    return 42;
  };
  auto r = engine->with_fallback<int>(once);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(engine->provider(), P::Cpu);
  {
    auto d = engine->diagnostics()->lock_recover();
    EXPECT_EQ(d->selected_provider, P::Cpu);
    EXPECT_TRUE(std::holds_alternative<placement::Cpu>(d->encoder_placement));
    EXPECT_TRUE(std::holds_alternative<placement::Cpu>(d->decoder_placement));
    // The parentheses hold the bare detail of the error, without the "inference failed: " prefix
    // that message() adds.
    EXPECT_EQ(d->fallback_reason,
              "CUDA loaded but failed during inference, so Smart Select switched to the CPU for this session. It is "
              "slower but produces the same masks. (CUDA failure 2: out of memory)");
  }
  // On the CPU now: the same failure is returned after one attempt.
  attempts = 0;
  auto always = [&]() -> std::expected<int, SegmenterError> {
    ++attempts;
    return std::unexpected(error::InferenceFailed{"cublas again"});
  };
  EXPECT_FALSE(engine->with_fallback<int>(always).has_value());
  EXPECT_EQ(attempts, 1);
}

TEST(Fallback, OnTheCpuBuilderASingleAttempt) {
  auto engine = accelerated(P::Cpu);
  int attempts = 0;
  // The same words demote a CUDA engine in the test above; here the error must come straight back,
  // as there is no slower provider to move to.
  auto r = engine->with_fallback<int>([&]() -> std::expected<int, SegmenterError> {
    ++attempts;
    return std::unexpected(error::InferenceFailed{"out of memory"});
  });
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(attempts, 1);
}

struct ProfileCase {
  std::string_view what;
  P provider;
  Stage stage;
  // Written to the profile file as it stands, so it may be something other than JSON.
  std::string text;
  const char* require;  // KESTROVA_REQUIRE_ACCELERATION, or null
  nlohmann::ordered_json expected;
};

// Returns n node events followed by one entry without "args". events(40, ...) thus has 41 entries
// and must be counted as 40, and the reader has to cope with the missing key.
std::string events(int n, std::string_view provider, std::string_view op = "Conv") {
  nlohmann::json a = nlohmann::json::array();
  for (int i = 0; i < n; ++i)
    a.push_back({{"name", "node"}, {"args", {{"provider", provider}, {"op_name", op}}}});
  a.push_back({{"name", "session"}});
  return a.dump();
}

TEST(Placement, RecordedFromTheProfile) {
  const nlohmann::ordered_json no_cuda = {
      {"unverified",
       {{"detail", "ONNX Runtime profile contained no CUDAExecutionProvider node events; the graph may have fallen "
                   "back to CPU"}}}};
  const nlohmann::ordered_json no_conv_t = {
      {"unverified", {{"detail", "ONNX Runtime profile contained no accelerator-owned ConvTranspose event"}}}};
  // A profile that cannot be parsed gives the same result as one without CUDA events. With the
  // variable set to exactly "1", a CUDA decoder also needs a ConvTranspose event; CUDA encoders
  // and CoreML decoders do not.
  const ProfileCase cases[] = {
      {"40 CUDA events", P::Cuda, Stage::Encoder, events(40, "CUDAExecutionProvider"), nullptr,
       {{"verified", {{"acceleratedNodeEvents", 40}}}}},
      {"CPU events only", P::Cuda, Stage::Encoder, events(5, "CPUExecutionProvider"), nullptr, no_cuda},
      {"not JSON", P::Cuda, Stage::Encoder, "{not json", nullptr, no_cuda},
      {"strict decoder without ConvTranspose", P::Cuda, Stage::Decoder, events(3, "CUDAExecutionProvider"), "1",
       no_conv_t},
      {"strict decoder with ConvTranspose", P::Cuda, Stage::Decoder,
       events(3, "CUDAExecutionProvider", "ConvTranspose"), "1", {{"verified", {{"acceleratedNodeEvents", 3}}}}},
      {"'true' is not '1'", P::Cuda, Stage::Decoder, events(3, "CUDAExecutionProvider"), "true",
       {{"verified", {{"acceleratedNodeEvents", 3}}}}},
      {"strict check is for CUDA decoders only", P::Cuda, Stage::Encoder, events(2, "CUDAExecutionProvider"), "1",
       {{"verified", {{"acceleratedNodeEvents", 2}}}}},
      {"CoreML", P::CoreMl, Stage::Decoder, events(4, "CoreMLExecutionProvider"), "1",
       {{"verified", {{"acceleratedNodeEvents", 4}}}}},
  };
  for (const ProfileCase& c : cases) {
    TempDir dir;
    const fs::path profile = dir / "profile.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before record_placement reads it.
    std::ofstream(profile) << c.text;
    // The environment belongs to the whole process, so each case sets or clears the variable
    // before its engine exists; otherwise the previous case's value would carry over.
    if (c.require) ::setenv("KESTROVA_REQUIRE_ACCELERATION", c.require, 1);
    else ::unsetenv("KESTROVA_REQUIRE_ACCELERATION");
    auto engine = accelerated(c.provider);
    // Stands in for ending the session's profiling and hands over the prepared path. The lambda
    // refers to the local profile, which outlives the engine because it is declared first.
    engine->set_profile_ender([&](Session&) -> std::expected<std::string, std::string> { return profile.string(); });
    auto& lock = c.stage == Stage::Encoder ? engine->encoder() : engine->decoder();
    {
      auto session = lock.lock_recover();
      engine->record_placement(**session, c.stage);
    }
    auto d = engine->diagnostics()->lock_recover();
    const auto& got = c.stage == Stage::Encoder ? d->encoder_placement : d->decoder_placement;
    const auto& other = c.stage == Stage::Encoder ? d->decoder_placement : d->encoder_placement;
    EXPECT_EQ(to_json(got), c.expected) << c.what;
    // Each stage is recorded on its own: the one that was not examined has to stay Pending.
    EXPECT_TRUE(std::holds_alternative<placement::Pending>(other)) << c.what;
    // The profile is removed once it has been handled, even when it could not be parsed.
    EXPECT_FALSE(fs::exists(profile)) << c.what;
  }
  ::unsetenv("KESTROVA_REQUIRE_ACCELERATION");
}

// A failed attempt settles the placement too: the second call finds it no longer pending and must
// not end the profile again.
TEST(Placement, CheckedOnceAndNeverOnTheCpu) {
  auto engine = accelerated(P::Cuda);
  int ended = 0;
  engine->set_profile_ender([&](Session&) -> std::expected<std::string, std::string> {
    ++ended;
    return std::unexpected(std::string("no profile"));
  });
  {
    auto session = engine->encoder().lock_recover();
    engine->record_placement(**session, Stage::Encoder);
    engine->record_placement(**session, Stage::Encoder);
  }
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(to_json(engine->diagnostics()->lock_recover()->encoder_placement),
            nlohmann::ordered_json({{"unverified", {{"detail", "ONNX Runtime profile could not be finalized: no profile"}}}}));

  auto cpu = accelerated(P::Cpu);
  cpu->set_profile_ender([&](Session&) -> std::expected<std::string, std::string> {
    ++ended;
    return std::string("/nonexistent");
  });
  {
    auto session = cpu->decoder().lock_recover();
    cpu->record_placement(**session, Stage::Decoder);
  }
  // Still 1 from the CUDA engine: on the CPU the ender is not called at all, so its nonexistent
  // path is never used.
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(std::holds_alternative<placement::Cpu>(cpu->diagnostics()->lock_recover()->decoder_placement));
}

}  // namespace
}  // namespace kestrova::segmenter::engine
