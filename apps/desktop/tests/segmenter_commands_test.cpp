// The segmentation assistant's commands over stand-in models: provider settings, the status,
// activation and its cheap path, removal, job cancel, one download per model at a time, and
// the published files that stand-ins cannot pass for.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "commands/segmenter/activation.hpp"
#include "commands/segmenter/catalogue.hpp"
#include "commands/segmenter/download.hpp"
#include "commands/segmenter/jobs.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/sha256.hpp"
#include "kestrova/testing/build_paths.hpp"
#include "kestrova/testing/loopback_http.hpp"
#include "project/app_state.hpp"
#include "project/temp_dir.hpp"
#include "support/fake_app.hpp"
#include "kestrova/testing/scoped_env.hpp"

namespace kestrova::desktop::commands::segmenter {
namespace {

namespace fs = std::filesystem;
namespace kt = desktop::test;
using kestrova::segmenter::engine::ExecutionProviderChoice;
using P = ExecutionProviderChoice;

// Replaces the whole settings file with this one key. The stream is a temporary, so the file is
// closed when the statement ends and the next activation can read it. The provider text is
// inserted as it is and must not need JSON escaping.
void write_provider(const fs::path& app_data, std::string_view provider) {
  fs::create_directories(app_data);
  std::ofstream(app_data / "app-settings.json") << R"({"smartSelectProvider": ")" << provider << R"("})";
}

class SegmenterCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(kestrova::test_support::standin_models_dir(), app_.path() / "models", fs::copy_options::recursive);
    state_ = desktop::testing::make_state(app_.path());
  }
  // Activates a model and gives its status as JSON, or an object with only the error code. Looking
  // up a missing key on a non-const JSON object yields null, so a check such as ready == true
  // fails plainly instead of throwing.
  nlohmann::ordered_json activate_json(const std::string& id) {
    auto s = activate(*state_, id);
    if (!s) return {{"error", s.error().code}};
    return to_json(*s);
  }

  desktop::testing::ScratchDir app_;
  std::shared_ptr<state::AppState> state_;
};

// Matching is exact. An empty text, upper case and even the mixed-case coreMl, which the status
// itself uses as a spelling, all fall back to Auto.
TEST(ProviderSetting, OnlyTheFiveLowerCaseSpellings) {
  struct Row {
    std::string_view text;
    P choice;
  } rows[] = {{"cpu", P::Cpu},    {"coreml", P::CoreMl}, {"directml", P::DirectMl}, {"cuda", P::Cuda},
              {"tensorrt", P::TensorRt}, {"auto", P::Auto}, {"", P::Auto},       {"CPU", P::Auto},
              {"coreMl", P::Auto}};
  for (const Row& r : rows) EXPECT_EQ(provider_from_text(r.text), r.choice) << r.text;
  desktop::testing::ScratchDir app;
  // A missing file is no error and means Auto.
  EXPECT_EQ(provider_from_settings(app.path()), P::Auto);  // no settings file
  write_provider(app.path(), "cuda");
  EXPECT_EQ(provider_from_settings(app.path()), P::Cuda);
}

// With no engine the status depends on the setting alone. Auto and CPU are met as they stand and
// get no note, while the four accelerators fall back to CPU with a note naming the edition to
// install.
TEST(SegmenterStatusJson, WithoutAModelForEachSetting) {
  struct Row {
    P setting;
    const char* requested;
    nlohmann::ordered_json note;
  } rows[] = {
      {P::Auto, "auto", nullptr},
      {P::Cpu, "cpu", nullptr},
      {P::CoreMl, "coreMl", "This is the CPU edition. Install the CoreML edition to use that provider."},
      {P::DirectMl, "directMl", "This is the CPU edition. Install the DirectML edition to use that provider."},
      {P::Cuda, "cuda", "This is the CPU edition. Install the CUDA edition to use that provider."},
      {P::TensorRt, "tensorRt", "This is the CPU edition. Install the TensorRT edition to use that provider."},
  };
  for (const Row& r : rows) {
    // The last encode time is passed in separately from the engine, so 12 must appear even though
    // there is no engine.
    const auto j = to_json(status_from_engine(nullptr, r.setting, 12));
    // An ordered JSON object compares its keys in sequence, so this also fixes the order in which
    // the status is written. The requested provider is spelled in camel case here, unlike the
    // lower-case spelling of the settings file.
    nlohmann::ordered_json expected = {
        {"activeModelId", nullptr},
        {"activeProvider", nullptr},
        {"diagnostics",
         {{"requestedProvider", r.requested},
          {"compiledProvider", nullptr},
          {"selectedProvider", "cpu"},
          {"fallbackReason", r.note},
          {"encoderPlacement", "notRun"},
          {"decoderPlacement", "notRun"}}},
        {"availableProviders", {"auto", "cpu"}},
        {"lastEncodeMs", 12},
        {"ready", false}};
    EXPECT_EQ(j, expected) << r.requested;
  }
}

TEST(SegmenterJobs, ErrorsGetTheirOwnCorrelationIds) {
  namespace se = kestrova::segmenter::error;
  // The fields are the name, the expected size and the actual size, so 512 and 100 come out as
  // "was 100 bytes but 512 were expected". Swapping the two numbers would show in the message.
  auto a = to_error_envelope(se::SizeMismatch{"a.onnx", 512, 100});
  auto b = to_error_envelope(se::SizeMismatch{"a.onnx", 512, 100});
  EXPECT_EQ(a.code, "segmenter.size_mismatch");
  EXPECT_EQ(a.message, "a.onnx was 100 bytes but 512 were expected");
  // The two errors are equal in content, so a differing id shows that each conversion makes its
  // own and that two reports of the same failure can be told apart.
  EXPECT_NE(a.correlation_id, b.correlation_id);
  EXPECT_EQ(a.correlation_id.size(), 26u);
}

// Follows one job's cancel flag from registration to removal, with a second job beside it to show
// that cancelling is confined to the id that was named.
TEST(SegmenterJobs, CancelOfUnknownTwiceAndAfterCleanup) {
  desktop::testing::ScratchDir app;
  auto state = desktop::testing::make_state(app.path());
  // The flag is shared with the registry, so it can still be read here after the job has been
  // removed.
  auto flag = state->segmenter_jobs.enter_job("job-a").cancel;
  auto other = state->segmenter_jobs.enter_job("job-b").cancel;
  EXPECT_FALSE(state->segmenter_jobs.cancel("never"));
  EXPECT_FALSE(jobs::cancel(*state, kKind, "never")) << "an unknown id is no error";
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(state->segmenter_jobs.cancel("job-a"));
  // As long as the job is registered, a repeated cancel answers true again. The answer tells
  // whether the job is known, not whether this call changed anything.
  EXPECT_TRUE(state->segmenter_jobs.cancel("job-a"));
  EXPECT_TRUE(flag->load());
  state->segmenter_jobs.remove("job-a");
  // Removing a job that is already gone does nothing, so clean-up may run more than once.
  state->segmenter_jobs.remove("job-a");
  // After removal the id counts as unknown, just like one that was not registered at all.
  EXPECT_FALSE(state->segmenter_jobs.cancel("job-a"));
  EXPECT_FALSE(other->load());
}

// Compares whole dumped texts, so a renamed, added or reordered key shows up here.
TEST(SegmenterJobs, EventPayloads) {
  EXPECT_EQ(to_json(job_event::Progress{"j", "m", "download", 1, 2}).dump(),
            R"({"type":"progress","jobId":"j","modelId":"m","phase":"download","doneBytes":1,"totalBytes":2})");
  EXPECT_EQ(to_json(job_event::ImageReady{"j", "img_01HZX", "m"}).dump(),
            R"({"type":"imageReady","jobId":"j","imageId":"img_01HZX","modelId":"m"})");
  EXPECT_EQ(to_json(job_event::Cancelled{"j"}).dump(), R"({"type":"cancelled","jobId":"j"})");
}

// Activating the active model again keeps its engine as long as the provider setting is the same.
// A changed setting builds a new engine and drops what was measured on the old one.
TEST_F(SegmenterCommands, CheapPathThenARebuildWhenTheProviderChanges) {
  write_provider(app_.path(), "auto");
  auto first = activate_json("efficientsam-s");
  ASSERT_EQ(first["ready"], true) << first.dump();
  EXPECT_EQ(first["diagnostics"]["fallbackReason"], nullptr);
  EXPECT_EQ(first["diagnostics"]["encoderPlacement"], "cpu");
  EXPECT_EQ(first["activeProvider"], "CPU");
  // Holding the engine keeps it alive, so its address cannot be given to a new one and the later
  // comparison truly tells the two apart.
  auto engine = state_->segmenter->active_engine();
  *state_->segmenter->last_encode_ms.lock_recover() = 5;

  // The value 5 was planted as a marker. It survives when the engine is reused and turns into null
  // when it is rebuilt.
  auto again = activate_json("efficientsam-s");
  EXPECT_EQ(state_->segmenter->active_engine(), engine);
  EXPECT_EQ(again["lastEncodeMs"], 5);

  // The setting is read from the file at each activation, so no other call is needed to make the
  // change take effect.
  write_provider(app_.path(), "cuda");
  auto rebuilt = activate_json("efficientsam-s");
  EXPECT_NE(state_->segmenter->active_engine(), engine);
  EXPECT_EQ(rebuilt["lastEncodeMs"], nullptr);
  EXPECT_EQ(rebuilt["diagnostics"]["requestedProvider"], "cuda");
  // The engine is rebuilt although both settings end up on the CPU: the requested provider has
  // changed, and with it the fallback note.
  EXPECT_EQ(rebuilt["diagnostics"]["selectedProvider"], "cpu");
  EXPECT_EQ(rebuilt["diagnostics"]["fallbackReason"],
            "This is the CPU edition. Install the CUDA edition to use that provider.");
}

// A quantised model has its own reason for running on the CPU, and this takes the place of the
// note about the edition. Only an explicit wish for the CPU leaves nothing to explain.
TEST_F(SegmenterCommands, QuantisedModelNotes) {
  // The coreMl row is not one of the accepted spellings, so it is read as Auto and its note speaks
  // of Auto, not of CoreML.
  struct Row {
    std::string_view setting;
    nlohmann::ordered_json note;
  } rows[] = {{"auto",
               "SAM 2.1 (Small) is an integer-quantized model and runs on CPU by design. Choose an "
               "accelerator-capable model to use Auto."},
              {"coreMl",
               "SAM 2.1 (Small) is an integer-quantized model and runs on CPU by design. Choose an "
               "accelerator-capable model to use Auto."},
              {"cuda",
               "SAM 2.1 (Small) is an integer-quantized model and runs on CPU by design. Choose an "
               "accelerator-capable model to use CUDA."},
              {"cpu", nullptr}};
  for (const Row& r : rows) {
    write_provider(app_.path(), r.setting);
    auto s = activate_json("sam2.1-hiera-small");
    EXPECT_EQ(s["diagnostics"]["fallbackReason"], r.note) << r.setting;
  }
}

// The two failures differ in what they leave behind. An unknown id is refused before the active
// model is touched, while a known model whose files are incomplete costs the user the model that
// was active.
TEST_F(SegmenterCommands, UnknownIdKeepsTheModelAndAMissingDecoderUnloads) {
  ASSERT_EQ(activate_json("sam3-tracker-uint8")["ready"], true);
  auto unknown = activate(*state_, "sam3");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code, "segmenter.unknown_model");
  EXPECT_EQ(unknown.error().message, "unknown model id: sam3");
  EXPECT_EQ(to_json(status(*state_))["activeModelId"], "sam3-tracker-uint8");

  // Only the decoder is taken away and the encoder stays, so a model with some of its files counts
  // as not installed.
  fs::remove(app_.path() / "models/sam2.1-hiera-base-plus/prompt_encoder_mask_decoder_uint8.onnx");
  auto missing = activate(*state_, "sam2.1-hiera-base-plus");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "segmenter.model_not_installed");
  // The model that was active before is not brought back after the failed activation.
  EXPECT_EQ(to_json(status(*state_))["ready"], false);
}

TEST_F(SegmenterCommands, RemovingTheActiveModelUnloadsItFirst) {
  ASSERT_EQ(activate_json("sam3-tracker-fp16")["ready"], true);
  auto held = state_->segmenter->active_engine();  // a job still holding the engine keeps it
  ASSERT_TRUE(remove_model(*state_, "sam3-tracker-fp16").has_value());
  EXPECT_EQ(state_->segmenter->active_engine(), nullptr);
  EXPECT_FALSE(fs::exists(app_.path() / "models/sam3-tracker-fp16"));
  // The engine still answers after its files are deleted, because the state only gave up its own
  // reference to it.
  EXPECT_EQ(held->model_id(), "sam3-tracker-fp16");
  // Removing a known model that has no files succeeds, so the command can be repeated.
  EXPECT_TRUE(remove_model(*state_, "sam3-tracker-fp16").has_value());  // never installed now
  // The text must be the id of a known model. One that looks like a path is answered as an unknown
  // model.
  EXPECT_EQ(remove_model(*state_, "../models").error().code, "segmenter.unknown_model");
}

// Reads the whole file into memory and gives its digest in hex. A file that cannot be opened reads
// as empty, so the result would be the digest of no bytes rather than an error.
std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return platform::Sha256::hex(std::string(std::istreambuf_iterator<char>(in), {}));
}

// The stand-ins carry the real file names, so only the digests tell them from the published files.
TEST_F(SegmenterCommands, StandInsUnderTheRealNamesAreRefusedByTheirDigest) {
  struct Row {
    std::string_view model;
    std::string_view name;
    std::string_view first_file;
    std::string_view expected;
  } rows[] = {
      {"efficientsam-s", "EfficientSAM (Small)", "efficientsam_s_encoder.onnx",
       "3eea4544db4647570ca5bea8ab6bbe057f2fc767ad089c14b8f67f482a2493ed"},
      {"sam3-tracker-fp16", "SAM 3 (GPU)", "vision_encoder_fp16.onnx",
       "f8c52be6de99124bb17f25792054406abc482ce3502166f948d5c5849cd14d02"},
  };
  for (const Row& r : rows) {
    const fs::path given = app_.path() / "given" / r.model;
    fs::create_directories(given);
    std::vector<std::string> paths;
    // The file list comes from the registry, so the set stays complete if a model gains a file.
    for (const auto& f : kestrova::segmenter::registry::find(r.model)->files) {
      fs::copy_file(app_.path() / "models" / r.model / f.name, given / f.name);
      paths.push_back((given / f.name).string());
    }
    fs::remove_all(app_.path() / "models" / r.model);
    // Made anew for each row, so the count of one entry below covers this install alone.
    platform::log::ScopedCapture log;
    auto refused = install_from_files(*state_, r.model, paths);
    ASSERT_FALSE(refused.has_value()) << r.model;
    EXPECT_EQ(refused.error().code, "segmenter.checksum_mismatch");
    EXPECT_EQ(refused.error().message, "Couldn't install " + std::string(r.name) + ": " + std::string(r.first_file) +
                                           " is not the published file (its checksum doesn't match). Use the "
                                           "model's files exactly as published.");
    // The digests stay in the log.
    const auto logged = log.sink().find("a model could not be downloaded or installed");
    ASSERT_EQ(logged.size(), 1u);
    // The entry's fields are read by position, and the fourth one holds the technical text. It has
    // both digests, which the message for the user leaves out.
    EXPECT_EQ(logged[0].fields[3].second,
              std::string(r.first_file) + " did not match its expected checksum (expected " + std::string(r.expected) +
                  ", got " + file_sha256(given / r.first_file) +
                  ") \u2014 the download was corrupted or the file was tampered with");
    // The check throws if the folder is missing, so this expects the model's folder to exist with
    // no partial or refused file left in it.
    EXPECT_TRUE(fs::is_empty(app_.path() / "models" / r.model)) << r.model;
  }
}

// The exact size catches a text that was cut short or padded, and the first line catches the wrong
// licence.
TEST(SegmenterCatalogue, EachModelAnswersItsWholeTerms) {
  struct Row {
    std::string_view model;
    std::size_t size;
    std::string_view first_line;
  } rows[] = {{"sam3-tracker-uint8", 7353, "SAM License\n"},
              {"sam3-tracker-fp16", 7353, "SAM License\n"},
              {"efficientsam-s", 1078, "MIT License\n"}};
  for (const Row& r : rows) {
    auto text = model_license(r.model);
    ASSERT_TRUE(text.has_value()) << r.model;
    EXPECT_EQ(text->size(), r.size) << r.model;
    EXPECT_TRUE(text->starts_with(r.first_line)) << r.model;
  }
  // The digest fixes the text of this licence down to the byte, so any change to its wording or
  // line ends has to be made here as well.
  EXPECT_EQ(platform::Sha256::hex(*model_license("sam3-tracker-uint8")),
            "4dea99bfaa016e21bc860d73f344236bd1e5c4977d1a9a8fd32f822b500ae1be");
  EXPECT_EQ(model_license("sam3").error().code, "segmenter.unknown_model");
}

// Two requests for one model must end up with one job. The download is held up on purpose so that
// the first job is surely still running when the second request comes, and is then cancelled to
// see how it ends.
TEST_F(SegmenterCommands, ASecondDownloadOfTheSameModelAnswersTheRunningJob) {
  desktop::testing::ScratchDir served;
  // The server accepts the connection but stalls on the connect request, so the download neither
  // finishes nor fails by itself.
  kestrova::test_support::LoopbackServer proxy(kestrova::test_support::source_dir(), served.path(), {}, /*stall_connect=*/true);
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("ALL_PROXY", address.c_str(), 1);
  fs::remove_all(app_.path() / "models" / "efficientsam-s");
  auto app = std::make_shared<kt::FakeApp>();
  auto first = download_start(state_, app, "efficientsam-s");
  auto second = download_start(state_, app, "efficientsam-s");
  ASSERT_TRUE(std::holds_alternative<Json>(first));
  ASSERT_TRUE(std::holds_alternative<Json>(second));
  const std::string job = std::get<Json>(first).get<std::string>();
  // The second caller gets the id of the running job and can follow or cancel it as if it had
  // started it.
  EXPECT_EQ(std::get<Json>(second).get<std::string>(), job);
  EXPECT_EQ(state_->segmenter_jobs.size(), 1u);
  // Gives the job time to reach the stalled connection, so that the cancel has to interrupt a
  // waiting transfer and not just a job that has yet to start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(state_->segmenter_jobs.cancel(job));
  // An upper limit, so that a job that does not react to the cancel fails the test instead of
  // hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The job lets go of its registration before its final event, so wait for the event.
  const auto ended = [&] {
    // Any event other than progress counts as the end, so a job that failed or finished is noticed
    // as well and is then judged below.
    for (const auto& [name, payload] : app->emitted())
      if (payload["type"] != "progress") return true;
    return false;
  };
  while (!ended() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::unsetenv("ALL_PROXY");
  ASSERT_EQ(state_->segmenter_jobs.size(), 0u);
  // Counts the closing events: exactly one is allowed, and it must be the cancelled one.
  int terminal = 0;
  for (const auto& [name, payload] : app->emitted()) {
    EXPECT_EQ(name, "segmenter-job");
    if (payload["type"] != "progress") {
      ++terminal;
      EXPECT_EQ(payload["type"], "cancelled") << payload.dump();
    }
  }
  EXPECT_EQ(terminal, 1);
}

// Its files could never pass their check: no job, whatever its terms, with the window's words.
TEST_F(SegmenterCommands, AModelWhoseChecksumsAreNotKnownIsRefusedAtTheStart) {
  // The terms of this model are recorded as accepted, so its refusal below cannot come from a
  // missing acceptance.
  desktop::testing::write_text(app_.path() / "app-settings.json", R"({"acceptedModelLicenses": ["sam3-tracker-uint8"]})");
  // Nothing listens on this port, so the one download that does start fails quickly without
  // reaching a real server.
  const kestrova::test_support::ScopedEnv proxy("ALL_PROXY", "http://127.0.0.1:" + std::to_string(kestrova::test_support::closed_port()));
  struct Row {
    std::string_view model;
    bool refused;
  } rows[] = {{"sam2.1-hiera-small", true}, {"sam2.1-hiera-base-plus", true}, {"sam3-tracker-uint8", true},
              {"efficientsam-s", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.model);
    fs::remove_all(app_.path() / "models" / std::string(r.model));
    auto app = std::make_shared<kt::FakeApp>();
    auto started = download_start(state_, app, r.model);
    // The model with known checksums is the counterexample: it starts a job under the same
    // conditions, so the other refusals are due to their checksums.
    if (!r.refused) {
      EXPECT_TRUE(std::holds_alternative<Json>(started));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<domain::ErrorEnvelope>(started));
    EXPECT_EQ(std::get<domain::ErrorEnvelope>(started).code, "segmenter.checksums_unknown");
    EXPECT_EQ(std::get<domain::ErrorEnvelope>(started).message,
              "The checksums of this model's files are not yet known, so it can't be downloaded or installed yet.");
    // The refusal comes before any trace of a job: no registration, no download claim and no event
    // for the window.
    EXPECT_EQ(state_->segmenter_jobs.size(), 0u);
    EXPECT_TRUE(state_->segmenter->downloads.lock_recover()->empty());
    EXPECT_TRUE(app->emitted().empty());
  }
  // The accepted download may still be running. It is stopped and waited for here, while the state
  // and the proxy setting are still in place.
  state_->scheduler.stop();
  state_->segmenter_jobs.cancel_all();
  EXPECT_TRUE(state_->scheduler.wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

// With no network the job fails at once; the user reads the model's name and what to do, the
// log keeps the client's own text.
TEST_F(SegmenterCommands, AFailedDownloadNamesTheModelAndWhatToDo) {
  // A proxy address on which nothing listens stands for having no network: the connection is
  // refused at once, with no timeout to wait for.
  const std::string address = "http://127.0.0.1:" + std::to_string(kestrova::test_support::closed_port());
  ::setenv("ALL_PROXY", address.c_str(), 1);
  // Opened before the job starts, because the entry is written while the job runs and would
  // otherwise be missed.
  platform::log::ScopedCapture log;
  fs::remove_all(app_.path() / "models" / "efficientsam-s");
  auto app = std::make_shared<kt::FakeApp>();
  auto job = download_start(state_, app, "efficientsam-s");
  ASSERT_TRUE(std::holds_alternative<Json>(job));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Gives a copy of the first failed event, or nothing while there is none, so it serves both for
  // polling and for reading the result.
  const auto failed = [&]() -> std::optional<nlohmann::ordered_json> {
    for (const auto& [name, payload] : app->emitted())
      if (payload["type"] == "failed") return payload;
    return std::nullopt;
  };
  // The job runs on a worker, so the test polls for its event up to the deadline. If none comes,
  // the check after the loop reports it.
  while (!failed() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(failed().has_value());
  EXPECT_EQ((*failed())["error"]["code"], "segmenter.download_failed");
  EXPECT_EQ((*failed())["error"]["message"],
            "Couldn't download EfficientSAM (Small): the model server can't be reached. Check the connection, or "
            "install from model files you already have.");
  const auto logged = log.sink().find("a model could not be downloaded or installed");
  ASSERT_EQ(logged.size(), 1u);
  // Only the beginning is compared, because the rest is the network client's own wording and may
  // differ between systems.
  EXPECT_TRUE(logged[0].fields[3].second.get<std::string>().starts_with("download of efficientsam_s_encoder.onnx failed: "))
      << logged[0].fields[3].second.dump();
}

// Paths are matched by their last component; one that names no file provides nothing.
TEST_F(SegmenterCommands, AnInstallMissingAFileNamesIt) {
  const fs::path given = app_.path() / "given";
  fs::create_directories(given / "efficientsam_s_decoder.onnx");  // a folder, not the file
  fs::copy_file(app_.path() / "models" / "efficientsam-s" / "efficientsam_s_encoder.onnx",
                given / "efficientsam_s_encoder.onnx");
  // Both file names are offered, but the decoder is a folder. The encoder is looked at first and
  // fails its checksum, so this call does not get as far as the missing decoder.
  const auto refused = install_from_files(
      *state_, "efficientsam-s",
      {(given / "efficientsam_s_encoder.onnx").string(), (given / "efficientsam_s_decoder.onnx").string()});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "segmenter.checksum_mismatch");  // the encoder comes first
  // The same two paths are offered again, but now nothing exists at the first one. A matching name
  // in the list is not enough, and the encoder is reported as missing.
  fs::remove(given / "efficientsam_s_encoder.onnx");
  const auto missing = install_from_files(*state_, "efficientsam-s",
                                          {(given / "efficientsam_s_encoder.onnx").string(),
                                           (given / "efficientsam_s_decoder.onnx").string()});
  ASSERT_FALSE(missing.has_value());
  // An install that lacks a file shares its code with a failed download, so only the message tells
  // them apart.
  EXPECT_EQ(missing.error().code, "segmenter.download_failed");
  EXPECT_EQ(missing.error().message,
            "Couldn't install EfficientSAM (Small): there is no file named efficientsam_s_encoder.onnx. Choose the "
            "folder that holds all of the model's files.");
}

}  // namespace
}  // namespace kestrova::desktop::commands::segmenter
