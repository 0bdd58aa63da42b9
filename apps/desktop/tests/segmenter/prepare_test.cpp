// The preparation commands and jobs over stand-in models: the refusals in their order, claims,
// priorities, the counters of the dataset job, cancellation, a refused start, and predict.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <latch>

#include "commands/segmenter/activation.hpp"
#include "commands/segmenter/decode.hpp"
#include "commands/segmenter/predict.hpp"
#include "commands/segmenter/prepare.hpp"
#include "kestrova/testing/build_paths.hpp"
#include "project/app_state.hpp"
#include "project/fixture.hpp"
#include "project/temp_dir.hpp"
#include "support/fake_app.hpp"

namespace kestrova::desktop::commands::segmenter {
namespace {

namespace fs = std::filesystem;
namespace engine = kestrova::segmenter::engine;
// The model id is also the folder name under models/ where PredictWithTheDiscDecoder swaps in
// another decoder, and it is the second half of each cache key used here.
constexpr const char* kModel = "sam2.1-hiera-small";
constexpr const char* kSamDecoder = "prompt_encoder_mask_decoder_uint8.onnx";

// Writes a PNG of one flat colour by running python3 with Pillow, so both must be installed on the
// machine that runs the tests. The path goes to the shell in single quotes and must not contain
// one itself.
void png(const fs::path& out, int w, int h) {
  fs::create_directories(out.parent_path());
  const std::string command =
      "/usr/bin/python3 -c \"import sys; from PIL import Image; Image.new('RGB', (" + std::to_string(w) + ", " +
      std::to_string(h) + "), (120, 30, 200)).save(sys.argv[1])\" '" + out.string() + "'";
  // A failed ASSERT returns from this helper only. The calling test is marked as failed but
  // carries on without its image.
  ASSERT_EQ(std::system(command.c_str()), 0);
}

// Gives the error code of a refused command and an empty string for a JSON answer, so comparing
// with an expected code also fails when the command was not refused.
std::string code_of(const Outcome& o) {
  const auto* e = std::get_if<domain::ErrorEnvelope>(&o);
  return e ? e->code : std::string();
}

class SegmenterPrepare : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy per test, because tests change the models: PredictWithTheDiscDecoder overwrites a
    // decoder file.
    fs::copy(kestrova::test_support::standin_models_dir(), app_.path() / "models", fs::copy_options::recursive);
    state_ = desktop::testing::make_state(app_.path());
    // The fixture owns the handle as a plain member, so the shared pointer gets a deleter that
    // does nothing. The default one would delete an object that was not made with new.
    app_ptr_ = std::shared_ptr<run::AppHandle>(&app_handle_, [](run::AppHandle*) {});
    records_.reserve(64);  // add() hands out references
  }
  void activate_model() { ASSERT_TRUE(activate(*state_, kModel)); }
  // Adds a record, and by default a 48 by 32 image under images/ to go with it. With write set to
  // false there is a record but no file, which suits images that are cached, unsupported or placed
  // elsewhere.
  domain::ImageRecord& add(const std::string& name, bool write = true) {
    if (write) png(root_.path() / "images" / name, 48, 32);
    records_.push_back(desktop::testing::image(name));
    return records_.back();
  }
  // Puts a project made from the records so far into the state. The right side of the assignment
  // is evaluated first, so the project is already built when the lock is taken, and the guard
  // lives until the statement ends.
  void open() {
    *state_->open_project.lock_recover() = editing::OpenProject::with_review_sets(
        root_.path(), desktop::testing::project_file(), records_, {}, project_store::review_sets::ReviewSets::empty());
  }
  // Embeddings that carry sizes but no tensors. They are enough for tests that only ask whether an
  // entry is cached; the predict test builds its own with tensors.
  engine::SharedEmbeddings small() {
    auto e = std::make_shared<engine::Embeddings>();
    e->image_width = 48;
    e->image_height = 32;
    e->scaled_width = e->scaled_height = 1024.0f;
    e->input_side = 1024;
    return e;
  }
  // Events of the dataset job as "type done/total".
  static std::vector<std::string> trace(const std::vector<SegmenterJobEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      const auto j = to_json(e);
      std::string line = j["type"].get<std::string>();
      if (j.contains("doneBytes")) line += " " + j["doneBytes"].dump() + "/" + j["totalBytes"].dump();
      // The four counters are joined without separators in the order encoded, already cached,
      // unsupported, failed, so "datasetReady 1111" means one of each. This stays readable only
      // while each count is a single digit.
      if (j.contains("encoded"))
        line += " " + j["encoded"].dump() + j["alreadyCached"].dump() + j["unsupported"].dump() + j["failed"].dump();
      out.push_back(line);
    }
    return out;
  }

  // Members are destroyed in reverse order, so both folders outlive the state declared below them.
  desktop::testing::ScratchDir app_, root_;
  std::shared_ptr<state::AppState> state_;
  desktop::test::FakeApp app_handle_;
  std::shared_ptr<run::AppHandle> app_ptr_;
  std::vector<domain::ImageRecord> records_;
};

// Each step removes just the reason for the last refusal, so the next check in line shows itself:
// a malformed id, then no active model, then no open project, then an image the project does not
// hold.
TEST_F(SegmenterPrepare, RefusalsComeInTheirOrder) {
  EXPECT_EQ(code_of(prepare_image(state_, app_ptr_, "img_nope", std::nullopt)), kInvalidIdCode);
  // A generated id is well formed and so passes the id check, yet no record has it. It is used
  // down to the last step.
  const std::string id = domain::ImageId::generate().to_string();
  EXPECT_EQ(code_of(prepare_image(state_, app_ptr_, id, std::nullopt)), kNotActiveCode);
  EXPECT_EQ(code_of(prepare_dataset(state_, app_ptr_)), kNotActiveCode);
  activate_model();
  EXPECT_EQ(code_of(prepare_image(state_, app_ptr_, id, std::nullopt)), kNoProjectOpenCode);
  EXPECT_EQ(code_of(prepare_dataset(state_, app_ptr_)), kNoProjectOpenCode);
  open();
  EXPECT_EQ(code_of(prepare_image(state_, app_ptr_, id, "active")), kImageNotFoundCode);
  // None of the refusals may leave a claim or a job registration behind, or a later request for
  // the same image could look as if it were already being prepared.
  EXPECT_TRUE(state_->segmenter->in_flight.lock_recover()->empty());
  EXPECT_EQ(state_->segmenter_jobs.size(), 0u);
}

TEST_F(SegmenterPrepare, ACachedImageAnswersNullWithoutAProjectButNeedsAModel) {
  const domain::ImageId id = domain::ImageId::generate();
  state_->segmenter->cache_embeddings(id, kModel, small());
  EXPECT_EQ(code_of(prepare_image(state_, app_ptr_, id.to_string(), std::nullopt)), kNotActiveCode);
  activate_model();
  // Cached again after activation, so the answer below does not depend on whether activating a
  // model keeps earlier entries.
  state_->segmenter->cache_embeddings(id, kModel, small());
  const Outcome o = prepare_image(state_, app_ptr_, id.to_string(), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<Json>(o));
  // A JSON null, as opposed to a job id, says that there is nothing to wait for. No project was
  // opened, so the cache is consulted before the project check.
  EXPECT_TRUE(std::get<Json>(o).is_null());
}

TEST_F(SegmenterPrepare, PriorityIsThreeOnlyForExactlyActive) {
  EXPECT_EQ(prepare_priority("active"), scheduler::JobPriority::Interactive);
  EXPECT_EQ(prepare_priority("prefetch"), scheduler::JobPriority::Background);
  // The comparison is case-sensitive, and any other text, like a missing value, falls back to
  // background priority.
  EXPECT_EQ(prepare_priority("Active"), scheduler::JobPriority::Background);
  EXPECT_EQ(prepare_priority(std::nullopt), scheduler::JobPriority::Background);
}

// Fills the scheduler completely, first its workers and then its waiting places, so that both
// commands are refused at the point where they hand over their job.
TEST_F(SegmenterPrepare, AFullQueueRefusesAndLeavesNoClaimOrRegistration) {
  activate_model();
  const auto& r = add("a.png");
  open();
  std::promise<void> release;
  // A shared future, because every blocking job waits on its own copy of the one release signal.
  auto hold = release.get_future().share();
  // The latch opens once each worker has picked up a blocker. Without that wait, blockers still in
  // the queue would take up waiting places and the filling loop below could be refused too early.
  std::latch running(scheduler::kWorkerCount);
  for (int i = 0; i < scheduler::kWorkerCount; ++i)
    ASSERT_TRUE(state_->scheduler.schedule_detached(scheduler::JobPriority::Interactive, [&, hold](const auto&) {
      running.count_down();
      hold.wait();
    }));
  running.wait();
  for (std::size_t i = 0; i < scheduler::kMaxWaiting; ++i)
    ASSERT_TRUE(state_->scheduler.schedule_detached(scheduler::JobPriority::Bulk, [](const auto&) {}));
  const Outcome image = prepare_image(state_, app_ptr_, r.id.to_string(), "active");
  const Outcome dataset = prepare_dataset(state_, app_ptr_);
  // The workers are let go before anything is checked, so a failing check cannot leave them
  // blocked.
  release.set_value();
  EXPECT_EQ(code_of(image), "segmenter.queue_full");
  EXPECT_EQ(code_of(dataset), "segmenter.queue_full");
  EXPECT_EQ(std::get<domain::ErrorEnvelope>(image).message, "work queue is full; try again after current work completes");
  // The refusal comes after the commands have done their own checks, so whatever they claimed or
  // registered on the way must have been taken back.
  EXPECT_TRUE(state_->segmenter->in_flight.lock_recover()->empty());
  EXPECT_EQ(state_->segmenter_jobs.size(), 0u);
}

// Calls the job function directly on the test's thread, so the events are complete when it
// returns. One job is reused for a cancelled run, a successful run and a run whose path could not
// be resolved.
TEST_F(SegmenterPrepare, TheImageJobOnEachPath) {
  activate_model();
  auto engine = state_->segmenter->active_engine();
  const auto& good = add("good.png");
  std::vector<SegmenterJobEvent> events;
  const Send send = [&](SegmenterJobEvent e) { events.push_back(std::move(e)); };
  // Cancelled before it starts: the job still sends its opening progress event, then ends with
  // cancelled and caches nothing.
  std::atomic<bool> cancel{true};
  ImageJob job{"j1", good.id, kModel, root_.path() / "images" / "good.png", engine};
  run_image_job(*state_, job, cancel, send);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(to_json(events[1])["type"], "cancelled");
  EXPECT_FALSE(state_->segmenter->cached(good.id, kModel));

  events.clear();
  cancel = false;
  run_image_job(*state_, job, cancel, send);
  ASSERT_EQ(events.size(), 2u);
  // Comparing the dumped text fixes the order of the keys as well as their values. The encode
  // phase reports zero of zero bytes.
  EXPECT_EQ(to_json(events[0]).dump(),
            R"({"type":"progress","jobId":"j1","modelId":"sam2.1-hiera-small","phase":"encode","doneBytes":0,"totalBytes":0})");
  EXPECT_EQ(to_json(events[1]).dump(), R"({"type":"imageReady","jobId":"j1","imageId":")" + good.id.to_string() +
                                           R"(","modelId":"sam2.1-hiera-small"})");
  EXPECT_TRUE(state_->segmenter->cached(good.id, kModel));
  EXPECT_TRUE(state_->segmenter->last_encode_ms.lock_recover()->has_value());
  // A successful encode is kept both in memory and as a file on disk.
  EXPECT_TRUE(fs::exists(state_->segmenter->disk_path(good.id, kModel)));

  events.clear();
  // A new id, since the good image is cached by now and must not influence the failing run.
  const domain::ImageId other = domain::ImageId::generate();
  job.image = other;
  // The job's path is an expected value that may hold an error. The job turns that error into its
  // failed event with code and message unchanged, after the usual progress event.
  job.path = std::unexpected(domain::ErrorEnvelope::make(std::string(kImageDecodeFailedCode),
                                                       "image path leaves the dataset folder: ../x.png"));
  run_image_job(*state_, job, cancel, send);
  ASSERT_EQ(events.size(), 2u);
  const auto failed = to_json(events[1]);
  EXPECT_EQ(failed["type"], "failed");
  EXPECT_EQ(failed["error"]["code"], kImageDecodeFailedCode);
  EXPECT_EQ(failed["error"]["message"], "image path leaves the dataset folder: ../x.png");
}

// One image for each counter: one already cached, one .tif, one to encode, and one whose path
// leads out of the images folder.
TEST_F(SegmenterPrepare, TheDatasetJobCountsEachOutcome) {
  activate_model();
  auto engine = state_->segmenter->active_engine();
  const auto& cached = add("cached.png", false);
  const auto& raster = add("scan.tif", false);
  const auto& fresh = add("fresh.png");
  const auto& outside = add("../outside.png", false);
  // The file really exists at images/../outside.png, so its failure comes from leaving the dataset
  // folder and not from a missing file.
  png(root_.path() / "outside.png", 8, 8);
  state_->segmenter->cache_embeddings(cached.id, kModel, small());
  std::vector<SegmenterJobEvent> events;
  std::atomic<bool> cancel{false};
  DatasetJob job{"d1", kModel, {{cached.id, cached.relative_path}, {raster.id, raster.relative_path},
                                {fresh.id, fresh.relative_path}, {outside.id, outside.relative_path}},
                 root_.path(), "images", engine};
  run_dataset_job(*state_, job, cancel, [&](SegmenterJobEvent e) { events.push_back(std::move(e)); });
  // One progress event goes out before the first image and one after each, which makes five for
  // four images. Images that are skipped or fail advance the count too.
  EXPECT_EQ(trace(events), (std::vector<std::string>{"progress 0/4", "progress 1/4", "progress 2/4", "progress 3/4",
                                                     "progress 4/4", "datasetReady 1111"}));
  EXPECT_TRUE(state_->segmenter->cached(fresh.id, kModel));
  EXPECT_FALSE(state_->segmenter->cached(outside.id, kModel));

  events.clear();
  // An empty dataset still reports its start and its end, so a listener is not left waiting.
  run_dataset_job(*state_, DatasetJob{"d2", kModel, {}, root_.path(), "images", engine}, cancel,
                  [&](SegmenterJobEvent e) { events.push_back(std::move(e)); });
  EXPECT_EQ(trace(events), (std::vector<std::string>{"progress 0/0", "datasetReady 0000"}));
}

TEST_F(SegmenterPrepare, ACancelDuringTheThirdImageStopsBeforeTheFourth) {
  activate_model();
  auto engine = state_->segmenter->active_engine();
  DatasetJob job{"d1", kModel, {}, root_.path(), "images", engine};
  for (int i = 0; i < 5; ++i) {
    const auto& r = add("i" + std::to_string(i) + ".png");
    job.images.push_back({r.id, r.relative_path});
  }
  std::vector<SegmenterJobEvent> events;
  std::atomic<bool> cancel{false};
  run_dataset_job(*state_, job, cancel, [&](SegmenterJobEvent e) {
    const auto j = to_json(e);
    // For a dataset job doneBytes counts images. At 2 of 5 the first two are done and the third is
    // next, so the flag is raised just before that one is encoded.
    if (j["type"] == "progress" && j["doneBytes"] == 2) cancel = true;
    events.push_back(std::move(e));
  });
  EXPECT_EQ(trace(events), (std::vector<std::string>{"progress 0/5", "progress 1/5", "progress 2/5", "cancelled"}));
  // The third image is finished and cached although the flag was already up. The flag is seen
  // before the next progress event, which is why the trace has no 3/5.
  EXPECT_TRUE(state_->segmenter->cached(job.images[2].image, kModel));
  EXPECT_FALSE(state_->segmenter->cached(job.images[3].image, kModel));
}

// Runs the whole path from a click to an outline with a decoder that answers with discs of known
// size, so that the choice of candidate and the mapping back to image pixels can be checked by
// numbers.
TEST_F(SegmenterPrepare, PredictWithTheDiscDecoder) {
  fs::copy_file(fs::path(kestrova::test_support::standin_models_dir()) / "extra" / "disc-decoder" / kSamDecoder,
                app_.path() / "models" / kModel / kSamDecoder, fs::copy_options::overwrite_existing);
  activate_model();
  const domain::ImageId id = domain::ImageId::generate();
  auto e = std::make_shared<engine::Embeddings>();
  // Each tensor has the shape 1 by c by 1 by 1 and therefore needs exactly c values.
  for (std::int64_t c : {32, 64, 128}) e->tensors.push_back(engine::Tensor{{1, c, 1, 1}, engine::Tensor::Values(c, 0.0f)});
  e->image_width = 1000;
  e->image_height = 500;
  // The two axes scale separately: 1024/1000 is 1.024 across and 1024/500 is 2.048 down. The click
  // at (500, 250) thus lands at (512, 512), the middle of the model's input.
  e->scaled_width = e->scaled_height = 1024.0f;
  e->input_side = 1024;
  EXPECT_EQ(predict(*state_, id.to_string(), {{{500, 250, true}}, std::nullopt}).error().code, kNotPreparedCode);
  state_->segmenter->cache_embeddings(id, kModel, e);
  auto r = predict(*state_, id.to_string(), {{{500, 250, true}}, std::nullopt});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->candidates.size(), 3u);
  // The highest score does not win by itself. The candidate with 0.9 is passed over as not stable,
  // which leaves 0.7 at index 2 ahead of 0.5.
  EXPECT_EQ(r->best_index, 2u);  // scores 0.5, 0.9 (not stable), 0.7
  // The smallest disc: radius 40 model pixels, about 39 by 19.5 image pixels around the click.
  for (const auto& p : r->candidates[0].ring) {
    // The limits leave about three pixels across and two and a half down beyond the expected
    // radii. Mixing up the two scales would put the ring outside them.
    EXPECT_NEAR(p.x, 500.0, 42.0);
    EXPECT_NEAR(p.y, 250.0, 22.0);
  }
  // A click far outside the image gives an error of its own rather than a success with no
  // candidates.
  EXPECT_EQ(predict(*state_, id.to_string(), {{{100000, 100000, true}}, std::nullopt}).error().code, kNoObjectCode);
  EXPECT_EQ(predict(*state_, id.to_string(), {}).error().message,
            "inference failed: a prompt needs at least one point or a box");
  // The prompt is empty here too, so this also shows that the id is checked before the prompt.
  EXPECT_EQ(predict(*state_, "bad", {}).error().code, kInvalidIdCode);
}

}  // namespace
}  // namespace kestrova::desktop::commands::segmenter
