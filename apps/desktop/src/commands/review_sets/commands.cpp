// The review-set commands: every change is made on a copy of the open project's sets, written
// against the revision the caller started from, then held in memory and pushed into the index.

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "commands/review_sets/register.hpp"
#include "commands/dispatcher.hpp"
#include "commands/images/refresh.hpp"
#include "commands/lanes.hpp"
#include "commands/review_sets/commands.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/time.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::desktop::commands {

// Each specialisation hands one argument type to its reader in review_sets. They stand ahead of
// the handlers because an explicit specialisation must be declared before the first use that would
// instantiate the template for that type.
template <>
struct ArgParser<review_sets::SplitRequest> {
  static auto parse(const Json& v) { return review_sets::read_split_request(v); }
};
template <>
struct ArgParser<review_sets::CreateCustomSetRequest> {
  static auto parse(const Json& v) { return review_sets::read_create_custom_request(v); }
};
template <>
struct ArgParser<review_sets::AddImagesToSetRequest> {
  static auto parse(const Json& v) { return review_sets::read_add_images_request(v); }
};
template <>
struct ArgParser<review_sets::CreateCustomSetRangeRequest> {
  static auto parse(const Json& v) { return review_sets::read_create_custom_range_request(v); }
};
template <>
struct ArgParser<review_sets::AddImagesToSetRangeRequest> {
  static auto parse(const Json& v) { return review_sets::read_add_images_range_request(v); }
};
template <>
struct ArgParser<review_sets::RenameSetRequest> {
  static auto parse(const Json& v) { return review_sets::read_rename_request(v); }
};
template <>
struct ArgParser<review_sets::RemoveSetRequest> {
  static auto parse(const Json& v) { return review_sets::read_remove_request(v); }
};
// The save command takes the bare list of sets rather than a request object, so the vector type
// itself needs a parser.
template <>
struct ArgParser<std::vector<project_store::review_sets::ReviewSet>> {
  static auto parse(const Json& v) { return review_sets::read_sets(v); }
};

namespace review_sets {
namespace {

using editing::OpenProject;
using Slot = decltype(std::declval<AppState&>().open_project.lock_recover());

domain::ErrorEnvelope no_project() {
  return domain::ErrorEnvelope::make(std::string(kNoProjectCode), std::string(kNoProjectMessage));
}

// Errors found here are built as the store's own error type and sent through the same mapping, so
// a missing set or a taken name reads the same to the caller whichever side noticed it.
domain::ErrorEnvelope own_error(rs::ReviewSetError e) { return store_error(std::move(e)); }

domain::ErrorEnvelope review_set_failure(std::string_view code, std::string_view message) {
  return domain::ErrorEnvelope::make(std::string(code), std::string(message));
}

// The answer of a call whose body ended without one (it threw).
constexpr std::string_view kLaneFailedCode = "reviewSets.command_failed";
constexpr std::string_view kLaneFailedMessage = "the review-set command stopped before it could answer";

// Callers already hold the open-project lock when this takes the identity lock, so the order is
// project first, identity second. Code that takes them the other way round could deadlock.
domain::UserId current_user(AppState& state) { return state.identity.lock_recover()->user_id; }

// These three statuses pin an image to its set during a rebalance. Unreviewed, InReview and
// Conflict count as unfinished, so such images may be dealt to another set.
bool finished(domain::WorkflowStatus s) {
  using W = domain::WorkflowStatus;
  return s == W::Approved || s == W::NeedsChanges || s == W::Skipped;
}

// Steps 5 to 8 of every change: the guarded write, the held copy, then (after letting go of the
// lock) the index membership.
std::expected<rs::ReviewSets, domain::ErrorEnvelope> write_and_hold(Slot& slot, std::vector<rs::ReviewSet> sets,
                                                                  std::uint64_t expected, bool push_membership) {
  // The slot must be locked and hold a project, as neither is checked here. On success the lock is
  // gone when this returns, so a caller must not touch the project afterwards; on failure the
  // caller's guard still holds it.
  OpenProject& project = **slot;
  // Writing comes before the change in memory: when the write is refused, for instance over the
  // revision, the session keeps the sets it had.
  auto written = rs::write_review_sets(project.root, std::move(sets), expected);
  if (!written) return std::unexpected(store_error(std::move(written.error())));
  project.set_review_sets(*written);
  // The index handle is copied while the lock is held, because the project may be changed or
  // closed by another thread once the slot is released.
  std::optional<project_store::index::ProjectIndex> index = project.index;
  slot.release();
  if (push_membership) refresh_membership(index, *written);
  return std::move(*written);
}

}  // namespace

// ---- bodies -------------------------------------------------------------------------------

std::expected<rs::ReviewSets, domain::ErrorEnvelope> save(AppState& state, std::vector<rs::ReviewSet> sets,
                                                        std::uint64_t expected) {
  // The given list replaces the held one whole, so a set left out of it is dropped. The expected
  // revision goes along to the write to guard against a change made since the caller read the
  // sets.
  auto slot = state.open_project.lock_recover();
  if (!slot->has_value()) return std::unexpected(no_project());
  return write_and_hold(slot, std::move(sets), expected, true);
}

// Image records in dealing order: relative path byte by byte, then id.
static std::vector<const domain::ImageRecord*> candidates(const OpenProject& project,
                                                   std::optional<domain::WorkflowStatus> status) {
  // The pointers lead into the project's own records, so they hold only while the lock is kept and
  // image_records is not resized.
  std::vector<const domain::ImageRecord*> out;
  out.reserve(project.image_records.size());
  // Without a status every record is a candidate.
  for (const domain::ImageRecord& r : project.image_records)
    if (!status || r.workflow_status == *status) out.push_back(&r);
  // The id breaks ties between equal paths, which makes the result independent of the order the
  // records are held in: the same images are dealt the same way each time.
  std::sort(out.begin(), out.end(), [](const domain::ImageRecord* a, const domain::ImageRecord* b) {
    if (int c = a->relative_path.compare(b->relative_path); c != 0) return c < 0;
    return a->id < b->id;
  });
  return out;
}

// Extend keeps the present sets and deals out only images that are in none of them; the other mode
// replaces all sets with new ones built from the names. Both work on local lists, so an early
// error return leaves the project unchanged.
std::expected<SplitOutcome, domain::ErrorEnvelope> split(AppState& state, const SplitRequest& request) {
  auto slot = state.open_project.lock_recover();
  if (!slot->has_value()) return std::unexpected(no_project());
  const OpenProject& project = **slot;
  const auto dealt = candidates(project, request.workflow_status);
  const domain::UserId creator = current_user(state);
  std::vector<rs::ReviewSet> sets = project.review_sets.sets;
  std::uint64_t assigned = 0;
  if (request.mode == SplitMode::Extend) {
    if (sets.empty()) return std::unexpected(review_set_failure("reviewSets.nothing_to_extend", "there is no split to extend yet"));
    // Membership is gathered over all sets, so an image held by one of them is not dealt a second
    // time.
    std::unordered_set<domain::ImageId> held;
    for (const rs::ReviewSet& s : sets) held.insert(s.image_ids.begin(), s.image_ids.end());
    // Holds positions in the set list, smallest set first, while the sets themselves stay in their
    // places. The stable sort keeps list order between sets of equal size.
    std::vector<std::size_t> order(sets.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return sets[a].image_ids.size() < sets[b].image_ids.size();
    });
    // Sizes are measured once and the turns then go round, so this does not level the sets fully.
    // With sizes 5, 2, 3 the order is 1, 2, 0; four new images go to sets 1, 2, 0, 1 and leave 6,
    // 4, 4.
    for (const domain::ImageRecord* r : dealt) {
      if (held.contains(r->id)) continue;
      sets[order[assigned % order.size()]].image_ids.push_back(r->id);
      // The count is also the cursor for the next turn, so it moves only when an image is dealt;
      // skipped ones do not cost a set its turn.
      ++assigned;
    }
    // Assignees match sets by list position, not by the size order used above. A missing or empty
    // entry keeps the present assignee, and entries beyond the last set are ignored.
    for (std::size_t i = 0; i < sets.size() && i < request.assignees.size(); ++i)
      if (request.assignees[i]) sets[i].assignee = request.assignees[i];
  } else {
    // Besides being meaningless, an empty name list would make the divisions by the number of
    // names below divide by zero.
    if (request.names.empty())
      return std::unexpected(review_set_failure("reviewSets.no_names", "a split needs at least one set name"));
    const auto now = platform::time::now();
    std::vector<rs::ReviewSet> fresh;
    fresh.reserve(request.names.size());
    for (std::size_t i = 0; i < request.names.size(); ++i) {
      rs::ReviewSet s;
      s.id = domain::ReviewSetId::generate();
      s.name = request.names[i];
      if (i < request.assignees.size()) s.assignee = request.assignees[i];
      s.created_at = now;
      s.created_by = creator;
      // Room for the largest possible share: 10 images over 3 names reserve 3 + 1 = 4 each, and
      // the shares come out as 4, 3 and 3.
      s.image_ids.reserve(dealt.size() / request.names.size() + 1);
      fresh.push_back(std::move(s));
    }
    // Dealing in turn spreads neighbouring paths over the sets; with 3 sets, images 0, 3, 6 and 9
    // go to the first. Set sizes differ by at most one.
    for (std::size_t k = 0; k < dealt.size(); ++k) fresh[k % fresh.size()].image_ids.push_back(dealt[k]->id);
    assigned = dealt.size();
    sets = std::move(fresh);
  }
  auto written = write_and_hold(slot, std::move(sets), request.expected_revision, true);
  if (!written) return std::unexpected(std::move(written.error()));
  return SplitOutcome{std::move(*written), assigned};
}

// Finished images stay where they are, and the rest are pooled and dealt again, each to the set
// that is smallest at that moment. Names, assignees and ids of the sets do not change.
std::expected<SplitOutcome, domain::ErrorEnvelope> rebalance(AppState& state, std::uint64_t expected) {
  auto slot = state.open_project.lock_recover();
  if (!slot->has_value()) return std::unexpected(no_project());
  const OpenProject& project = **slot;
  // This check also guarantees that min_element below has a set to find; on an empty list it would
  // return the end iterator.
  if (project.review_sets.sets.empty())
    return std::unexpected(review_set_failure("reviewSets.nothing_to_rebalance", "this dataset has not been split yet"));
  std::vector<rs::ReviewSet> sets = project.review_sets.sets;
  std::vector<domain::ImageId> pool;
  for (rs::ReviewSet& s : sets) {
    std::vector<domain::ImageId> kept;
    for (const domain::ImageId& id : s.image_ids) {
      // An id without an image record counts as unfinished: it goes into the pool and stays a
      // member of some set instead of being dropped.
      const domain::ImageRecord* r = project.record(id);
      (r != nullptr && finished(r->workflow_status) ? kept : pool).push_back(id);
    }
    s.image_ids = std::move(kept);
  }
  // Sorting by id makes the dealing order independent of which set an image came from.
  std::sort(pool.begin(), pool.end());
  for (const domain::ImageId& id : pool) {
    // The sizes are compared afresh for each image, and the earlier set wins a tie. With 4, 1, 1
    // finished images and a pool of 5, the turns go to sets 1, 2, 1, 2, 1, which gives 4, 4, 3. A
    // set that already holds more than its share gets nothing.
    auto smallest = std::min_element(sets.begin(), sets.end(), [](const rs::ReviewSet& a, const rs::ReviewSet& b) {
      return a.image_ids.size() < b.image_ids.size();
    });
    smallest->image_ids.push_back(id);
  }
  // Counts all members, including those that stayed put, whereas an extending split reports only
  // the images it added.
  std::uint64_t total = 0;
  for (const rs::ReviewSet& s : sets) total += s.image_ids.size();
  auto written = write_and_hold(slot, std::move(sets), expected, true);
  if (!written) return std::unexpected(std::move(written.error()));
  return SplitOutcome{std::move(*written), total};
}

// Folds A to Z only, so "Set A" equals "set a" but accented letters must match byte for byte. The
// sizes are compared first because std::equal would otherwise read past a shorter second text.
static bool ascii_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Declared ahead because rename uses it before its definition further down.
static std::string_view trim(std::string_view s);

std::expected<rs::ReviewSets, domain::ErrorEnvelope> rename(AppState& state, const RenameSetRequest& request) {
  auto slot = state.open_project.lock_recover();
  if (!slot->has_value()) return std::unexpected(no_project());
  std::vector<rs::ReviewSet> sets = (*slot)->review_sets.sets;
  // A view into the request's text, so the request must outlive it; the set gets its own copy
  // below.
  const std::string_view trimmed = trim(request.new_name);
  if (trimmed.empty()) return std::unexpected(own_error(rs::ReviewSetError::EmptyName{}));
  // The set being renamed is left out of the comparison, so changing "batch a" to "Batch A" is
  // allowed. This runs before the id is looked up, so a taken name is reported even when the set
  // does not exist.
  for (const rs::ReviewSet& s : sets)
    if (s.id != request.id && ascii_equal(s.name, trimmed))
      return std::unexpected(own_error(rs::ReviewSetError::DuplicateName{request.new_name}));
  auto it = std::find_if(sets.begin(), sets.end(), [&](const rs::ReviewSet& s) { return s.id == request.id; });
  if (it == sets.end()) return std::unexpected(own_error(rs::ReviewSetError::NotFound{request.id}));
  it->name = std::string(trimmed);
  // An absent value leaves the field as it was; the same goes for the assignee's name.
  if (request.new_assignee) it->assignee = *request.new_assignee;
  if (request.new_assignee_name) it->assignee_name = *request.new_assignee_name;
  // A rename does not alter which images belong to which set, so the index membership needs no
  // push.
  return write_and_hold(slot, std::move(sets), request.expected_revision, false);
}

// Deletes one set and, if asked, moves its images to another set or gives them all one status. It
// does the write and hold steps itself, because the image records must change between the write
// and the release of the lock.
std::expected<rs::ReviewSets, domain::ErrorEnvelope> remove(AppState& state, const RemoveSetRequest& request) {
  auto slot = state.open_project.lock_recover();
  if (!slot->has_value()) return std::unexpected(no_project());
  OpenProject& project = **slot;
  std::vector<rs::ReviewSet> sets = project.review_sets.sets;
  auto it = std::find_if(sets.begin(), sets.end(), [&](const rs::ReviewSet& s) { return s.id == request.id; });
  if (it == sets.end()) return std::unexpected(own_error(rs::ReviewSetError::NotFound{request.id}));
  // The images are taken out before the erase, which destroys the set and makes the iterator
  // invalid. All this happens on the copy, so the held sets keep theirs.
  const std::vector<domain::ImageId> images = std::move(it->image_ids);
  sets.erase(it);
  std::optional<domain::WorkflowStatus> new_status;
  if (request.image_action) {
    // The target is looked up in the list after the erase, so the removed set is no longer there
    // to be chosen.
    if (const auto* move = std::get_if<MoveToSet>(&*request.image_action)) {
      if (auto added = rs::add_images_to_set(sets, move->target, images); !added)
        return std::unexpected(store_error(std::move(added.error())));
    } else if (const auto* set_status = std::get_if<SetStatus>(&*request.image_action)) {
      // Only remembered here. The records are held in memory and not copied, so they may change
      // only after the write has succeeded.
      new_status = set_status->status;
    }
  }
  auto written = rs::write_review_sets(project.root, std::move(sets), request.expected_revision);
  if (!written) return std::unexpected(store_error(std::move(written.error())));
  if (new_status) {
    const auto now = platform::time::now();
    for (const domain::ImageId& id : images) {
      domain::ImageRecord* r = project.record(id);
      if (r == nullptr) continue;
      // The approval time is set only when an image becomes approved; one that already was keeps
      // its earlier time. A change to another status clears it. The test must come before the new
      // status is stored, since it reads the old one.
      if (*new_status == domain::WorkflowStatus::Approved) {
        if (r->workflow_status != domain::WorkflowStatus::Approved) r->approved_at = now;
      } else {
        r->approved_at.reset();
      }
      r->workflow_status = *new_status;
      // Stops at the largest value instead of wrapping round to 0, which would make the newest
      // record look like the oldest.
      if (r->revision != UINT64_MAX) r->revision += 1;
    }
    for (const domain::ImageId& id : images) {
      // Marking comes before the projection snapshot is taken below, so that the new statuses can
      // be part of the refresh.
      project.touch_image(id);
      project.projection_dirty.insert(id);
    }
    // The sets are on disk by now, but the changed image records have been altered only in memory,
    // so the project is flagged as having uncommitted changes.
    project.has_uncommitted_changes = true;
  }
  project.set_review_sets(*written);
  // Runs while the lock is still held because it reads from the project, and also when no status
  // was changed.
  images::post_refresh_many(project.take_dirty_projection_snapshot());
  std::optional<project_store::index::ProjectIndex> index = project.index;
  slot.release();
  refresh_membership(index, *written);
  return std::move(*written);
}

std::expected<ReviewSetsUpdate, domain::ErrorEnvelope> create_custom(AppState& state, CreateCustomSetRequest request) {
  auto slot = state.open_project.lock_recover();
  if (!slot->has_value()) return std::unexpected(no_project());
  const domain::UserId creator = current_user(state);
  std::vector<rs::ReviewSet> sets = (*slot)->review_sets.sets;
  // Duplicates go first, so that an id named twice counts once both in the new set and in the
  // reported moves.
  dedupe_preserving_order(request.image_ids);
  if (request.image_ids.empty()) return std::unexpected(review_set_failure("reviewSets.no_images", "a split needs at least one image"));
  // The moves are worked out before the set is created, since the creation alters this list and
  // takes over the ids. There is no target to name yet, hence the empty last argument.
  auto moved = membership_shifts(sets, request.image_ids, std::nullopt);
  auto created = rs::create_custom_set(sets, request.name, request.assignee, request.assignee_name,
                                       std::move(request.image_ids), creator);
  if (!created) return std::unexpected(store_error(std::move(created.error())));
  auto written = write_and_hold(slot, std::move(sets), request.expected_revision, true);
  if (!written) return std::unexpected(std::move(written.error()));
  return ReviewSetsUpdate{std::move(*written), std::move(moved)};
}

std::expected<ReviewSetsUpdate, domain::ErrorEnvelope> add_images(AppState& state, AddImagesToSetRequest request) {
  auto slot = state.open_project.lock_recover();
  if (!slot->has_value()) return std::unexpected(no_project());
  std::vector<rs::ReviewSet> sets = (*slot)->review_sets.sets;
  dedupe_preserving_order(request.image_ids);
  // The target set is passed along here, unlike for a new set, and the moves must be read off the
  // list before the images are added to it.
  auto moved = membership_shifts(sets, request.image_ids, request.id);
  if (auto added = rs::add_images_to_set(sets, request.id, request.image_ids); !added)
    return std::unexpected(store_error(std::move(added.error())));
  auto written = write_and_hold(slot, std::move(sets), request.expected_revision, true);
  if (!written) return std::unexpected(std::move(written.error()));
  return ReviewSetsUpdate{std::move(*written), std::move(moved)};
}

// The ids at positions start..end (from 1, inclusive) of the index's list for the filters. A
// position past the signed 64-bit range is past every image: it never reaches the database,
// which would read a negative offset as 0.
static std::expected<std::vector<domain::ImageId>, domain::ErrorEnvelope> resolve_range(
    const OpenProject& project, const images::ImageListFilters& filters, std::uint64_t start, std::uint64_t end) {
  // Positions mean something only in the index's filtered list, so a project without an index
  // cannot answer and is refused.
  if (!project.index)
    return std::unexpected(
        review_set_failure("reviewSets.no_index", "this project has no local index yet, so a range cannot be resolved"));
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  std::vector<domain::ImageId> ids;
  // Callers must have passed the range through bad_range, or a start of 0 would wrap round to a
  // huge offset. Positions 11 to 20 become offset 10 and limit 10.
  const std::uint64_t offset = start - 1;
  if (offset <= kMax) {
    // The sum cannot overflow, as start is at least 1: a range from 1 to UINT64_MAX gives
    // UINT64_MAX, which is then cut to the signed maximum.
    const std::uint64_t limit = std::min(end - start + 1, kMax);
    auto page = project_store::index::ProjectIndex::list_images_page(project.index->db_path, std::nullopt, offset,
                                                                     limit, filters.scope(project.root));
    if (!page) return std::unexpected(review_set_failure("reviewSets.index_query_failed", page.error().to_string()));
    ids.reserve(page->items.size());
    for (const auto& item : page->items) ids.push_back(item.record.id);
  }
  // Also reached when the offset was out of range and no query ran. A range that only partly
  // overruns is accepted: 95 to 120 over 100 images gives the last 6.
  if (ids.empty()) return std::unexpected(review_set_failure("reviewSets.no_images", "that range does not cover any images"));
  return ids;
}

// A start equal to the end is valid and means one image. Refusing the rest keeps the unsigned
// arithmetic in resolve_range from wrapping.
static bool bad_range(std::uint64_t start, std::uint64_t end) { return start == 0 || end < start; }
static domain::ErrorEnvelope invalid_range() {
  return review_set_failure("reviewSets.invalid_range", "the range must start at 1 or later and end at or after it starts");
}

std::expected<ReviewSetsUpdate, domain::ErrorEnvelope> create_custom_range(AppState& state,
                                                                        CreateCustomSetRangeRequest request) {
  if (bad_range(request.start_index, request.end_index)) return std::unexpected(invalid_range());
  auto slot = state.open_project.lock_recover();
  if (!slot->has_value()) return std::unexpected(no_project());
  // The lock stays held from here to the write, so the ids are used on the same project whose
  // index they were read from.
  auto ids = resolve_range(**slot, request.filters, request.start_index, request.end_index);
  if (!ids) return std::unexpected(std::move(ids.error()));
  const domain::UserId creator = current_user(state);
  std::vector<rs::ReviewSet> sets = (*slot)->review_sets.sets;
  // Must come before the next call, which moves the ids away.
  auto moved = membership_shifts(sets, *ids, std::nullopt);
  auto created = rs::create_custom_set(sets, request.name, request.assignee, request.assignee_name, std::move(*ids),
                                       creator);
  if (!created) return std::unexpected(store_error(std::move(created.error())));
  auto written = write_and_hold(slot, std::move(sets), request.expected_revision, true);
  if (!written) return std::unexpected(std::move(written.error()));
  return ReviewSetsUpdate{std::move(*written), std::move(moved)};
}

std::expected<ReviewSetsUpdate, domain::ErrorEnvelope> add_images_range(AppState& state,
                                                                     AddImagesToSetRangeRequest request) {
  if (bad_range(request.start_index, request.end_index)) return std::unexpected(invalid_range());
  auto slot = state.open_project.lock_recover();
  if (!slot->has_value()) return std::unexpected(no_project());
  auto ids = resolve_range(**slot, request.filters, request.start_index, request.end_index);
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::vector<rs::ReviewSet> sets = (*slot)->review_sets.sets;
  dedupe_preserving_order(*ids);
  // Needs the sets as they were, so it runs before the images are added.
  auto moved = membership_shifts(sets, *ids, request.id);
  if (auto added = rs::add_images_to_set(sets, request.id, *ids); !added)
    return std::unexpected(store_error(std::move(added.error())));
  auto written = write_and_hold(slot, std::move(sets), request.expected_revision, true);
  if (!written) return std::unexpected(std::move(written.error()));
  return ReviewSetsUpdate{std::move(*written), std::move(moved)};
}

std::expected<std::vector<ReviewSetProgress>, domain::ErrorEnvelope> progress(AppState& state) {
  auto slot = state.open_project.lock_recover();
  if (!slot->has_value()) return std::unexpected(no_project());
  const OpenProject& project = **slot;
  // One map over all records lets each member be looked up directly instead of searching the
  // record list for each image of each set.
  std::unordered_map<domain::ImageId, domain::WorkflowStatus> status;
  status.reserve(project.image_records.size());
  for (const domain::ImageRecord& r : project.image_records) status.emplace(r.id, r.workflow_status);
  std::vector<ReviewSetProgress> out;
  out.reserve(project.review_sets.sets.size());
  for (const rs::ReviewSet& s : project.review_sets.sets) {
    ReviewSetProgress p{s.id, s.name, s.assignee, s.assignee_name};
    // The total counts all members, even those without a record or in conflict, so the other
    // counts need not add up to it. For 2 approved, 1 needing changes, 1 in conflict and 1 without
    // a record, total is 5, reviewed 3, approved 2 and needs_changes 1.
    p.total = s.image_ids.size();
    for (const domain::ImageId& id : s.image_ids) {
      auto it = status.find(id);
      if (it == status.end()) continue;
      using W = domain::WorkflowStatus;
      switch (it->second) {
        case W::Unreviewed: ++p.waiting; break;
        case W::InReview: ++p.in_review; break;
        case W::Approved: ++p.reviewed, ++p.approved; break;
        case W::NeedsChanges: ++p.reviewed, ++p.needs_changes; break;
        // Skipped images have no counter of their own here; they are what remains of reviewed
        // after approved and needs_changes are taken off.
        case W::Skipped: ++p.reviewed; break;
        case W::Conflict: break;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

static constexpr std::string_view kOlderOnDiskWarning = "review-sets.json read back older than the session's copy; keeping the session's";
static constexpr std::string_view kUnreadableWarning = "review-sets.json could not be read; keeping the session's copy";

std::expected<rs::ReviewSets, domain::ErrorEnvelope> reload(AppState& state) {
  std::filesystem::path root;
  {
    // The lock is held only to copy the root, so other commands are not kept waiting while the
    // file is read.
    auto slot = state.open_project.lock_recover();
    if (!slot->has_value()) return std::unexpected(no_project());
    root = (*slot)->root;
  }
  auto on_disk = rs::read_review_sets(root);
  // The project may have been closed or replaced during the read, so nothing learned under the
  // first lock is relied on without a new check.
  auto slot = state.open_project.lock_recover();
  if (!slot->has_value()) return std::unexpected(no_project());
  OpenProject& project = **slot;
  // Another project is open now, so what was read belongs to the old root; it is dropped, a read
  // error included, and the present project's sets are answered.
  if (project.root != root) return project.review_sets;
  if (!on_disk) {
    // An unreadable file is not a project without sets: keep what is held.
    platform::log::warn(kLogTarget, kUnreadableWarning, {{"error", on_disk.error().to_string()}});
    return project.review_sets;
  }
  // Only a strictly newer file replaces the held sets. If revision 7 was read and a change then
  // wrote and held 8 before the second lock, taking the file's copy would undo that change.
  if (on_disk->revision > project.review_sets.revision) {
    project.set_review_sets(*on_disk);
    std::optional<project_store::index::ProjectIndex> index = project.index;
    slot.release();
    refresh_membership(index, *on_disk);
    return std::move(*on_disk);
  }
  // An equal revision is the normal case and passes without a log entry.
  if (on_disk->revision < project.review_sets.revision)
    platform::log::warn(kLogTarget, kOlderOnDiskWarning,
                        {{"on_disk", on_disk->revision}, {"in_session", project.review_sets.revision}});
  return project.review_sets;
}

static std::string_view trim(std::string_view s) {
  // Unicode white space at both ends, as the store trims names.
  return platform::utf8::trim(s);
}

namespace {

// ---- handlers -----------------------------------------------------------------------------

template <class T>
Outcome answer(std::expected<T, domain::ErrorEnvelope> result) {
  if (!result) return std::move(result.error());
  // A list of progress entries is turned into an array one by one. The choice is made at compile
  // time, so the branch not taken is never instantiated for the type.
  if constexpr (std::is_same_v<T, std::vector<ReviewSetProgress>>) {
    Json out = Json::array();
    for (const ReviewSetProgress& p : *result) out.push_back(to_json(p));
    return out;
  } else {
    return to_json(*result);
  }
}

// Every review-set command but the two the runtime runs anyway goes through the lane.
template <class Work>
Outcome in_order(Invocation& in, bool traced, Work work) {
  // The work may run after the handler has returned, so it must own what it uses and must not hold
  // a reference to the invocation.
  return answer_on(review_sets_lane(), in, review_set_failure(kLaneFailedCode, kLaneFailedMessage), traced, std::move(work));
}

// Body may be a function pointer or a captureless lambda, since both can be template arguments. It
// must accept the state and a moved request.
template <class Request, auto Body>
Outcome with_request(Invocation& in) {
  // The request is read while the closure is built, and a failure is carried along in it. The lane
  // work then reports a bad request before a missing state and enters the span only when both are
  // good.
  return in_order(in, true,
                  [request = in.args().required<Request>("request"), state = in.state()](LaneSpan& span) mutable
                  -> Outcome {
                    if (!request) return request.error();
                    if (!state) return state.error();
                    span.enter();
                    return answer(Body(**state, std::move(*request)));
                  });
}

// Goes through the same lane as the changes, so a list asked for after a save is queued behind it.
// The lock is kept until the JSON has been built from the held sets.
Outcome handle_list(Invocation& in) {
  return in_order(in, false, [state = in.state()](LaneSpan&) -> Outcome {
    if (!state) return state.error();
    auto slot = (*state)->open_project.lock_recover();
    if (!slot->has_value()) return no_project();
    return to_json((*slot)->review_sets);
  });
}

Outcome handle_save(Invocation& in) {
  const Args args = in.args();
  // Both arguments are read at once into the closure, and their errors are answered in this order:
  // the sets, the revision, then the state.
  return in_order(in, true,
                  [sets = args.required<std::vector<rs::ReviewSet>>("sets"),
                   expected = args.required<std::uint64_t>("expectedRevision"),
                   state = in.state()](LaneSpan& span) mutable -> Outcome {
                    if (!sets) return sets.error();
                    if (!expected) return expected.error();
                    if (!state) return state.error();
                    span.enter();
                    return answer(save(**state, std::move(*sets), *expected));
                  });
}

Outcome handle_rebalance(Invocation& in) {
  return in_order(in, true,
                  [expected = in.args().required<std::uint64_t>("expectedRevision"),
                   state = in.state()](LaneSpan& span) -> Outcome {
                    if (!expected) return expected.error();
                    if (!state) return state.error();
                    span.enter();
                    return answer(rebalance(**state, *expected));
                  });
}

// Runs directly, not on the lane, so it may answer from before or after a change that is still
// queued; the project lock keeps each answer consistent in itself.
Outcome handle_progress(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  return answer(progress(**state));
}

Outcome handle_reload(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  // Kept in a named variable so that the span lasts until the reload has been answered.
  auto span = in.span();
  return answer(reload(**state));
}

}  // namespace
}  // namespace review_sets

namespace review_sets {

void register_set_commands(CommandTable& table) {
  using namespace review_sets;
  // The first name of each pair is the argument's key, the second the field name in the span.
  const auto request = SpanFields::with({{"request", "request"}});
  const auto revision = SpanFields::with({{"expectedRevision", "expected_revision"}});
  // The Sync ones only queue their work on the UI thread (see in_order); it runs on the lane.
  table.add(CommandEntry{"review_sets_list", Kind::Sync, SpanFields::none(), &handle_list});
  table.add(CommandEntry{"review_sets_save", Kind::Sync, revision, &handle_save});
  // Reload and progress are the two entries run outside the lane, so a queued change can take
  // effect between the two locks of a reload.
  table.add(CommandEntry{"review_sets_reload", Kind::Async, SpanFields::plain(), &handle_reload});
  table.add(CommandEntry{"review_sets_progress", Kind::Async, SpanFields::none(), &handle_progress});
  table.add(CommandEntry{"review_sets_split", Kind::Sync, request, &with_request<SplitRequest, &split>});
  table.add(CommandEntry{"review_sets_rebalance", Kind::Sync, revision, &handle_rebalance});
  // A small lambda adapts rename, which takes its request by const reference, to the by-value
  // form; remove is wrapped the same way.
  table.add(CommandEntry{"review_sets_rename", Kind::Sync, request,
                         &with_request<RenameSetRequest, [](AppState& s, RenameSetRequest r) { return rename(s, r); }>});
  table.add(CommandEntry{"review_sets_remove", Kind::Sync, request,
                         &with_request<RemoveSetRequest, [](AppState& s, RemoveSetRequest r) { return remove(s, r); }>});
  table.add(CommandEntry{"review_sets_create_custom", Kind::Sync, request,
                         &with_request<CreateCustomSetRequest, &create_custom>});
  table.add(CommandEntry{"review_sets_add_images", Kind::Sync, request,
                         &with_request<AddImagesToSetRequest, &add_images>});
  table.add(CommandEntry{"review_sets_create_custom_range", Kind::Sync, request,
                         &with_request<CreateCustomSetRangeRequest, &create_custom_range>});
  table.add(CommandEntry{"review_sets_add_images_range", Kind::Sync, request,
                         &with_request<AddImagesToSetRangeRequest, &add_images_range>});
}

}  // namespace review_sets

}  // namespace kestrova::desktop::commands
