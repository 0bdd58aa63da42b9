// Review sets and project statistics at 1,000,000 images: a replacing split into 20 sets (sort,
// deal, the file written, membership pushed into the index) against the same file bytes written
// once plus the bare membership UPDATE; the statistics on the index path against the ten
// aggregate statements run bare. Also the in-memory statistics and the progress of 20 sets.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "bench_support.hpp"
#include "commands/review_sets/commands.hpp"
#include "commands/stats/stats.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/index.hpp"
#include "kestrova/project_store/index_stats.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
namespace rsc = kestrova::desktop::commands::review_sets;
namespace stats = kestrova::desktop::commands::stats;
namespace idx = kestrova::project_store::index;
namespace rs = kestrova::project_store::review_sets;
namespace sqlite = kestrova::project_store::sqlite;
namespace domain = kestrova::domain;
using kestrova::desktop::state::AppState;
using kestrova::editing::OpenProject;

// Sets the number of names in each split request and the number of sets BM_Progress expects back.
constexpr std::size_t kSets = 20;

std::size_t image_count() { return kestrova::bench::small_run() ? 10'000 : 1'000'000; }

struct Fixture {
  fs::path dir;
  fs::path root;
  fs::path db;
  std::shared_ptr<AppState> state;
  // The review sets revision the next split must expect. It starts at 0 with the empty sets, and
  // BM_Split updates it after each successful split.
  std::uint64_t revision = 0;
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Builds everything on the first call and returns the same object afterwards. The static pointer
// destroys it at program exit, which removes the scratch directory.
Fixture& fixture() {
  static std::unique_ptr<Fixture> f;
  if (f) return *f;
  f = std::make_unique<Fixture>();
  f->dir = kestrova::bench::make_scratch_dir("kestrova-bench-review-sets");
  f->root = f->dir / "dataset";
  fs::create_directories(f->root / ".kestrova");
  f->db = f->dir / "index.sqlite";
  kestrova::project_store::project::ProjectFile file;
  file.project_id = domain::ProjectId::generate();
  file.source.format = "yolo_detection";
  // Twelve classes, with ids 0 to 11, matching the modulo that gives the boxes their class below.
  for (std::uint32_t k = 0; k < 12; ++k) file.classes.push_back({k, fmt::format("class {}", k), "#336699"});
  std::vector<domain::ImageRecord> images;
  std::vector<domain::Annotation> annotations;
  const std::size_t n = image_count();
  images.reserve(n);
  annotations.reserve(2 * n);
  const auto user = domain::UserId::generate();
  for (std::size_t i = 0; i < n; ++i) {
    domain::ImageRecord r;
    r.id = domain::ImageId::generate();
    // Ids in creation order, paths in another order, so the sort has work to do.
    r.relative_path = fmt::format("images/folder_{:04}/frame_{:07}.jpg", (i * 7919) % 1000, i);
    r.width = 1920;
    r.height = 1080;
    // Split and status follow different divisors, so all four combinations occur: image 0 is
    // Validation and Approved, 1 is Train and Unreviewed, 3 is Train and Approved, 5 is Validation
    // and Unreviewed.
    r.split = i % 5 == 0 ? domain::DatasetSplit::Validation : domain::DatasetSplit::Train;
    r.workflow_status = i % 3 == 0 ? domain::WorkflowStatus::Approved : domain::WorkflowStatus::Unreviewed;
    // At 1,000,000 images this tags 58,824 of them, counting image 0.
    if (i % 17 == 0) r.qc_tags = {domain::QcTag(domain::QcTag::Kind::Blurry)};
    r.revision = 1;
    for (int k = 0; k < 2; ++k) {
      domain::Annotation a;
      a.id = domain::AnnotationId::generate();
      a.image_id = r.id;
      // The two boxes of an image get neighbouring classes, wrapping at the end: image 11 gets
      // classes 11 and 0.
      a.class_id = static_cast<domain::ClassId>((i + k) % 12);
      a.geometry = domain::geometry::Box{10.0, 20.0, 300.0, 200.0};
      a.created_by = user;
      a.updated_by = user;
      annotations.push_back(std::move(a));
    }
    // Moved only after the inner loop, which still reads the id of the record.
    images.push_back(std::move(r));
  }
  // The index must be built before the open project is made, because images and annotations are
  // moved into that project below.
  auto built = idx::ProjectIndex::open_or_rebuild_with_progress(f->db, file.project_id, "bench", file.classes, images,
                                                                annotations);
  if (!built) {
    fmt::print(stderr, "index build failed: {}\n", built.error().to_string());
    std::abort();
  }
  auto scheduler = kestrova::desktop::scheduler::WorkScheduler::create();
  f->state = std::make_shared<AppState>(kestrova::project_store::identity::UserIdentity::make_new(), f->dir / "app",
                                        nullptr, nullptr, std::move(*scheduler), false);
  OpenProject p = OpenProject::with_review_sets(f->root, file, std::move(images), std::move(annotations),
                                                rs::ReviewSets::empty());
  *f->state->open_project.lock_recover() = std::move(p).with_index(*built);
  return *f;
}

// Asks for sets named "Set 1" to "Set 20" that replace the existing ones. The revision passed in
// has to be the one the latest split returned.
rsc::SplitRequest split_request(std::uint64_t revision) {
  rsc::SplitRequest r;
  for (std::size_t k = 0; k < kSets; ++k) r.names.push_back(fmt::format("Set {}", k + 1));
  r.mode = rsc::SplitMode::Replace;
  r.expected_revision = revision;
  return r;
}

void BM_Split(benchmark::State& state) {
  Fixture& f = fixture();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto done = rsc::split(*f.state, split_request(f.revision));
    if (!done) {
      // Returning here skips record_seconds, so a failed split leaves no time for the report to
      // compare.
      state.SkipWithError(done.error().message.c_str());
      return;
    }
    f.revision = done->sets.revision;
  }
  kestrova::bench::record_seconds(state, "split", kestrova::bench::seconds_since(start));
}
BENCHMARK(BM_Split)->Iterations(3)->Unit(benchmark::kMillisecond);

// The same bytes with one write, fsync and rename, then the membership UPDATE bare.
void BM_Baseline_FileAndUpdate(benchmark::State& state) {
  // The sets written here are those BM_Split left in the open project, so this benchmark must stay
  // registered after it to write the same bytes.
  Fixture& f = fixture();
  rs::ReviewSets held;
  rs::MembershipMap membership;
  {
    // The lock is held only while the sets are copied, in a scope of its own, and is released
    // before any timing starts.
    auto open = f.state->open_project.lock_recover();
    held = (*open)->review_sets;
  }
  membership = held.membership();
  // Membership and text are both prepared before the clock starts, so the baseline pays for
  // writing the file but not for producing its contents.
  const std::string bytes = kestrova::platform::json::to_pretty(held);
  const fs::path target = f.dir / "baseline-review-sets.json";
  const fs::path temp = f.dir / "baseline-review-sets.json.tmp";
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The tests run in order and stop at the first failure, so nothing is written to a descriptor
    // that did not open. The fsync comes before the rename, so the target name never points at
    // contents that are not yet flushed.
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
      std::abort();
    ::close(fd);
    fs::rename(temp, target);
    auto db = sqlite::Connection::open(f.db);
    // BEGIN IMMEDIATE takes the write lock at once, not at the first write. A temp table belongs
    // to its connection, and each iteration opens a new one, so the table is filled again every
    // time.
    if (!db || !db->execute_batch("BEGIN IMMEDIATE; CREATE TEMP TABLE IF NOT EXISTS m (id TEXT PRIMARY KEY, s TEXT "
                                  "NOT NULL); DELETE FROM temp.m;"))
      std::abort();
    {
      // The enclosing block ends this statement's life before the UPDATE and the COMMIT run.
      auto st = db->prepare("INSERT INTO temp.m (id, s) VALUES (?1, ?2)");
      if (!st) std::abort();
      for (const auto& [image, set] : membership) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset has to come before the binds.
        st->reset();
        // The binds receive views of these strings, so they are named variables that live until
        // the row has been run.
        const std::string a = image.to_string(), b = set.to_string();
        (void)st->bind(1, std::string_view(a));
        (void)st->bind(2, std::string_view(b));
        if (!st->run()) std::abort();
      }
    }
    // Every row is written, as every row changes set in a new split.
    if (!db->execute_batch("UPDATE images SET review_set_id = (SELECT s FROM temp.m WHERE m.id = images.id);"
                           "UPDATE metadata SET projection_revision = projection_revision + 1 WHERE singleton = 1;"
                           "COMMIT;"))
      std::abort();
  }
  kestrova::bench::record_seconds(state, "split_baseline", kestrova::bench::seconds_since(start));
}
BENCHMARK(BM_Baseline_FileAndUpdate)->Iterations(3)->Unit(benchmark::kMillisecond);

// The open project holds its index here, unlike in BM_StatsInMemory, which takes it out first.
void BM_StatsIndex(benchmark::State& state) {
  Fixture& f = fixture();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto s = stats::project_get_stats(*f.state);
    if (!s) std::abort();
    benchmark::DoNotOptimize(s->image_count);
  }
  kestrova::bench::record_seconds(state, "stats", kestrova::bench::seconds_since(start));
}
BENCHMARK(BM_StatsIndex)->Unit(benchmark::kMillisecond);

void BM_Baseline_TenStatements(benchmark::State& state) {
  Fixture& f = fixture();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto db = idx::ProjectIndex::connect(f.db);
    if (!db) std::abort();
    // One transaction makes all ten statements read the same snapshot. They only read, so it ends
    // in a rollback.
    auto tx = sqlite::Transaction::begin(*db);
    if (!tx) std::abort();
    for (auto sql : {idx::kImageCountSql, idx::kAnnotationCountSql, idx::kAnnotatedImageCountSql,
                     idx::kCountsByStatusSql, idx::kCountsBySplitSql, idx::kCountsBySplitStatusSql,
                     std::string_view("SELECT c.id, COUNT(a.id) FROM classes c LEFT JOIN annotations a ON "
                                      "a.class_id = c.id GROUP BY c.id ORDER BY c.id"),
                     idx::kCountsByTagSql, idx::kTaggedImageCountSql,
                     std::string_view("SELECT projection_revision FROM metadata WHERE singleton = 1")}) {
      auto st = db->prepare(sql);
      if (!st) std::abort();
      // Steps through every row, so grouped queries are paid for in full. The loop ends when a
      // step fails or reports no further row.
      while (auto row = st->step()) {
        if (!*row) break;
        benchmark::DoNotOptimize(st->column_type(0));
      }
    }
    tx->rollback();
  }
  kestrova::bench::record_seconds(state, "stats_baseline", kestrova::bench::seconds_since(start));
}
BENCHMARK(BM_Baseline_TenStatements)->Unit(benchmark::kMillisecond);

// Takes the index out of the open project, so that the same call as in BM_StatsIndex has to answer
// without it.
void BM_StatsInMemory(benchmark::State& state) {
  Fixture& f = fixture();
  std::optional<idx::ProjectIndex> held;
  {
    auto open = f.state->open_project.lock_recover();
    // std::exchange leaves the project's optional empty; a plain move would leave it engaged with
    // a moved-from index. The lock is released with this block, before the measured calls begin.
    held = std::exchange((*open)->index, std::nullopt);
  }
  for (auto _ : state) {
    auto s = stats::project_get_stats(*f.state);
    if (!s) std::abort();
    benchmark::DoNotOptimize(s->image_count);
  }
  // Put back so that whatever runs next finds the project with its index again.
  f.state->open_project.lock_recover()->value().index = held;
}
BENCHMARK(BM_StatsInMemory)->Unit(benchmark::kMillisecond);

void BM_Progress(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto p = rsc::progress(*f.state);
    // Needs the 20 sets from BM_Split, so that benchmark must have run before this one. The size
    // check also guarantees that front() below has an element.
    if (!p || p->size() != kSets) std::abort();
    benchmark::DoNotOptimize(p->front().total);
  }
}
BENCHMARK(BM_Progress)->Unit(benchmark::kMillisecond);

void report() {
  auto line = [](const char* what, const char* m, const char* b) {
    // A line is printed only when compare finds a result for both names, which must match those
    // given to record_seconds.
    if (auto c = kestrova::bench::compare(m, b))
      fmt::print("{}: {:.3f} s vs {:.3f} s, ratio {:.2f} (target <= 1.5)\n", what, c->measured, c->baseline, c->ratio());
  };
  fmt::print("images: {}\n", image_count());
  line("split into 20 review sets vs the same file write plus the bare membership UPDATE", "split", "split_baseline");
  line("project statistics vs the ten aggregate statements bare", "stats", "stats_baseline");
}

}  // namespace

int main(int argc, char** argv) {
  // The fixture is built as the preparation step, so the first benchmark does not include the cost
  // of generating the images and the index.
  if (!kestrova::bench::run_benchmarks(argc, argv, [] { fixture(); })) return 1;
  report();
  return 0;
}
