// The local image index at project scale: building it, a page of 200 from the middle of the
// list by cursor and by offset in both orders, and the counts by status. The baseline is a bare
// SELECT of the same 200 rows by primary key, measured in the same run; the page-query-only
// figures show the page statement alone on an open connection against the bare SELECT.
// A page's total is remembered per file, revision and scope, so repeated pages measure the
// steady state; the first-page figure clears that memory before every page, as a write would.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_corpus.hpp"
#include "bench_support.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/index.hpp"
#include "kestrova/project_store/index_stats.hpp"
#include "kestrova/project_store/index_total_cache.hpp"

namespace {

namespace fs = std::filesystem;
namespace index = kestrova::project_store::index;
namespace domain = kestrova::domain;
namespace json = kestrova::platform::json;
using index::ImageOrder;
using index::ProjectIndex;
using kestrova::bench::Corpus;
using kestrova::bench::make_corpus;
using kestrova::bench::rounds_of;
using kestrova::bench::sizes;

constexpr std::uint64_t kPage = 200;

struct Shared {
  fs::path dir;
  fs::path path;
  domain::ProjectId project = domain::ProjectId::generate();
  std::size_t images = 0;
  double build_seconds = 0;

  ~Shared() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::unique_ptr<Shared>& shared_slot() {
  static std::unique_ptr<Shared> s;
  return s;
}

// Builds the index once per process; the build benchmark does it under its timer.
Shared& shared_index() {
  auto& slot = shared_slot();
  if (slot) return *slot;
  auto s = std::make_unique<Shared>();
  s->dir = kestrova::bench::make_scratch_dir("kestrova-bench-index");
  s->path = s->dir / "indexes" / (s->project.to_string() + ".sqlite");
  const Corpus corpus = make_corpus(sizes());
  s->images = corpus.images.size();
  const auto start = std::chrono::steady_clock::now();
  auto built = ProjectIndex::open_or_rebuild_with_progress(s->path, s->project, "bench", corpus.classes,
                                                           corpus.images, corpus.annotations);
  s->build_seconds = kestrova::bench::seconds_since(start);
  if (!built) {
    fmt::print(stderr, "build failed: {}\n", built.error().to_string());
    std::abort();
  }
  slot = std::move(s);
  return *slot;
}

void BM_Build(benchmark::State& state) {
  for (auto _ : state) {
    shared_slot().reset();
    benchmark::DoNotOptimize(shared_index().path);
  }
  const Shared& s = shared_index();
  state.counters["images"] = static_cast<double>(s.images);
  state.counters["build_s"] = s.build_seconds;
  state.counters["file_MB"] = static_cast<double>(fs::file_size(s.path)) / 1e6;
}
// The corpus generation is inside the timer; build_s is the index build alone.
BENCHMARK(BM_Build)->Iterations(1)->Unit(benchmark::kSecond);

index::ImageScope scope_for(ImageOrder order, bool approved_queue) {
  index::ImageScope scope;
  scope.order = order;
  if (approved_queue) scope.status = domain::WorkflowStatus::Approved;
  return scope;
}

struct Middle {
  std::uint64_t offset = 0;
  std::string cursor;
  std::vector<domain::ImageId> ids;  // the page that follows
};

Middle middle_of(ImageOrder order, bool approved_queue) {
  const Shared& s = shared_index();
  const auto scope = scope_for(order, approved_queue);
  auto total = ProjectIndex::list_images_page(s.path, std::nullopt, 0, 1, scope).value().total;
  Middle m;
  m.offset = total / 2;
  auto before = ProjectIndex::image_at(s.path, m.offset - 1, scope).value();
  m.cursor = index::encode_cursor(index::cursor_after(before->record));
  const auto page = ProjectIndex::list_images_page(s.path, std::nullopt, m.offset, kPage, scope).value();
  for (const auto& item : page.items) m.ids.push_back(item.record.id);
  return m;
}

// args: order (0 path, 1 approvedDesc), by cursor (1) or offset (0), approved queue (1) or all (0)
void BM_Page(benchmark::State& state) {
  const ImageOrder order(static_cast<ImageOrder::Kind>(state.range(0)));
  const bool by_cursor = state.range(1) != 0;
  const bool queue = state.range(2) != 0;
  const Shared& s = shared_index();
  const Middle m = middle_of(order, queue);
  for (auto _ : state) {
    auto page = by_cursor ? ProjectIndex::list_images_page(s.path, m.cursor, std::nullopt, kPage, scope_for(order, queue))
                          : ProjectIndex::list_images_page(s.path, std::nullopt, m.offset, kPage, scope_for(order, queue));
    if (!page || page->items.size() != kPage || page->items.front().record.id != m.ids.front()) {
      state.SkipWithError("wrong page");
      break;
    }
    benchmark::DoNotOptimize(page->total);
  }
  state.SetLabel(fmt::format("{} {} {}", order.text(), by_cursor ? "cursor" : "offset", queue ? "approved" : "all"));
}
BENCHMARK(BM_Page)
    ->ArgsProduct({{0, 1}, {1, 0}, {0, 1}})
    ->ArgNames({"order", "cursor", "approved"})
    ->Repetitions(rounds_of(5))
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// The first page of a scope at a revision: it pays for counting the scope.
void BM_PageFirstAtRevision(benchmark::State& state) {
  const Shared& s = shared_index();
  const Middle m = middle_of(ImageOrder::Path, false);
  for (auto _ : state) {
    index::ScopeTotalCache::process().clear();
    auto page = ProjectIndex::list_images_page(s.path, m.cursor, std::nullopt, kPage, scope_for(ImageOrder::Path, false));
    if (!page || page->items.size() != kPage) {
      state.SkipWithError("wrong page");
      break;
    }
    benchmark::DoNotOptimize(page->total);
  }
  state.SetLabel("path cursor all");
}
BENCHMARK(BM_PageFirstAtRevision)->Unit(benchmark::kMillisecond);

// What every operation pays before and after its own statements: connect, one read, close.
void BM_ConnectReadClose(benchmark::State& state) {
  const Shared& s = shared_index();
  for (auto _ : state) {
    auto db = ProjectIndex::connect(s.path).value();
    benchmark::DoNotOptimize(index::revision_in(db).value());
  }
}
BENCHMARK(BM_ConnectReadClose)->Unit(benchmark::kMicrosecond);

constexpr const char* kSelectByIdSql = "SELECT record_json, annotation_count FROM images WHERE id = ?1";

// The baseline: a fresh connection, the same 200 rows by primary key, read as records.
void BM_Baseline_PrimaryKeySelect(benchmark::State& state) {
  const Shared& s = shared_index();
  const Middle m = middle_of(ImageOrder::Path, false);
  for (auto _ : state) {
    auto db = ProjectIndex::connect(s.path).value();
    auto st = db.prepare(kSelectByIdSql).value();
    std::size_t n = 0;
    for (const auto& id : m.ids) {
      st.reset();
      const std::string text = id.to_string();
      (void)st.bind(1, std::string_view(text));
      if (!*st.step()) break;
      auto record = json::from_text<domain::ImageRecord>(st.column_text(0).value());
      n += record.has_value();
    }
    if (n != m.ids.size()) state.SkipWithError("missing rows");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Baseline_PrimaryKeySelect)
    ->Repetitions(rounds_of(5))
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// The page statement alone and the bare primary-key SELECT, both on one open connection.
void BM_PageQueryOnly(benchmark::State& state) {
  const bool by_cursor = state.range(0) != 0;
  const Shared& s = shared_index();
  const Middle m = middle_of(ImageOrder::Path, false);
  auto db = ProjectIndex::connect(s.path).value();
  const auto cursor = index::decode_cursor(m.cursor).value();
  const ImageOrder order(ImageOrder::Path);
  const std::string sql =
      by_cursor ? fmt::format("SELECT record_json, annotation_count FROM images WHERE {} ORDER BY {} LIMIT ?",
                              order.keyset_predicate(), order.order_by())
                : fmt::format("SELECT record_json, annotation_count FROM images ORDER BY {} LIMIT ? OFFSET ?",
                              order.order_by());
  for (auto _ : state) {
    auto st = db.prepare(sql).value();
    int i = 1;
    if (by_cursor) {
      for (const auto& v : order.position_params(cursor.approved_at, cursor.relative_path, cursor.image_id))
        (void)st.bind(i++, std::string_view(std::get<std::string>(v)));
      (void)st.bind(i, std::int64_t{kPage});
    } else {
      (void)st.bind(1, std::int64_t{kPage});
      (void)st.bind(2, static_cast<std::int64_t>(m.offset));
    }
    std::size_t n = 0;
    while (*st.step()) n += st.column_text(0).value().size();
    benchmark::DoNotOptimize(n);
  }
  state.SetLabel(by_cursor ? "cursor" : "offset");
}
BENCHMARK(BM_PageQueryOnly)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_Baseline_PrimaryKeyQueryOnly(benchmark::State& state) {
  const Shared& s = shared_index();
  const Middle m = middle_of(ImageOrder::Path, false);
  auto db = ProjectIndex::connect(s.path).value();
  for (auto _ : state) {
    auto st = db.prepare(kSelectByIdSql).value();
    std::size_t n = 0;
    for (const auto& id : m.ids) {
      st.reset();
      const std::string text = id.to_string();
      (void)st.bind(1, std::string_view(text));
      if (*st.step()) n += st.column_text(0).value().size();
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Baseline_PrimaryKeyQueryOnly)->Unit(benchmark::kMicrosecond);

// The total a page reports: one COUNT over the whole scope.
void BM_CountScope(benchmark::State& state) {
  const Shared& s = shared_index();
  for (auto _ : state) {
    auto db = ProjectIndex::connect(s.path).value();
    benchmark::DoNotOptimize(index::count(db, index::kImageCountSql).value());
  }
}
BENCHMARK(BM_CountScope)->Unit(benchmark::kMillisecond);

void BM_CountsByStatus(benchmark::State& state) {
  const Shared& s = shared_index();
  for (auto _ : state) {
    auto db = ProjectIndex::connect(s.path).value();
    auto tx = kestrova::project_store::sqlite::Transaction::begin(db).value();
    auto counts = index::grouped_string_counts(db, index::kCountsByStatusSql);
    if (!counts || counts->size() != 4) state.SkipWithError("wrong counts");
    benchmark::DoNotOptimize(counts);
  }
}
BENCHMARK(BM_CountsByStatus)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
