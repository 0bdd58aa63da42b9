/*
 * Runs the thumbnail and view commands through the dispatcher against small projects built in
 * scratch folders, and checks answers, error codes, cached files and scheduling. The fixture owns
 * the registry, cache, state and dispatcher. A test first adds records, then calls open() to
 * publish them as the open project, and then sends commands whose answers arrive in a Pending.
 * Tests about timing first block the scheduler's workers with BusyWorkers, so that they decide
 * when queued jobs may run. Cache write counts and the number of files on disk tell a render from
 * a reuse.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <thread>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "commands/dispatcher.hpp"
#include "commands/images/thumbnail.hpp"
#include "commands/images/view.hpp"
#include "kestrova/testing/image_files.hpp"
#include "project/fixture.hpp"
#include "project/temp_dir.hpp"
#include "support/fake_app.hpp"

namespace kestrova::desktop::commands::images {
namespace {
namespace fs = std::filesystem;
using test_support::jpeg_bytes;
using testing::ScratchDir;

// An answer that may be waited for with a bound, so a hang fails the test instead of the run.
class Pending final : public Responder {
 public:
  // The first answer wins and later ones are dropped, so a reader never sees the text change after
  // it was settled.
  void settle(std::string text) override {
    std::lock_guard lock(mutex_);
    if (text_) return;
    text_ = std::move(text);
    ready_.notify_all();
  }
  std::optional<Json> wait_for(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock before waiting, so an answer that came before this
    // call is returned at once. When the limit passes without one, the result is empty.
    if (!ready_.wait_for(lock, limit, [&] { return text_.has_value(); })) return std::nullopt;
    return Json::parse(*text_);
  }
  // Throws after 120 seconds without an answer; gtest reports the exception as a failure of the
  // running test.
  Json get() {
    auto j = wait_for(std::chrono::seconds(120));
    if (!j) throw std::runtime_error("no answer");
    return *j;
  }
  // Looks without waiting, which lets a test show that a request is still unanswered.
  bool settled() {
    std::lock_guard lock(mutex_);
    return text_.has_value();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<std::string> text_;
};

// Keeps scheduler workers busy until released.
class BusyWorkers {
 public:
  // Returns only when all the jobs have started, so from then on that many workers are blocked.
  // The count must not exceed the workers that are free: the gate opens only after construction,
  // so a job left in the queue would make this wait forever.
  BusyWorkers(scheduler::WorkScheduler& s, int count) : release_(gate_.get_future().share()) {
    for (int i = 0; i < count; ++i)
      EXPECT_TRUE(s.schedule_detached(scheduler::JobPriority::Interactive, [this, gate = release_](const auto&) {
        {
          // Notified under the lock: once the constructor has seen the count, no worker
          // touches this object again.
          std::lock_guard lock(mutex_);
          ++started_;
          started_cv_.notify_all();
        }
        // Waits on the job's own copy of the shared future, which stays valid after the
        // BusyWorkers object is gone.
        gate.wait();
      }));
    std::unique_lock lock(mutex_);
    started_cv_.wait(lock, [&] { return started_ == count; });
  }
  // Leaving the scope frees the workers even when a failed ASSERT returns early, so the blocked
  // jobs cannot hold up the scheduler's shutdown.
  ~BusyWorkers() { release(); }
  void release() {
    // A promise can be set only once and a second set_value would throw. The flag lets a test
    // release early and the destructor call this again.
    if (!released_) gate_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> gate_;
  std::shared_future<void> release_;
  std::mutex mutex_;
  std::condition_variable started_cv_;
  int started_ = 0;
  bool released_ = false;
};

// Members are built in the order they are declared: the scratch folders first, then the registry
// and the cache that lives under app_data. The constructor body can therefore hand them to the
// state. Nothing is open until a test calls open(), which the tests for a missing project rely on.
class ImageCommands : public ::testing::Test {
 protected:
  ImageCommands() : dispatcher(build_command_table(), std::make_shared<test::FakeApp>()) {
    auto scheduler = scheduler::WorkScheduler::create();
    state = std::make_shared<state::AppState>(project_store::identity::UserIdentity::make_new(), app_data.path(),
                                              registry, cache, std::move(*scheduler), false);
    dispatcher.manage(state);
    // A push_back beyond this capacity would move the records and leave the tests' references and
    // pointers dangling, so a test may add at most 200.
    records.reserve(200);  // add() hands out references
    cache->prune(std::nullopt, false);  // the first scan, so writes_since_scan counts renders
  }

  fs::path images() const { return root.path() / "images"; }

  // A record for a file written under the images folder; the record's size is the caller's.
  domain::ImageRecord& add(const std::string& name, const test_support::Bytes& bytes, std::uint32_t w,
                           std::uint32_t h) {
    // Empty bytes mean that no file is written. Tests use this for records whose path is missing,
    // or is made into a folder, a pipe or a PNG afterwards.
    if (!bytes.empty()) test_support::write_bytes(images() / name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    domain::ImageRecord r = testing::image(name, 5);
    // The size is set apart from the file's real one, so a test can tell which of the two an
    // answer came from.
    r.width = w, r.height = h;
    records.push_back(r);
    return records.back();
  }
  domain::ImageRecord& add_jpeg(const std::string& name, std::uint32_t w, std::uint32_t h) {
    return add(name, jpeg_bytes(w, h), w, h);
  }

  // Call this after adding and editing the records. Later changes to a record go through
  // state->open_project, as the revision tests do. It also sets project, which thumbnails_dir()
  // and the expected resource ids need.
  void open() {
    project = testing::project_file();
    *state->open_project.lock_recover() = editing::OpenProject::with_review_sets(
        root.path(), project, records, {}, project_store::review_sets::ReviewSets::empty());
  }

  // Returns without waiting for the answer, so several requests can be outstanding at once. call()
  // is the blocking form.
  std::shared_ptr<Pending> send(std::string_view name, const std::string& image_id) {
    auto pending = std::make_shared<Pending>();
    Json args = Json::object();
    args["imageId"] = image_id;
    dispatch_or_refuse(dispatcher, Call{std::string(name), std::move(args), pending});
    return pending;
  }
  Json call(std::string_view name, const domain::ImageRecord& r) { return send(name, r.id.to_string())->get(); }
  Json thumbnail(const domain::ImageRecord& r) { return call(kGetThumbnail, r); }

  // The file the registry serves for an answer's URL.
  fs::path served(const Json& asset) const {
    const std::string url = asset.at("url");
    auto entry = registry->lookup(url.substr(assets::kAssetUrlPrefix.size()));
    // An unknown URL gives an empty path, which then fails the caller's comparison instead of
    // crashing.
    return entry ? entry->file_path : fs::path();
  }
  fs::path thumbnails_dir() const { return cache->root() / project.project_id.to_string() / kThumbnailsDirName; }
  std::size_t thumbnail_files() const {
    std::error_code ec;
    std::size_t n = 0;
    // With the error code overload a missing folder gives an end iterator, so the count is 0
    // before any thumbnail was written.
    for (const auto& e : fs::directory_iterator(thumbnails_dir(), ec)) n += e.is_regular_file();
    return n;
  }

  ScratchDir app_data, root;
  std::shared_ptr<assets::AssetRegistry> registry = std::make_shared<assets::AssetRegistry>();
  std::shared_ptr<assets::AssetCache> cache =
      std::make_shared<assets::AssetCache>(app_data.path() / "asset-cache", std::uint64_t{1} << 30);
  std::shared_ptr<state::AppState> state;
  Dispatcher dispatcher;
  std::vector<domain::ImageRecord> records;
  project_store::project::ProjectFile project;
};

// A failed ASSERT leaves only this helper and the calling test goes on. Errors from the commands
// are objects with a code and a 26-character correlation id; refusals by the argument layer are
// plain strings and do not fit here.
void expect_error(const Json& answer, std::string_view code) {
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_EQ(answer["error"]["code"], code) << answer.dump();
  EXPECT_EQ(answer["error"]["correlationId"].get<std::string>().size(), 26u);
}

TEST_F(ImageCommands, ThumbnailAnswersTheRegisteredFileWithItsNominalSize) {
  // 4000 x 3000 is scaled by 256 / 4000, which gives the 256 x 192 expected below.
  auto& photo = add_jpeg("photo.jpg", 4000, 3000);
  open();
  const Json answer = thumbnail(photo);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const Json& ok = answer["ok"];
  // Key order is part of the answer: sorted keys would put "asset" before "imageId".
  EXPECT_EQ(ok.begin().key(), "imageId");
  EXPECT_EQ(ok["imageId"], photo.id.to_string());
  const Json& asset = ok["asset"];
  std::vector<std::string> keys;
  for (auto it = asset.begin(); it != asset.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"resourceId", "url", "mimeType", "width", "height", "revision", "pyramidLevel"}));
  EXPECT_EQ(asset["resourceId"], project.project_id.to_string() + ":" + photo.id.to_string() + ":thumbnail:5");
  EXPECT_EQ(asset["mimeType"], "image/jpeg");
  EXPECT_EQ(asset["width"], 256);
  EXPECT_EQ(asset["height"], 192);
  EXPECT_EQ(asset["revision"], 5);
  EXPECT_EQ(asset["pyramidLevel"], 0);

  struct stat info {};
  ASSERT_EQ(::stat((images() / "photo.jpg").c_str(), &info), 0);
  const fs::path file = served(asset);
  EXPECT_EQ(file.parent_path(), thumbnails_dir());
  // The cached name is made of the image id, the source's size in bytes and its modification time
  // in nanoseconds. A changed source therefore gets a new name without its content being compared.
  EXPECT_EQ(file.filename().string(), fmt::format("{}-{}-{}.jpg", photo.id.to_string(), info.st_size,
                                                  info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec));
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_FALSE(fs::exists(images() / ".kestrova"));  // nothing written into the dataset
  EXPECT_EQ(cache->stats().in_flight, 0u);
}

// The nominal size never exceeds 256 and never enlarges. 257 x 256 gives 256 x 255, since 256 *
// 256 / 257 is just above 255. A side that would fall to 0 becomes 1, as in 300 x 1, but 0 x 0
// stays 0 x 0. The case of 4294967295 catches a product computed in 32 bits.
TEST_F(ImageCommands, NominalSizesComeFromTheRecord) {
  struct Case {
    std::uint32_t w, h, nominal_w, nominal_h;
  } cases[] = {{4000, 3000, 256, 192}, {300, 1, 256, 1}, {200, 100, 200, 100}, {0, 300, 1, 256}, {0, 0, 0, 0},
               {256, 256, 256, 256}, {257, 256, 256, 255}, {4294967295U, 1, 256, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(nominal_thumbnail_size(c.w, c.h), (NominalSize{c.nominal_w, c.nominal_h})) << c.w << " x " << c.h;

  // Through the command: the record says 200 × 100; the file is enlarged to 256 × 128.
  auto& small = add_jpeg("small.jpg", 200, 100);
  // The file is a sound 30 x 300 JPEG and only the record claims a width of 0, so rendering works
  // and the answer is the nominal 1 x 256.
  auto& zero = add("zero.jpg", jpeg_bytes(30, 300), 0, 300);
  open();
  const Json a = thumbnail(small)["ok"]["asset"];
  EXPECT_EQ(a["width"], 200);
  EXPECT_EQ(a["height"], 100);
  const auto bytes = testing::read_text(served(a));
  int w = 0, h = 0, sub = 0, cs = 0;
  tjhandle tj = tjInitDecompress();
  ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &w, &h, &sub, &cs), 0);
  tjDestroy(tj);
  // The file is scaled by 256 / 200 = 1.28 to 256 x 128, while the answer above stays at the
  // record's 200 x 100.
  EXPECT_EQ(w, 256);
  EXPECT_EQ(h, 128);
  EXPECT_EQ(sub, TJSAMP_444);
  const Json z = thumbnail(zero)["ok"]["asset"];
  EXPECT_EQ(z["width"], 1);
  EXPECT_EQ(z["height"], 256);
}

TEST_F(ImageCommands, TwoRequestsAtOnceRenderOnce) {
  auto& photo = add_jpeg("photo.jpg", 1200, 800);
  open();
  std::shared_ptr<Pending> first, second;
  {
    // With all the workers held, no render can finish between the two sends. The inner scope ends
    // before the answers are read; inside it get() would wait for jobs that cannot run.
    BusyWorkers busy(state->scheduler, scheduler::kWorkerCount);
    first = send(kGetThumbnail, photo.id.to_string());
    second = send(kGetThumbnail, photo.id.to_string());
  }
  const Json a = first->get(), b = second->get();
  ASSERT_TRUE(a.contains("ok")) << a.dump();
  ASSERT_TRUE(b.contains("ok")) << b.dump();
  EXPECT_EQ(a["ok"]["asset"]["url"], b["ok"]["asset"]["url"]);
  EXPECT_EQ(cache->stats().writes_since_scan, 1u);  // one file written
  EXPECT_EQ(thumbnail_files(), 1u);
  EXPECT_EQ(cache->stats().in_flight, 0u);
}

// The workers are held first so that nothing drains the queue while it is filled to its limit.
TEST_F(ImageCommands, AFullQueueRefusesAtOnceAndQueuesNothing) {
  auto& photo = add_jpeg("photo.jpg", 64, 64);
  open();
  BusyWorkers busy(state->scheduler, scheduler::kWorkerCount);
  // Shared with the jobs: the bulk jobs still run after the test has returned.
  auto ran = std::make_shared<std::atomic<int>>(0);
  for (std::size_t i = 0; i < scheduler::kMaxWaiting; ++i)
    ASSERT_TRUE(state->scheduler.schedule_detached(scheduler::JobPriority::Bulk, [ran](const auto&) { ++*ran; }));
  // The refusal has to come while the workers are still blocked; a request that waited for a place
  // would run into the time limit of get().
  expect_error(thumbnail(photo), "work.queue_full");
  EXPECT_EQ(state->scheduler.waiting(), scheduler::kMaxWaiting);
  // Freeing the workers is not enough for the next request, since a place opens only when one of
  // them takes a job. The wait below is bounded by 2000 steps of about a millisecond.
  busy.release();
  // The queue stays full until a freed worker takes its next job.
  for (int i = 0; i < 2000 && state->scheduler.waiting() >= scheduler::kMaxWaiting; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto later = thumbnail(photo);  // behind the bulk jobs: thumbnails come first
  EXPECT_TRUE(later.contains("ok")) << later.dump();
  EXPECT_EQ(thumbnail_files(), 1u);
}

// Each case must fail with its own code and leave no entry in flight, no thumbnail file and no
// registered asset. An entry left in flight could block a later request for the same image.
TEST_F(ImageCommands, SourcesThatCannotBeReadFailWithoutLeavingLocks) {
  auto& gone = add_jpeg("gone.jpg", 64, 64);
  auto& folder = add("folder.jpg", {}, 64, 64);
  auto& pipe = add("pipe.jpg", {}, 64, 64);
  auto& broken = add("broken.jpg", {0xFF, 0xD8, 0x00}, 64, 64);
  // The content is a valid JPEG, so this refusal can come only from the extension.
  auto& bitmap = add("image.bmp", jpeg_bytes(8, 8), 8, 8);
  fs::remove(images() / "gone.jpg");
  fs::create_directories(images() / "folder.jpg");
  // Opening a pipe for reading normally blocks until a writer appears, so the source has to be
  // refused by its file type before a plain open.
  ASSERT_EQ(::mkfifo((images() / "pipe.jpg").c_str(), 0600), 0);
  open();
  // The cases hold references into records, which stay valid because of the capacity reserved in
  // the constructor.
  struct Case {
    const domain::ImageRecord& record;
    std::string code, message;
  } cases[] = {
      {gone, "images.read_failed", "No such file or directory (os error 2)"},
      {folder, "images.read_failed", "not a regular file: " + (images() / "folder.jpg").string()},
      {pipe, "images.read_failed", "not a regular file: " + (images() / "pipe.jpg").string()},
      {broken, "images.thumbnail_generate_failed", "failed to decode image " + (images() / "broken.jpg").string() + ": "},
      {bitmap, "images.thumbnail_generate_failed", "unsupported image extension: " + (images() / "image.bmp").string()},
  };
  for (const Case& c : cases) {
    const Json answer = thumbnail(c.record);
    SCOPED_TRACE(c.record.relative_path);
    expect_error(answer, c.code);
    // rfind with position 0 tests for a prefix. The text after "failed to decode image ...: "
    // comes from the decoder and is left open.
    EXPECT_EQ(answer["error"]["message"].get<std::string>().rfind(c.message, 0), 0u) << answer.dump();
  }
  EXPECT_EQ(cache->stats().in_flight, 0u);
  EXPECT_EQ(thumbnail_files(), 0u);
  EXPECT_EQ(registry->size(), 0u);
}

TEST_F(ImageCommands, DamagedCachedFilesAreRenderedAgain) {
  auto& photo = add_jpeg("photo.jpg", 640, 480);
  open();
  const fs::path file = served(thumbnail(photo)["ok"]["asset"]);
  const std::string good = testing::read_text(file);
  ASSERT_GT(good.size(), 4u);
  // Three kinds of damage: the right length with the two bytes of the end marker overwritten, only
  // the first three bytes, and an empty file. The first shows that comparing lengths would not be
  // enough.
  const std::string damaged[] = {good.substr(0, good.size() - 2) + "\x01\x02", "\xFF\xD8\xFF", ""};
  for (const std::string& bytes : damaged) {
    testing::write_text(file, bytes);
    const Json again = thumbnail(photo);
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    EXPECT_EQ(served(again["ok"]["asset"]), file);
    // Rendering the same source again must give the same bytes, not just a readable JPEG.
    EXPECT_EQ(testing::read_text(file), good) << bytes.size();
  }
  // One write for the first render and one for each of the three damaged files.
  EXPECT_EQ(cache->stats().writes_since_scan, 4u);
  // An intact file is reused, not written again.
  thumbnail(photo);
  EXPECT_EQ(cache->stats().writes_since_scan, 4u);
}

TEST_F(ImageCommands, ANewSourceVersionGetsANewFileUnderTheSameUrl) {
  auto& photo = add_jpeg("photo.jpg", 640, 480);
  open();
  const Json first = thumbnail(photo)["ok"]["asset"];
  // utime sets whole seconds, so the nanosecond part is 0 and the name has to end in 1700000000
  // followed by nine zeros.
  struct utimbuf later {1700000000, 1700000000};
  ASSERT_EQ(::utime((images() / "photo.jpg").c_str(), &later), 0);
  const Json second = thumbnail(photo)["ok"]["asset"];
  // The URL follows the record's revision, which has not changed. The registry entry behind it now
  // has to point at the newer file.
  EXPECT_EQ(first["url"], second["url"]);
  EXPECT_NE(served(second), fs::path());
  EXPECT_EQ(served(second).filename().string().find("-1700000000000000000.jpg") != std::string::npos, true)
      << served(second);
  EXPECT_EQ(thumbnail_files(), 2u);  // the old file waits for pruning

  // A new record revision is a new key and URL, reusing the file.
  state->open_project.lock_recover()->value().record(photo.id)->revision = 6;
  const Json third = thumbnail(photo)["ok"]["asset"];
  EXPECT_NE(third["url"], second["url"]);
  // The file name holds no revision, so the new URL leads to the file that is already there.
  EXPECT_EQ(served(third), served(second));
  EXPECT_EQ(third["revision"], 6);
}

// The checks run in a fixed order: the form of the id, an open project, the record, and then its
// path. Each step uses an id that passes the steps before it.
TEST_F(ImageCommands, LookUpErrorsAndMalformedIds) {
  // No project open: the id is checked first.
  for (std::string_view command : {kGetThumbnail, kGetView}) {
    expect_error(send(command, "img_0123456789ABCDEFGHJKMNPQR!")->get(), "images.invalid_id");
    // A well-formed id of another kind is refused just like a malformed one.
    expect_error(send(command, domain::ProjectId::generate().to_string())->get(), "images.invalid_id");
    expect_error(send(command, domain::ImageId::generate().to_string())->get(), "images.no_project_open");
  }
  auto& outside = add("../../outside.jpg", {}, 10, 10);
  auto& absolute = add("/etc/passwd.jpg", {}, 10, 10);
  open();
  for (std::string_view command : {kGetThumbnail, kGetView}) {
    const Json missing = send(command, domain::ImageId::generate().to_string())->get();
    expect_error(missing, "images.not_found");
    EXPECT_EQ(missing["error"]["message"], "image not found");
    // One path climbs out with "..", the other is absolute. Neither has a file written for it, so
    // the refusal has to come from the path itself.
    for (const domain::ImageRecord* r : {&outside, &absolute}) {
      const Json refused = call(command, *r);
      expect_error(refused, "images.invalid_path");
      EXPECT_EQ(refused["error"]["message"], "image path leaves the dataset folder: " + r->relative_path);
    }
  }
  EXPECT_EQ(registry->size(), 0u);
  // A missing argument is refused by the command layer.
  auto pending = std::make_shared<Pending>();
  dispatch_or_refuse(dispatcher, Call{std::string(kGetThumbnail), Json::object(), pending});
  // This refusal is a plain string without a code, so it is compared whole instead of through
  // expect_error.
  EXPECT_EQ(pending->get()["error"], "invalid args `imageId` for command `images_get_thumbnail`: command "
                                     "images_get_thumbnail missing required key imageId");
}

TEST_F(ImageCommands, ClosingTheProjectDoesNotStopARunningJob) {
  auto& photo = add_jpeg("photo.jpg", 640, 480);
  open();
  std::shared_ptr<Pending> pending;
  {
    BusyWorkers busy(state->scheduler, scheduler::kWorkerCount);
    // The job has to be queued but not started when the project is closed, so the workers are
    // held. The poll allows 1000 steps of 5 ms, about five seconds.
    pending = send(kGetThumbnail, photo.id.to_string());
    // The handler copies what it needs before it queues the job.
    for (int i = 0; i < 1000 && state->scheduler.waiting() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Exactly one waiting job shows that the handler is past its use of the open project. Closing
    // earlier could end in no_project_open instead.
    ASSERT_EQ(state->scheduler.waiting(), 1u);
    state->open_project.lock_recover()->reset();
  }
  const Json answer = pending->get();
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_TRUE(fs::is_regular_file(served(answer["ok"]["asset"])));
}

TEST_F(ImageCommands, WaitingThumbnailsHoldNoRuntimeThread) {
  std::vector<const domain::ImageRecord*> many;
  records.reserve(101);
  // Pointers into records are kept while more are added; 101 records fit in the reserved capacity.
  for (int i = 0; i < 100; ++i) many.push_back(&add_jpeg(fmt::format("p{}.jpg", i), 32, 24));
  auto& viewed = add_jpeg("viewed.jpg", 32, 24);
  open();
  BusyWorkers busy(state->scheduler, scheduler::kWorkerCount);
  std::vector<std::shared_ptr<Pending>> waiting;
  for (const auto* r : many) waiting.push_back(send(kGetThumbnail, r->id.to_string()));
  // The view has to be answered while all the workers are held and 100 thumbnails wait. If each
  // waiting thumbnail kept a runtime thread, none might be left for the view and the 30 seconds
  // would pass.
  auto view = send(kGetView, viewed.id.to_string())->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(view) << "the view waited behind the thumbnails";
  EXPECT_TRUE(view->contains("ok")) << view->dump();
  // Confirms that the thumbnails really were still waiting when the view was answered.
  for (auto& w : waiting) EXPECT_FALSE(w->settled());
  // This must come before the get() calls below, which would otherwise wait for blocked workers.
  busy.release();
  for (auto& w : waiting) EXPECT_TRUE(w->get().contains("ok"));
}

TEST_F(ImageCommands, ViewOfADirectImage) {
  auto& photo = add_jpeg("photo.jpg", 640, 480);
  // Changed before open(), so the opened project has 700 while the file itself is 640 wide.
  photo.width = 700;  // the record's size is answered, not the file's
  // The record comes first without a file, and the PNG is written next. The upper-case extension
  // must still give image/png.
  auto& upper = add("shot.PNG", {}, 20, 10);
  test_support::write_png(images() / "shot.PNG", {20, 10});
  auto& deleted = add_jpeg("deleted.jpg", 64, 64);
  fs::remove(images() / "deleted.jpg");
  open();
  const Json view = call(kGetView, photo);
  ASSERT_TRUE(view.contains("ok")) << view.dump();
  const Json& ok = view["ok"];
  std::vector<std::string> keys;
  for (auto it = ok.begin(); it != ok.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"imageId", "width", "height", "source"}));
  EXPECT_EQ(ok["width"], 700);
  EXPECT_EQ(ok["height"], 480);
  EXPECT_EQ(ok["source"]["kind"], "direct");
  EXPECT_EQ(ok["source"]["nativeRgb"], true);
  const Json& asset = ok["source"]["asset"];
  // A direct source has no pyramidLevel, unlike a thumbnail's asset, where it is 0.
  EXPECT_FALSE(asset.contains("pyramidLevel"));
  EXPECT_EQ(asset["resourceId"], project.project_id.to_string() + ":" + photo.id.to_string() + ":source:5");
  EXPECT_EQ(asset["mimeType"], "image/jpeg");
  EXPECT_EQ(asset["width"], 700);
  // The registry serves the original file in the dataset, not a copy in the cache.
  EXPECT_EQ(served(asset), images() / "photo.jpg");
  EXPECT_EQ(call(kGetView, photo)["ok"]["source"]["asset"]["url"], asset["url"]);

  EXPECT_EQ(call(kGetView, upper)["ok"]["source"]["asset"]["mimeType"], "image/png");
  // A deleted JPEG is still described; only loading its URL fails.
  EXPECT_EQ(call(kGetView, deleted)["ok"]["source"]["kind"], "direct");

  state->open_project.lock_recover()->value().record(photo.id)->revision = 9;
  const Json changed = call(kGetView, photo)["ok"]["source"]["asset"];
  // The revision is part of the resource id, so raising it changes the URL although the file is
  // the same.
  EXPECT_NE(changed["url"], asset["url"]);
  EXPECT_EQ(changed["revision"], 9);
}

TEST_F(ImageCommands, ViewOfAScientificRasterInspectsIt) {
  // JPEG bytes under a TIFF name: the extension sends it to the raster inspection, which then
  // fails on the content.
  auto& tiff = add("scan.ome.tiff", jpeg_bytes(8, 8), 10, 10);  // not a TIFF inside
  auto& gone = add("gone.dcm", {}, 10, 10);
  open();
  for (const domain::ImageRecord* r : {&tiff, &gone}) {
    const Json view = call(kGetView, *r);
    expect_error(view, "images.scientific_inspect_failed");
    // The message must name the full path, both for unreadable content and for a missing file.
    EXPECT_NE(view["error"]["message"].get<std::string>().find((images() / r->relative_path).string()), std::string::npos)
        << view.dump();
  }
  EXPECT_EQ(registry->size(), 0u);
}

}  // namespace
}  // namespace kestrova::desktop::commands::images
