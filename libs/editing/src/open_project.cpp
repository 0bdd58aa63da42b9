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

using project_store::workspace::AnnotationRun;
using RunParts = std::vector<std::vector<AnnotationRun>>;

void append(AnnotationLists::List& list, std::vector<domain::Annotation>&& run) {
  if (list.empty()) {
    list = std::move(run);
    return;
  }
  list.insert(list.end(), std::make_move_iterator(run.begin()), std::make_move_iterator(run.end()));
}

// The runs of the parts one after another.
class RunCursor {
 public:
  explicit RunCursor(RunParts& parts) : parts_(parts) {}
  AnnotationRun* current() {
    while (part_ < parts_.size() && at_ >= parts_[part_].size()) {
      ++part_;
      at_ = 0;
    }
    return part_ < parts_.size() ? &parts_[part_][at_] : nullptr;
  }
  void advance() { ++at_; }

 private:
  RunParts& parts_;
  std::size_t part_ = 0;
  std::size_t at_ = 0;
};

// Lists for an image order in which every id is once: entry i is image i's, holding the runs
// met while the cursor stands at it. A corpus keeps each image's runs together and in image
// order, so nearly every run is taken here; one of an image already passed goes into its list
// after the others, in corpus order, and one whose id has no record comes back in `orphans`.
AnnotationLists::Entries lay_out(const OpenProject& p, RunParts& parts, std::vector<AnnotationRun*>& orphans) {
  AnnotationLists::Entries entries;
  std::vector<std::pair<std::size_t, AnnotationRun*>> passed;
  RunCursor cursor(parts);
  std::optional<std::size_t> there;  // the current run's image position, once looked up
  bool looked = false;
  const auto next = [&] {
    cursor.advance();
    looked = false;
  };
  const std::size_t count = p.image_records.size();
  for (std::size_t i = 0; i < count; ++i) {
    const domain::ImageId& id = p.image_records[i].id;
    AnnotationLists::List list;
    for (AnnotationRun* run = cursor.current(); run != nullptr; run = cursor.current()) {
      if (run->image_id == id) {
        append(list, std::move(run->annotations));
        next();
        continue;
      }
      if (i + 1 < count && run->image_id == p.image_records[i + 1].id) break;  // the next image's, as a rule
      if (!looked) {
        there = p.position_of(run->image_id);
        looked = true;
      }
      if (there && *there > i) break;  // its image comes later
      if (there)
        passed.emplace_back(*there, run);
      else
        orphans.push_back(run);
      next();
    }
    entries.emplace_back(id, std::move(list));
  }
  for (AnnotationRun* run = cursor.current(); run != nullptr; run = cursor.current()) {
    if (auto at = p.position_of(run->image_id))
      passed.emplace_back(*at, run);
    else
      orphans.push_back(run);
    cursor.advance();
  }
  for (auto& [at, run] : passed) append(entries[at].second, std::move(run->annotations));
  return entries;
}

// Every annotation of the first `count` entries, which stand for image positions.
void index_entries(AnnotationIndex& index, const AnnotationLists::Entries& entries, std::size_t count,
                   std::size_t annotation_count) {
  std::vector<const domain::AnnotationId*> ids;
  std::vector<std::uint32_t> positions;
  ids.reserve(annotation_count);
  positions.reserve(annotation_count);
  for (std::size_t at = 0; at < count && at < entries.size(); ++at) {
    const std::uint32_t position = index_position(at);
    for (const domain::Annotation& a : entries[at].second) {
      ids.push_back(&a.id);
      positions.push_back(position);
    }
  }
  index.insert_each(
      ids.size(), [&](std::size_t i) -> const domain::AnnotationId& { return *ids[i]; },
      [&](std::size_t i) { return positions[i]; });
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
  project_store::workspace::GroupedCorpus corpus;
  corpus.images = std::move(images);
  corpus.annotation_count = annotations.size();
  corpus.runs.push_back(project_store::workspace::group_into_runs(std::move(annotations)));
  return from_grouped(std::move(root), std::move(project), std::move(corpus), std::move(review_sets), std::move(maps));
}

OpenProject OpenProject::from_grouped(std::filesystem::path root, project_store::project::ProjectFile project,
                                      project_store::workspace::GroupedCorpus corpus,
                                      project_store::review_sets::ReviewSets review_sets,
                                      std::optional<ImageMaps> maps) {
  OpenProject p;
  p.root = std::move(root);
  p.project = std::move(project);
  p.image_records = std::move(corpus.images);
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
  if (p.image_positions.size() == count) {
    // Every image id once: the lists are laid out in image order and their table is a copy of
    // the positions, made while the runs are placed and indexed.
    const bool parallel = count + corpus.annotation_count >= kParallelOpenFrom;
    AnnotationLists::Entries entries;
    AnnotationLists::Positions slots;
    std::vector<AnnotationRun*> orphans;
    run_together(
        parallel,
        [&] {
          entries = lay_out(p, corpus.runs, orphans);
          index_entries(p.annotation_index, entries, count, corpus.annotation_count);
        },
        [&] { slots = p.image_positions; });
    p.annotations_by_image = AnnotationLists(std::move(entries), std::move(slots));
    for (AnnotationRun* run : orphans) append(p.annotations_by_image[run->image_id], std::move(run->annotations));
  } else {
    // A repeated image id: each id's list, in corpus order, where its last record stands.
    for (auto& part : corpus.runs)
      for (AnnotationRun& run : part) append(p.annotations_by_image[run.image_id], std::move(run.annotations));
    rebuild_index(p);
  }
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
  maps_.revisions.reserve(images.size());
  for (const domain::ImageRecord& r : images) maps_.revisions.push_back(r.revision);
  maps_.image_count = images.size();
  started_ = true;
  threads_.reserve(1);
  spawn_or_run(true, threads_, failure_, [this, images] {
    fill_positions(maps_.positions, images.size(), [&](std::size_t i) -> const domain::ImageId& { return images[i].id; });
  });
}

std::optional<ImageMaps> ImageMapsBuild::take() {
  if (!started_) return std::nullopt;
  join();
  started_ = false;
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
