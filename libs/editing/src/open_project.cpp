#include "kestrova/editing/open_project.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <system_error>
#include <thread>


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

// A run of one image's annotations in the corpus list, and the image's position.
struct Run {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint32_t position = 0;
};

// A corpus keeps one image's annotations together, in image order: one look-up per run, and
// none while an image is found at the place after the previous run's.
std::vector<Run> runs_of(const OpenProject& p, std::span<const domain::Annotation> annotations) {
  const std::size_t count = p.image_records.size();
  // With every id once, an image found at the place after the previous run's is its position.
  const bool ids_unique = p.image_positions.size() == count;
  std::vector<Run> runs;
  runs.reserve(std::min(count, annotations.size()));
  std::size_t next = 0;
  for (std::size_t i = 0; i < annotations.size();) {
    const domain::ImageId& image = annotations[i].image_id;
    std::size_t end = i + 1;
    while (end < annotations.size() && annotations[end].image_id == image) ++end;
    std::optional<std::size_t> at;
    if (ids_unique && next < count && p.image_records[next].id == image)
      at = next;
    else
      at = p.position_of(image);
    if (at) next = *at + 1;
    runs.push_back(Run{i, end, editing::index_position(at)});
    i = end;
  }
  return runs;
}

// Moves each run into its image's list; an image whose runs are apart gets them joined in corpus
// order. `aligned`: entry i of `lists` is image i's, every image id once.
void fill_lists(AnnotationLists& lists, bool aligned, const OpenProject& p, std::span<domain::Annotation> annotations,
                std::span<const Run> runs) {
  for (const Run& run : runs) {
    const bool placed = aligned && run.position < p.image_records.size();
    auto& list = placed ? lists.list_at(run.position) : lists[annotations[run.begin].image_id];
    if (list.empty()) list.reserve(run.end - run.begin);
    std::move(annotations.begin() + static_cast<std::ptrdiff_t>(run.begin),
              annotations.begin() + static_cast<std::ptrdiff_t>(run.end), std::back_inserter(list));
  }
}

// `id_of(i)` -> i for every i below n; a later i of the same id wins.
template <class IdOf>
void fill_positions(ImagePositions& positions, std::size_t n, const IdOf& id_of) {
  positions.insert_each(n, id_of, [](std::size_t i) { return i; });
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
  } else {
    fill_positions(p.image_positions, count, [&](std::size_t i) -> const domain::ImageId& { return p.image_records[i].id; });
    p.base_revisions.reserve(count);
    for (const domain::ImageRecord& r : p.image_records) p.base_revisions.push_back(r.revision);
  }
  // With every image id once, the lists are laid out in image order and their table is a copy of
  // the positions. The empty lists are made while the runs are found; then the annotations move
  // into them while the index is filled, from ids taken before they move.
  const bool parallel = count + annotations.size() >= kParallelOpenFrom;
  const bool aligned = p.image_positions.size() == count;
  AnnotationLists lists;
  std::vector<Run> runs;
  std::vector<domain::AnnotationId> ids;
  run_together(
      parallel,
      [&] {
        if (aligned) lists = AnnotationLists(p.image_records, p.image_positions);
      },
      [&] {
        runs = runs_of(p, annotations);
        ids.reserve(annotations.size());
        for (const domain::Annotation& a : annotations) ids.push_back(a.id);
      });
  run_together(
      parallel, [&] { fill_lists(lists, aligned, p, annotations, runs); },
      [&] {
        std::vector<std::uint32_t> positions(ids.size());
        for (const Run& run : runs)
          std::fill(positions.begin() + static_cast<std::ptrdiff_t>(run.begin),
                    positions.begin() + static_cast<std::ptrdiff_t>(run.end), run.position);
        p.annotation_index.insert_each(
            ids.size(), [&](std::size_t i) -> const domain::AnnotationId& { return ids[i]; },
            [&](std::size_t i) { return positions[i]; });
      });
  p.annotations_by_image = std::move(lists);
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
  ids_.reserve(images.size());
  maps_.revisions.reserve(images.size());
  for (const domain::ImageRecord& r : images) {
    ids_.push_back(r.id);
    maps_.revisions.push_back(r.revision);
  }
  maps_.image_count = images.size();
  started_ = true;
  threads_.reserve(1);
  spawn_or_run(true, threads_, failure_, [this] {
    fill_positions(maps_.positions, ids_.size(), [this](std::size_t i) -> const domain::ImageId& { return ids_[i]; });
  });
}

std::optional<ImageMaps> ImageMapsBuild::take() {
  if (!started_) return std::nullopt;
  join();
  started_ = false;
  ids_ = {};
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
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
  auto at = image_positions.find(id);
  if (!at || *at >= image_records.size()) return std::nullopt;
  return *at;
}

std::uint64_t OpenProject::base_revision(const domain::ImageId& id) const {
  auto at = position_of(id);
  return at && *at < base_revisions.size() ? base_revisions[*at] : 0;
}

void OpenProject::set_base_revision(const domain::ImageId& id, std::uint64_t revision) {
  auto at = position_of(id);
  if (!at) return;
  if (*at >= base_revisions.size()) base_revisions.resize(*at + 1, 0);
  base_revisions[*at] = revision;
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
