// Browsing a project of 1,000,000 images on its local index, each command against the bare
// statement that reads the same rows, measured in the same run:
//  - a page of 200 through images_list by cursor from the middle of the list (no filters, and
//    the unreviewed images), the answer written as the page receives it, against the same 200
//    rows selected by id on a fresh connection and read as records;
//  - images_next_matching from the middle (the unreviewed images in path order, the approved
//    ones newest first) against the one-row SELECT that finds the same image;
//  - images_bulk_update of a status on every tenth image (100,000) against one UPDATE of the
//    same rows' status and stored record with SQLite's default settings, with the command's
//    phases (in memory, index refresh, change log) timed one by one and printed.
// A page's total is remembered per file, revision and scope (index_total_cache.hpp), so the
// page figures are the steady state of paging through one list. Each ratio compares the
// fastest of five repetitions on both sides.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_corpus.hpp"
#include "bench_support.hpp"
#include "commands/call.hpp"
#include "commands/images/bulk.hpp"
#include "commands/images/listing.hpp"
#include "commands/images/locate.hpp"
#include "commands/images/refresh.hpp"
#include "commands/side_writes.hpp"
#include "kestrova/editing/audit.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/index.hpp"
#include "kestrova/project_store/review_sets.hpp"

namespace {

namespace fs = std::filesystem;
namespace idx = kestrova::project_store::index;
namespace images = kestrova::desktop::commands::images;
namespace domain = kestrova::domain;
namespace json = kestrova::platform::json;
using idx::ProjectIndex;
using kestrova::desktop::state::AppState;
using kestrova::editing::OpenProject;

constexpr std::uint64_t kPage = 200;

using kestrova::bench::record_best;
using kestrova::bench::rounds_of;
constexpr const char* kFilterTexts[] = {"{}", R"({"workflowStatus": "unreviewed"})",
                                        R"({"workflowStatus": "approved", "order": "approvedDesc"})"};

struct Fixture {
  fs::path dir;
  fs::path root;
  fs::path db;
  std::shared_ptr<AppState> state;
  std::size_t images = 0;
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The project, its index built once, open with the index.
Fixture& fixture() {
  static std::unique_ptr<Fixture> f;
  if (f) return *f;
  f = std::make_unique<Fixture>();
  f->dir = kestrova::bench::make_scratch_dir("kestrova-bench-browse");
  f->root = f->dir / "dataset";
  fs::create_directories(f->root / ".kestrova");
  f->db = f->dir / "index.sqlite";
  kestrova::bench::Corpus corpus = kestrova::bench::make_corpus(kestrova::bench::sizes());
  f->images = corpus.images.size();
  kestrova::project_store::project::ProjectFile file;
  file.project_id = domain::ProjectId::generate();
  file.source.format = "yolo_detection";
  file.classes = corpus.classes;
  auto built = ProjectIndex::open_or_rebuild_with_progress(f->db, file.project_id, "bench", corpus.classes,
                                                           corpus.images, corpus.annotations);
  if (!built) {
    fmt::print(stderr, "index build failed: {}\n", built.error().to_string());
    std::abort();
  }
  auto scheduler = kestrova::desktop::scheduler::WorkScheduler::create();
  f->state = std::make_shared<AppState>(kestrova::project_store::identity::UserIdentity::make_new(), f->dir / "app",
                                        nullptr, nullptr, std::move(*scheduler), false);
  OpenProject p = OpenProject::with_review_sets(f->root, file, std::move(corpus.images), std::move(corpus.annotations),
                                                kestrova::project_store::review_sets::ReviewSets::empty());
  *f->state->open_project.lock_recover() = std::move(p).with_index(*built);
  return *f;
}

images::ImageListFilters filters_of(const char* text) { return json::from_text<images::ImageListFilters>(text).value(); }

// The image in the middle of a filtered list, and the page of 200 that follows it.
struct Middle {
  domain::ImageRecord record;
  std::string cursor;
  std::vector<domain::ImageId> page;
};

Middle middle_of(const images::ImageListFilters& filters) {
  const Fixture& f = fixture();
  const auto scope = filters.scope(f.root);
  const auto total = ProjectIndex::list_images_page(f.db, std::nullopt, std::nullopt, 1, scope).value().total;
  Middle m;
  m.record = ProjectIndex::image_at(f.db, total / 2, scope).value()->record;
  m.cursor = idx::encode_cursor(idx::cursor_after(m.record));
  const auto page = ProjectIndex::list_images_page(f.db, m.cursor, std::nullopt, kPage, scope).value();
  for (const auto& item : page.items) m.page.push_back(item.record.id);
  return m;
}

// ---- a page of 200 ------------------------------------------------------------------------

// arg: 0 no filters, 1 the unreviewed images
void BM_ListPage(benchmark::State& state) {
  Fixture& f = fixture();
  const auto filters = filters_of(kFilterTexts[state.range(0)]);
  const Middle m = middle_of(filters);
  const images::ListRequest request{m.cursor, std::nullopt, static_cast<std::uint32_t>(kPage), filters};
  std::size_t bytes = 0;
  double writing = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto page = images::list(*f.state, request);
    if (!page || page->items.size() != kPage || page->items.front().id != m.page.front()) {
      state.SkipWithError("wrong page");
      break;
    }
    const auto written = std::chrono::steady_clock::now();
    const std::string answer = kestrova::desktop::commands::ok_text(page->to_json());
    writing += kestrova::bench::seconds_since(written);
    bytes = answer.size();
    benchmark::DoNotOptimize(answer.data());
  }
  const double seconds = kestrova::bench::seconds_since(start);
  record_best(state, state.range(0) == 0 ? "page" : "page unreviewed", seconds);
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["answer_kB"] = static_cast<double>(bytes) / 1e3;
  state.counters["query_ms"] = (seconds - writing) / n * 1e3;
  state.counters["write_ms"] = writing / n * 1e3;
  state.SetLabel(kFilterTexts[state.range(0)]);
}
BENCHMARK(BM_ListPage)->Arg(0)->Arg(1)->Repetitions(rounds_of(5))->Unit(benchmark::kMillisecond);

// The same rows by primary key on a fresh connection, read as records.
void BM_Baseline_PageRowsById(benchmark::State& state) {
  const Fixture& f = fixture();
  const Middle m = middle_of(filters_of(kFilterTexts[state.range(0)]));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto db = ProjectIndex::connect(f.db).value();
    auto st = db.prepare("SELECT record_json, annotation_count FROM images WHERE id = ?1").value();
    std::size_t n = 0;
    for (const auto& id : m.page) {
      st.reset();
      const std::string text = id.to_string();
      (void)st.bind(1, std::string_view(text));
      if (!*st.step()) break;
      auto record = json::from_text<domain::ImageRecord>(st.column_text(0).value());
      n += record.has_value() && st.column_u64(1).has_value();
    }
    if (n != m.page.size()) {
      state.SkipWithError("missing rows");
      break;
    }
    benchmark::DoNotOptimize(n);
  }
  record_best(state, state.range(0) == 0 ? "page bare" : "page unreviewed bare",
                                  kestrova::bench::seconds_since(start));
  state.SetLabel(kFilterTexts[state.range(0)]);
}
BENCHMARK(BM_Baseline_PageRowsById)->Arg(0)->Arg(1)->Repetitions(rounds_of(5))->Unit(benchmark::kMillisecond);

// ---- next matching --------------------------------------------------------------------------

const char* next_name(std::int64_t arg, bool bare) {
  if (arg == 1) return bare ? "next unreviewed bare" : "next unreviewed";
  return bare ? "next approved bare" : "next approved";
}

// arg: 1 the unreviewed images by path, 2 the approved ones newest first
void BM_NextMatching(benchmark::State& state) {
  Fixture& f = fixture();
  const auto filters = filters_of(kFilterTexts[state.range(0)]);
  const Middle m = middle_of(filters);
  const std::string id = m.record.id.to_string();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto next = images::next_matching(*f.state, id, filters);
    if (!next || !*next || **next != m.page.front()) {
      state.SkipWithError("wrong next image");
      break;
    }
  }
  record_best(state, next_name(state.range(0), false), kestrova::bench::seconds_since(start));
  state.SetLabel(kFilterTexts[state.range(0)]);
}
BENCHMARK(BM_NextMatching)->Arg(1)->Arg(2)->Repetitions(rounds_of(5))->Unit(benchmark::kMicrosecond);

// The one-row SELECT after a known position, on a fresh connection, read as a record.
void BM_Baseline_NextRow(benchmark::State& state) {
  const Fixture& f = fixture();
  const bool approved = state.range(0) == 2;
  const Middle m = middle_of(filters_of(kFilterTexts[state.range(0)]));
  const std::string sql =
      approved ? "SELECT record_json FROM images WHERE workflow_status = 'approved' AND approved_at <= ?1 AND "
                 "(approved_at < ?1 OR (relative_path, id) > (?2, ?3)) ORDER BY approved_at DESC, relative_path, id "
                 "LIMIT 1"
               : "SELECT record_json FROM images WHERE workflow_status = 'unreviewed' AND (relative_path, id) > (?2, ?3) "
                 "ORDER BY relative_path, id LIMIT 1";
  const std::string id = m.record.id.to_string();
  const std::int64_t approved_at = idx::approved_at_millis(m.record.approved_at);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto db = ProjectIndex::connect(f.db).value();
    auto st = db.prepare(sql).value();
    if (approved) (void)st.bind(1, approved_at);
    (void)st.bind(2, std::string_view(m.record.relative_path));
    (void)st.bind(3, std::string_view(id));
    if (!*st.step()) {
      state.SkipWithError("no row");
      break;
    }
    auto record = json::from_text<domain::ImageRecord>(st.column_text(0).value());
    if (!record || record->id != m.page.front()) {
      state.SkipWithError("wrong row");
      break;
    }
  }
  record_best(state, next_name(state.range(0), true), kestrova::bench::seconds_since(start));
  state.SetLabel(kFilterTexts[state.range(0)]);
}
BENCHMARK(BM_Baseline_NextRow)->Arg(1)->Arg(2)->Repetitions(rounds_of(5))->Unit(benchmark::kMicrosecond);

// ---- bulk review update -----------------------------------------------------------------------

// Every tenth image (1,000 in a small run: every tenth of 10,000).
std::vector<domain::ImageId> bulk_ids() {
  const Fixture& f = fixture();
  std::vector<domain::ImageId> ids;
  auto open = f.state->open_project.lock_recover();
  for (std::size_t i = 0; i < (*open)->image_records.size(); i += 10) ids.push_back((*open)->image_records[i].id);
  return ids;
}

// Two statuses in turn, neither the generator's, so that every run changes every image.
domain::WorkflowStatus bulk_status(std::uint64_t run) {
  return run % 2 == 0 ? domain::WorkflowStatus::InReview : domain::WorkflowStatus::NeedsChanges;
}

// The whole command: the in-memory change under the lock, the index refresh, the change log.
void BM_BulkUpdate(benchmark::State& state) {
  Fixture& f = fixture();
  images::BulkUpdateRequest request{bulk_ids(), std::nullopt, {}, {}};
  std::uint64_t run = 0;
  double seconds = 0;
  for (auto _ : state) {
    request.status = bulk_status(run++);
    const auto start = std::chrono::steady_clock::now();
    auto done = images::images_bulk_update(*f.state, request);
    kestrova::desktop::commands::side_writes::drain();  // the index rows are written behind the answer
    seconds += kestrova::bench::seconds_since(start);
    if (!done || done->before.size() != request.image_ids.size()) {
      state.SkipWithError("not every image changed");
      break;
    }
  }
  record_best(state, "bulk", seconds);
  state.counters["images"] = static_cast<double>(request.image_ids.size());
}
BENCHMARK(BM_BulkUpdate)->Iterations(rounds_of(4))->Unit(benchmark::kMillisecond);

// The command's three phases one by one, from the same public pieces run_bulk puts together.
void BM_BulkUpdatePhases(benchmark::State& state) {
  Fixture& f = fixture();
  const auto ids = bulk_ids();
  const auto identity = f.state->identity.lock_recover().get();
  std::uint64_t run = 0;
  double memory = 0, refresh = 0, log = 0;
  for (auto _ : state) {
    const domain::WorkflowStatus status = bulk_status(run++);
    images::BulkChange change;
    std::optional<kestrova::editing::DirtyProjectionSnapshot> snapshot;
    auto start = std::chrono::steady_clock::now();
    {
      auto open = f.state->open_project.lock_recover();
      OpenProject& project = **open;
      for (const auto& id : ids) {
        const std::size_t at = *project.position_of(id);
        change.set(project, at, status, std::nullopt, project.image_records[at].qc_tags);
      }
      snapshot = project.take_dirty_projection_snapshot();
    }
    memory += kestrova::bench::seconds_since(start);
    start = std::chrono::steady_clock::now();
    images::refresh_projection_many(std::move(snapshot));
    refresh += kestrova::bench::seconds_since(start);
    start = std::chrono::steady_clock::now();
    kestrova::editing::audit::record_image_changes(f.root, f.dir / "app", identity, std::move(change.entries));
    log += kestrova::bench::seconds_since(start);
  }
  kestrova::bench::record_seconds(state, "bulk memory", memory);
  kestrova::bench::record_seconds(state, "bulk refresh", refresh);
  kestrova::bench::record_seconds(state, "bulk log", log);
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["memory_ms"] = memory / n * 1e3;
  state.counters["refresh_ms"] = refresh / n * 1e3;
  state.counters["log_ms"] = log / n * 1e3;
}
BENCHMARK(BM_BulkUpdatePhases)->Iterations(rounds_of(4))->Unit(benchmark::kMillisecond);

// One UPDATE of the same rows' status column and stored record, in one transaction.
void BM_Baseline_BulkUpdate(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto ids = bulk_ids();
  std::string id_array = "[";
  for (const auto& id : ids) id_array += (id_array.size() > 1 ? ",\"" : "\"") + id.to_string() + "\"";
  id_array += "]";
  std::uint64_t run = 0;
  double seconds = 0;
  for (auto _ : state) {
    const std::string status(idx::enum_key(bulk_status(run++)));
    const auto start = std::chrono::steady_clock::now();
    auto db = ProjectIndex::connect(f.db).value();
    auto tx = kestrova::project_store::sqlite::Transaction::begin(db).value();
    auto st = db.prepare(
                    "UPDATE images SET workflow_status = ?1, record_json = json_set(record_json, '$.workflowStatus', ?1) "
                    "WHERE id IN (SELECT value FROM json_each(?2))")
                  .value();
    (void)st.bind(1, std::string_view(status));
    (void)st.bind(2, std::string_view(id_array));
    if (!st.run() || static_cast<std::size_t>(db.changes()) != ids.size() || !tx.commit()) {
      state.SkipWithError("update failed");
      break;
    }
    seconds += kestrova::bench::seconds_since(start);
  }
  record_best(state, "bulk bare", seconds);
}
BENCHMARK(BM_Baseline_BulkUpdate)->Iterations(rounds_of(4))->Unit(benchmark::kMillisecond);

void print_ratios() {
  const Fixture& f = fixture();
  const std::pair<const char*, const char*> pairs[] = {{"page", "page bare"},
                                                      {"page unreviewed", "page unreviewed bare"},
                                                      {"next unreviewed", "next unreviewed bare"},
                                                      {"next approved", "next approved bare"},
                                                      {"bulk", "bulk bare"}};
  for (const auto& [measured, baseline] : pairs) {
    if (auto c = kestrova::bench::compare(measured, baseline))
      fmt::print("bench_browse: {} (project of {} images): {:.3f} ms against {:.3f} ms bare, ratio {:.2f}\n", measured, f.images,
                 c->measured * 1e3, c->baseline * 1e3, c->ratio());
  }
  // The bulk command's phases, each against the same bare UPDATE.
  const std::pair<const char*, const char*> phases[] = {
      {"bulk memory", "in memory"}, {"bulk refresh", "index refresh"}, {"bulk log", "change log"}};
  for (const auto& [name, label] : phases) {
    if (auto c = kestrova::bench::compare(name, "bulk bare"))
      fmt::print("bench_browse: bulk phase {} ({} images): {:.3f} ms, {:.2f} of the bare UPDATE\n", label,
                 bulk_ids().size(), c->measured * 1e3, c->ratio());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!kestrova::bench::run_benchmarks(argc, argv, [] { fixture(); })) return 1;
  print_ratios();
  return 0;
}
