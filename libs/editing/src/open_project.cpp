#include "kestrova/editing/open_project.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <system_error>
#include <thread>

#include "kestrova/editing/bucket_order.hpp"

namespace kestrova::editing {
namespace {

// Below this many records a thread costs more than it saves.
constexpr std::size_t kParallelOpenFrom = 100'000;

// Runs `task` on a new thread kept in `threads`, else (no thread to be had) here; what it throws
// lands in `failure`.
template <class Task>
void spawn_or_run(bool spawn, std::vector<std::thread>& threads, std::exception_ptr& failure, const Task& task) {
  auto guarded = [task, &failure] {
    try {
      task();
    } catch (...) {
      failure = std::current_exception();
    }
  };
  if (spawn) {
    try {
      threads.emplace_back(guarded);
      return;
    } catch (const std::system_error&) {
      // run it below, on this thread
    }
  }
  guarded();
}

// Runs the first task here and the others each on a thread of their own (or all here, in order,
// when `parallel` is false); the first failure is rethrown once every task has ended.
template <class Here, class... Others>
void run_together(bool parallel, const Here& here, const Others&... others) {
  std::exception_ptr failures[sizeof...(Others) + 1];
  std::vector<std::thread> threads;
  threads.reserve(sizeof...(Others));
  std::size_t n = 1;
  (spawn_or_run(parallel, threads, failures[n++], others), ...);
  spawn_or_run(false, threads, failures[0], here);
  for (std::thread& t : threads) t.join();
  for (const auto& f : failures)
    if (f) std::rethrow_exception(f);
}

// A corpus keeps one image's annotations together, in image order: one look-up per run, and
// none while an image is found at the place after the previous run's.
void index_annotations(OpenProject& p, std::span<const std::pair<domain::AnnotationId, domain::ImageId>> owners) {
  const std::size_t count = p.image_records.size();
  // With every id once, an image found at the place after the previous run's is its position.
  const bool ids_unique = p.image_positions.size() == count;
  std::vector<std::pair<domain::AnnotationId, std::uint32_t>> entries;
  entries.reserve(owners.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < owners.size();) {
    const domain::ImageId image = owners[i].second;
    std::optional<std::size_t> at;
    if (ids_unique && next < count && p.image_records[next].id == image)
      at = next;
    else
      at = p.position_of(image);
    if (at) next = *at + 1;
    const std::uint32_t position = editing::index_position(at);
    do {
      entries.emplace_back(owners[i++].first, position);
    } while (i < owners.size() && owners[i].second == image);
  }
  p.annotation_index.insert_all(entries);
}

// `map` gets `id_of(i)` → `value_of(i)` for every i below n; a later i of the same id wins.
template <class Map, class IdOf, class ValueOf>
void fill_by_bucket(Map& map, std::size_t n, const IdOf& id_of, const ValueOf& value_of) {
  map.reserve(n);
  insert_by_bucket(
      n, map.bucket_count(), [&](std::size_t i) { return map.bucket(id_of(i)); },
      [&](std::size_t i) { map.insert_or_assign(id_of(i), value_of(i)); });
}

}  // namespace

OpenProject OpenProject::with_review_sets(std::filesystem::path root, project_store::project::ProjectFile project,
                                          std::vector<domain::ImageRecord> images,
                                          std::vector<domain::Annotation> annotations,
                                          project_store::review_sets::ReviewSets review_sets,
                                          std::optional<ImageMaps> maps) {
  OpenProject p;
  p.root = std::move(root);
  p.project = std::move(project);
  p.image_records = std::move(images);
  const std::size_t count = p.image_records.size();
  const bool built = maps && maps->image_count == count;
  if (built) {
    p.image_positions = std::move(maps->positions);
    p.base_revisions = std::move(maps->revisions);
  }
  // Each map of a large corpus costs a cache miss per entry, so the independent ones are built
  // side by side. The annotation index needs the positions, and reads its ids from a copy taken
  // before the annotations move into their lists.
  const auto record_id = [&](std::size_t i) -> const domain::ImageId& { return p.image_records[i].id; };
  std::vector<std::pair<domain::AnnotationId, domain::ImageId>> owners;
  owners.reserve(annotations.size());
  for (const domain::Annotation& a : annotations) owners.emplace_back(a.id, a.image_id);
  run_together(
      count + annotations.size() >= kParallelOpenFrom,
      [&] {
        // One list per run of an image's annotations; an image whose runs are apart gets them
        // joined in corpus order.
        std::vector<std::pair<domain::ImageId, std::vector<domain::Annotation>>> runs;
        runs.reserve(std::min(count, annotations.size()));
        for (std::size_t i = 0; i < annotations.size();) {
          const domain::ImageId image = annotations[i].image_id;
          std::size_t end = i + 1;
          while (end < annotations.size() && annotations[end].image_id == image) ++end;
          auto& list = runs.emplace_back(image, std::vector<domain::Annotation>()).second;
          list.reserve(end - i);
          for (; i < end; ++i) list.push_back(std::move(annotations[i]));
        }
        p.annotations_by_image.reserve(std::max(count, runs.size()));
        insert_by_bucket(
            runs.size(), p.annotations_by_image.bucket_count(),
            [&](std::size_t i) { return p.annotations_by_image.bucket(runs[i].first); },
            [&](std::size_t i) {
              auto& list = p.annotations_by_image[runs[i].first];
              if (list.empty())
                list = std::move(runs[i].second);
              else
                std::move(runs[i].second.begin(), runs[i].second.end(), std::back_inserter(list));
            });
      },
      [&] {
        if (!built) fill_by_bucket(p.image_positions, count, record_id, [](std::size_t i) { return i; });
        index_annotations(p, owners);
      },
      [&] {
        if (built) return;
        fill_by_bucket(p.base_revisions, count, record_id, [&](std::size_t i) { return p.image_records[i].revision; });
      });
  p.settings = project_store::settings::load_project_settings(p.root);
  p.set_review_sets(std::move(review_sets));
  return p;
}

ImageMapsBuild::~ImageMapsBuild() { join(); }

void ImageMapsBuild::join() {
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void ImageMapsBuild::start(std::span<const domain::ImageRecord> images) {
  if (started_ || images.size() < kParallelOpenFrom) return;
  entries_.reserve(images.size());
  for (const domain::ImageRecord& r : images) entries_.emplace_back(r.id, r.revision);
  maps_.image_count = images.size();
  started_ = true;
  threads_.reserve(2);
  const auto entry_id = [this](std::size_t i) -> const domain::ImageId& { return entries_[i].first; };
  spawn_or_run(true, threads_, failures_[0], [this, entry_id] {
    fill_by_bucket(maps_.positions, entries_.size(), entry_id, [](std::size_t i) { return i; });
  });
  spawn_or_run(true, threads_, failures_[1], [this, entry_id] {
    fill_by_bucket(maps_.revisions, entries_.size(), entry_id, [this](std::size_t i) { return entries_[i].second; });
  });
}

std::optional<ImageMaps> ImageMapsBuild::take() {
  if (!started_) return std::nullopt;
  join();
  started_ = false;
  entries_ = {};
  for (const auto& f : failures_)
    if (f) std::rethrow_exception(f);
  return std::move(maps_);
}

OpenProject OpenProject::with_index(project_store::index::ProjectIndex handle) && {
  index = std::move(handle);
  return std::move(*this);
}

void OpenProject::set_review_sets(project_store::review_sets::ReviewSets sets) {
  ImageMap<domain::ReviewSetId> membership;
  for (auto& [image, set] : sets.membership()) membership.insert_or_assign(image, set);
  review_set_membership = std::move(membership);
  review_sets = std::move(sets);
}

std::optional<std::size_t> OpenProject::position_of(const domain::ImageId& id) const {
  auto it = image_positions.find(id);
  if (it == image_positions.end() || it->second >= image_records.size()) return std::nullopt;
  return it->second;
}

domain::ImageRecord* OpenProject::record(const domain::ImageId& id) {
  auto at = position_of(id);
  return at ? &image_records[*at] : nullptr;
}

const domain::ImageRecord* OpenProject::record(const domain::ImageId& id) const {
  auto at = position_of(id);
  return at ? &image_records[*at] : nullptr;
}

std::span<const domain::Annotation> OpenProject::annotations_of(const domain::ImageId& id) const {
  auto it = annotations_by_image.find(id);
  if (it == annotations_by_image.end()) return {};
  return it->second;
}

void OpenProject::touch_image(const domain::ImageId& id) {
  dirty_images.insert(id);
  if (domain::ImageRecord* r = record(id)) r->revision += 1;
}

void OpenProject::mark_conflicted(const domain::ImageId& id) {
  domain::ImageRecord* r = record(id);
  if (r == nullptr) return;
  r->workflow_status = domain::WorkflowStatus::Conflict;
  r->approved_at.reset();
  conflicted_images.insert(id);
  projection_dirty.insert(id);
}

std::optional<ProjectionSnapshot> OpenProject::projection_snapshot(const domain::ImageId& id) const {
  if (!index) return std::nullopt;
  const domain::ImageRecord* r = record(id);
  if (r == nullptr) return std::nullopt;
  auto annotations = annotations_of(id);
  return ProjectionSnapshot{*index, *r, std::vector<domain::Annotation>(annotations.begin(), annotations.end())};
}

std::optional<DirtyProjectionSnapshot> OpenProject::take_dirty_projection_snapshot() {
  // Taken first and in every case: the ids are forgotten even when nothing can be written.
  ImageSet taken = std::exchange(projection_dirty, ImageSet{});
  if (!index || taken.empty()) return std::nullopt;
  DirtyProjectionSnapshot snapshot{*index, {}};
  snapshot.rows.reserve(taken.size());
  for (const domain::ImageId& id : taken) {
    const domain::ImageRecord* r = record(id);
    if (r == nullptr) continue;
    auto annotations = annotations_of(id);
    snapshot.rows.emplace_back(*r, std::vector<domain::Annotation>(annotations.begin(), annotations.end()));
  }
  if (snapshot.rows.empty()) return std::nullopt;
  return snapshot;
}

}  // namespace kestrova::editing
