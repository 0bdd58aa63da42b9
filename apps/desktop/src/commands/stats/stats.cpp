/*
 * Answers the statistics command by one of two routes. With an index, the needed values are copied
 * out of the open project under its lock, the lock is released, queued side writes are drained and
 * the counts are read from SQLite; without one, the records are counted in memory while the lock
 * is held. Both routes fill the same result and use the same grid builder for the split and status
 * cells. The last validation and the contributors are then read from the dataset folder with the
 * project unlocked, and the result is turned into JSON.
 */
#include "commands/stats/stats.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "commands/stats/register.hpp"
#include "commands/dispatcher.hpp"
#include "commands/side_writes.hpp"
#include "commands/sync/probe.hpp"
#include "kestrova/validator/scan/findings.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/events.hpp"
#include "kestrova/project_store/index.hpp"
#include "kestrova/project_store/index_stats.hpp"
#include "kestrova/project_store/presence.hpp"
#include "kestrova/project_store/reachability.hpp"

namespace kestrova::desktop::commands::stats {

namespace idx = project_store::index;
using domain::image::DatasetSplit;
using domain::WorkflowStatus;

namespace {

// The order here must match the numeric values of the enum, counted from 0: the grid is laid out
// by walking this array but addressed by enum value. The same holds for the splits below.
constexpr std::array kStatuses{WorkflowStatus::Unreviewed, WorkflowStatus::InReview,     WorkflowStatus::Approved,
                               WorkflowStatus::NeedsChanges, WorkflowStatus::Skipped, WorkflowStatus::Conflict};
constexpr std::array kSplits{DatasetSplit::Train, DatasetSplit::Validation, DatasetSplit::Test,
                             DatasetSplit::Unassigned};

// Gives 0 for a text with no row, which is how a status or split that no image has still gets an
// entry in the result.
std::uint64_t count_of(const std::vector<idx::StringCount>& rows, std::string_view text) {
  std::uint64_t n = 0;
  for (const auto& [t, c] : rows)
    if (t == text) n += c;
  return n;
}

// Puts each index failure under one error code; what went wrong is told in the message only.
domain::ErrorEnvelope index_failed(const project_store::ProjectStoreError& e) {
  return domain::ErrorEnvelope::make(std::string(kIndexFailedCode), e.to_string());
}

// SQLite errors are wrapped as store errors first, so that both kinds can go through index_failed.
project_store::ProjectStoreError from_sqlite(const project_store::sqlite::Error& e) {
  return project_store::ProjectStoreError::Index{e.text()};
}

// The values the index route takes from the open project while its lock is held, so that the
// counting can go on after the lock is released.
struct Copied {
  idx::ProjectIndex index;
  std::filesystem::path root;
  std::uint64_t class_count = 0;
  bool pending_commit = false;
  std::uint64_t conflict_count = 0;
};

// The reads share one transaction, so the counts agree with each other and with the revision
// reported beside them, even if a write lands between two queries. The first failing read ends the
// function with an error; no partly filled statistics are returned.
std::expected<ProjectStats, domain::ErrorEnvelope> from_index(Copied c) {
  ProjectStats out;
  std::vector<idx::StringCount> statuses, splits;
  std::vector<SplitStatusRow> cells;
  {
    auto db = idx::ProjectIndex::connect(c.index.db_path);
    if (!db) return std::unexpected(index_failed(db.error()));
    auto tx = project_store::sqlite::Transaction::begin(*db);
    if (!tx) return std::unexpected(index_failed(from_sqlite(tx.error())));
    auto fail = [](const project_store::ProjectStoreError& e) { return std::unexpected(index_failed(e)); };
// Returns from the whole function when the read fails. The value stays in scope in the else
// branch, which is what lets it be moved into the target.
#define STATS_READ(target, expr)         \
  if (auto v = (expr); !v) return fail(v.error()); \
  else target = std::move(*v)
    STATS_READ(out.image_count, idx::count(*db, idx::kImageCountSql));
    STATS_READ(out.annotation_count, idx::count(*db, idx::kAnnotationCountSql));
    STATS_READ(out.annotated_image_count, idx::count(*db, idx::kAnnotatedImageCountSql));
    STATS_READ(statuses, idx::grouped_string_counts(*db, idx::kCountsByStatusSql));
    STATS_READ(splits, idx::grouped_string_counts(*db, idx::kCountsBySplitSql));
    {
      auto st = db->prepare(idx::kCountsBySplitStatusSql);
      if (!st) return fail(from_sqlite(st.error()));
      auto rows = idx::collect_string_pair_counts(*st);
      if (!rows) return fail(from_sqlite(rows.error()));
      cells = std::move(*rows);
    }
    std::vector<idx::ClassCount> classes;
    STATS_READ(classes, idx::class_counts(*db));
    for (auto& k : classes) out.counts_by_class.push_back({k.class_id, std::move(k.name), k.annotation_count});
    std::vector<idx::StringCount> tags;
    STATS_READ(tags, idx::grouped_string_counts(*db, idx::kCountsByTagSql));
    for (auto& [t, n] : tags) out.counts_by_qc_tag.push_back({std::move(t), n});
    STATS_READ(out.tagged_image_count, idx::count(*db, idx::kTaggedImageCountSql));
    STATS_READ(out.projection_revision, idx::revision_in(*db));
#undef STATS_READ
    // Nothing was written, so a rollback ends the transaction without losing anything.
    tx->rollback();
  }
  out.class_count = c.class_count;
  // The counts are unsigned: 10 images with 7 annotated give 3, while an annotated count above the
  // image count gives 0 instead of wrapping to a huge number.
  out.empty_image_count = out.image_count > out.annotated_image_count ? out.image_count - out.annotated_image_count : 0;
  for (WorkflowStatus s : kStatuses)
    out.counts_by_workflow_status.push_back({std::string(to_text(s)), count_of(statuses, to_text(s))});
  for (DatasetSplit s : kSplits) out.counts_by_split.push_back({std::string(to_text(s)), count_of(splits, to_text(s))});
  out.counts_by_split_status = split_status_grid(cells);
  out.pending_commit = c.pending_commit;
  out.conflict_count = c.conflict_count;
  return out;
}

// Needs the open project's lock for the whole call, since it reads the records by reference. The
// projection revision keeps its default of 0 here, there being no index to take it from. Repeated
// class ids are dropped by comparing with the last entry kept, so equal ids have to come side by
// side in the report.
ProjectStats from_memory(const editing::OpenProject& p) {
  ProjectStats out;
  const auto report = reports::compute_report(std::span<const domain::ImageRecord>(p.image_records),
                                              p.annotations_by_image,
                                              std::span<const domain::ClassDef>(p.project.classes), {});
  out.image_count = report.image_count;
  out.annotation_count = report.annotation_count;
  // The report keeps one entry per definition; the statistics one per class id, as the index has.
  for (const auto& c : report.counts_by_class)
    if (out.counts_by_class.empty() || out.counts_by_class.back().class_id != c.class_id) out.counts_by_class.push_back(c);
  for (const auto& s : report.counts_by_split) out.counts_by_split.push_back({std::string(to_text(s.split)), s.image_count});
  for (const auto& s : report.counts_by_workflow_status)
    out.counts_by_workflow_status.push_back({std::string(to_text(s.status)), s.image_count});
  std::vector<SplitStatusRow> rows;
  std::map<std::string, std::uint64_t> tags;
  for (const domain::ImageRecord& r : p.image_records) {
    auto it = p.annotations_by_image.find(r.id);
    // An image may have an entry with an empty annotation list; it counts as not annotated.
    if (it != p.annotations_by_image.end() && !it->second.empty()) ++out.annotated_image_count;
    // One row per image with a count of 1; the grid builder adds them up, just as it adds the
    // grouped rows of the index.
    rows.emplace_back(std::string(to_text(r.split)), std::string(to_text(r.workflow_status)), 1);
    // Collected in a set first, so that an image carrying the same tag key twice counts once for
    // that tag.
    std::set<std::string> keys;
    for (const auto& tag : r.qc_tags) keys.insert(tag.key());
    for (const auto& k : keys) ++tags[k];
    if (!r.qc_tags.empty()) ++out.tagged_image_count;
  }
  out.empty_image_count = out.image_count > out.annotated_image_count ? out.image_count - out.annotated_image_count : 0;
  out.class_count = p.project.classes.size();
  out.counts_by_split_status = split_status_grid(rows);
  for (auto& [k, n] : tags) out.counts_by_qc_tag.push_back({k, n});
  // The map hands the tags over in key order and a stable sort keeps that order among equals: blur
  // 3, dark 5, glare 3 becomes dark, blur, glare.
  std::stable_sort(out.counts_by_qc_tag.begin(), out.counts_by_qc_tag.end(),
                   [](const TagCount& a, const TagCount& b) { return a.image_count > b.image_count; });
  out.pending_commit = p.has_uncommitted_changes;
  out.conflict_count = p.conflicted_images.size();
  return out;
}

// What the dataset folder keeps of its people and its last validation, read after the open
// project is let go: the folder may be a share that stopped answering.
ProjectStats with_shared_parts(state::AppState& state, const std::filesystem::path& root, ProjectStats out) {
  const auto deadline = sync::probe_deadline(state.app_data_dir);
  // The identity is copied and its lock is gone at the end of this statement, so a slow share does
  // not keep others from it.
  const auto identity = *state.identity.lock_recover();
  out.last_validation = validation_summary(root, deadline);
  out.contributors = collect_contributors(root, identity, deadline);
  return out;
}

std::string time_text(platform::time::Timestamp t) { return platform::time::format_rfc3339(t); }

}  // namespace

// Starts from a full grid of zeros, so combinations without images are still listed, then adds
// each row to its cell. Several rows for the same cell are summed.
std::vector<SplitStatusCell> split_status_grid(const std::vector<SplitStatusRow>& rows) {
  std::vector<SplitStatusCell> out;
  out.reserve(kSplits.size() * kStatuses.size());
  for (DatasetSplit sp : kSplits)
    for (WorkflowStatus st : kStatuses) out.push_back({std::string(to_text(sp)), std::string(to_text(st)), 0});
  for (const auto& [split, status, n] : rows) {
    auto sp = domain::image::dataset_split_from_text(split);
    auto st = domain::image::workflow_status_from_text(status);
    if (!sp || !st) continue;
    // Each split takes a run of 6 cells, one per status. Validation is 1 and Approved is 2, so
    // that pair lands in cell 1 * 6 + 2 = 8 of 0 to 23.
    out[static_cast<std::size_t>(*sp) * kStatuses.size() + static_cast<std::size_t>(*st)].image_count += n;
  }
  return out;
}

// An empty result has two causes that the caller cannot tell apart: the folder gave no answer in
// time, or it holds no stored findings. Counts are sums of weights, so one error finding of weight
// 40 adds 40 to the errors.
std::optional<LastValidationSummary> validation_summary(const std::filesystem::path& root,
                                                        std::chrono::nanoseconds share_deadline) {
  // The root is captured by value because work left behind at the deadline may still be running
  // after this function has returned.
  auto read = project_store::reachability::run_on_share<std::optional<validator::scan::StoredFindings>>(
      root, share_deadline, [root] { return validator::scan::read_stored_findings(root); });
  if (!read || !*read) return std::nullopt;
  std::optional<validator::scan::StoredFindings>& stored = *read;
  LastValidationSummary out;
  out.ran_at = stored->ran_at;
  for (const validator::Finding& f : stored->findings) {
    // A rule's summary finding stands for the findings it did not list.
    const std::uint64_t weight = validator::weight(f);
    switch (f.severity) {
      case validator::Severity::Error: out.error_count += weight; break;
      case validator::Severity::Warning: out.warning_count += weight; break;
      case validator::Severity::Info: out.info_count += weight; break;
    }
  }
  return out;
}

// Merges three sources in a fixed order: presence records, the current user, then change events.
// The earlier source decides whether a person is live and has first say on the display name;
// events add counts, later activity times and names still missing. A source that cannot be read
// adds nobody, but the current user is listed regardless.
std::vector<Contributor> collect_contributors(const std::filesystem::path& root,
                                              const project_store::identity::UserIdentity& identity,
                                              std::chrono::nanoseconds share_deadline) {
  namespace reach = project_store::reachability;
  std::vector<Contributor> list;
  // Maps a user to a position in the list, not to an address, because the list moves its elements
  // as it grows. For the same reason a pointer from find or a reference from add must not be used
  // after the next add.
  std::unordered_map<domain::UserId, std::size_t> at;
  auto find = [&](const domain::UserId& u) -> Contributor* {
    auto it = at.find(u);
    return it == at.end() ? nullptr : &list[it->second];
  };
  auto add = [&](Contributor c) -> Contributor& {
    at.emplace(c.user_id, list.size());
    list.push_back(std::move(c));
    return list.back();
  };
  auto present = reach::run_on_share<std::vector<project_store::presence::PresenceRecord>>(
      root, share_deadline, [root] { return project_store::presence::list_active_presence(root); });
  for (auto& rec : present.value_or(std::vector<project_store::presence::PresenceRecord>{}))
    if (find(rec.user_id) == nullptr) add({rec.user_id, rec.display_name, 0, rec.last_heartbeat, true});
  // A user with a presence record keeps its heartbeat time and gets the local name only if the
  // record had none. Without a record the user is added as live and active now.
  if (Contributor* me = find(identity.user_id)) {
    if (!me->display_name) me->display_name = identity.display_name;
  } else {
    add({identity.user_id, identity.display_name, 0, platform::time::now(), true});
  }
  using Events = std::expected<std::vector<project_store::events::ChangeEvent>, project_store::ProjectStoreError>;
  // Event counts cover what this read returns under its limit of 5000, not the project's whole
  // history.
  auto read = reach::run_on_share<Events>(root, share_deadline, [root] {
    return project_store::events::read_recent_change_events(root, kContributorEventLimit);
  });
  // Two layers are checked: whether the share answered at all, and whether the events could be
  // read.
  if (read && *read) {
    auto& events = *read;
    // Walked from the back, and a name once set is not replaced, so among the events the usable
    // name nearest the end of the list wins.
    for (auto e = events->rbegin(); e != events->rend(); ++e) {
      Contributor* c = find(e->user_id);
      if (c == nullptr) c = &add({e->user_id, std::nullopt, 0, std::nullopt, false});
      ++c->event_count;
      // Moves the time forward only: a heartbeat newer than the event stays.
      if (!c->last_active_at || *c->last_active_at < e->timestamp) c->last_active_at = e->timestamp;
      if (c->display_name) continue;
      if (e->actor_display_name) {
        std::string_view t = platform::utf8::trim(*e->actor_display_name);
        if (!t.empty()) {
          c->display_name = std::string(t);
          continue;
        }
      }
      // Second choice for a name, reached when the event has no actor name or a blank one. The
      // payload is checked for shape first, so an unexpected one is passed over without an
      // exception.
      if (e->kind == "user.identity_updated" && e->after && e->after->is_object()) {
        auto it = e->after->find("displayName");
        if (it != e->after->end() && it->is_string() && !platform::utf8::trim(it->get_ref<const std::string&>()).empty())
          c->display_name = it->get<std::string>();
      }
    }
  }
  // Live people come first, then the most recently active, then those with more events. Someone
  // without an activity time goes after those who have one: that case is settled before the two
  // times are dereferenced.
  std::stable_sort(list.begin(), list.end(), [](const Contributor& a, const Contributor& b) {
    if (a.is_live != b.is_live) return a.is_live;
    if (a.last_active_at != b.last_active_at) {
      if (!a.last_active_at || !b.last_active_at) return a.last_active_at.has_value();
      return *a.last_active_at > *b.last_active_at;
    }
    return a.event_count > b.event_count;
  });
  return list;
}

// Fails when no project is open or the index cannot be read. A folder that does not answer is no
// failure; its parts are just missing from the result.
std::expected<ProjectStats, domain::ErrorEnvelope> project_get_stats(state::AppState& state) {
  auto slot = state.open_project.lock_recover();
  if (!slot->has_value())
    return std::unexpected(domain::ErrorEnvelope::make(std::string(kNoProjectCode), "no project is open"));
  const editing::OpenProject& p = **slot;
  const std::filesystem::path root = p.root;
  if (!p.index) {
    // Counted before the release, because p refers into the locked slot.
    ProjectStats counted = from_memory(p);
    slot.release();
    return with_shared_parts(state, root, std::move(counted));
  }
  Copied c{*p.index, p.root, p.project.classes.size(), p.has_uncommitted_changes, p.conflicted_images.size()};
  // From here on p must not be used. Releasing first means that the wait for queued writes, the
  // queries and the folder reads do not block commands that need the open project.
  slot.release();
  side_writes::drain();  // the index rows of changes already answered
  auto counted = from_index(std::move(c));
  if (!counted) return counted;
  return with_shared_parts(state, root, std::move(*counted));
}

// Values that are not known (last validation, display name, last activity) leave their key out
// instead of writing null, so a reader has to test for the key. Contributors are always an array,
// if need be an empty one.
Json to_json(const ProjectStats& s) {
  Json out = Json::object();
  out["imageCount"] = s.image_count;
  out["annotationCount"] = s.annotation_count;
  out["classCount"] = s.class_count;
  out["annotatedImageCount"] = s.annotated_image_count;
  out["emptyImageCount"] = s.empty_image_count;
  auto& statuses = out["countsByWorkflowStatus"] = Json::array();
  for (const auto& c : s.counts_by_workflow_status) statuses.push_back({{"status", c.status}, {"imageCount", c.image_count}});
  auto& classes = out["countsByClass"] = Json::array();
  for (const auto& c : s.counts_by_class)
    classes.push_back({{"classId", c.class_id}, {"className", c.class_name}, {"annotationCount", c.annotation_count}});
  auto& splits = out["countsBySplit"] = Json::array();
  for (const auto& c : s.counts_by_split) splits.push_back({{"split", c.split}, {"imageCount", c.image_count}});
  auto& cells = out["countsBySplitStatus"] = Json::array();
  for (const auto& c : s.counts_by_split_status)
    cells.push_back({{"split", c.split}, {"status", c.status}, {"imageCount", c.image_count}});
  auto& tags = out["countsByQcTag"] = Json::array();
  for (const auto& c : s.counts_by_qc_tag) tags.push_back({{"tag", c.tag}, {"imageCount", c.image_count}});
  out["taggedImageCount"] = s.tagged_image_count;
  if (s.last_validation)
    out["lastValidation"] = {{"ranAt", time_text(s.last_validation->ran_at)},
                             {"errorCount", s.last_validation->error_count},
                             {"warningCount", s.last_validation->warning_count},
                             {"infoCount", s.last_validation->info_count}};
  auto& people = out["contributors"] = Json::array();
  for (const auto& c : s.contributors) {
    Json one = Json::object();
    one["userId"] = c.user_id.to_string();
    if (c.display_name) one["displayName"] = *c.display_name;
    one["eventCount"] = c.event_count;
    if (c.last_active_at) one["lastActiveAt"] = time_text(*c.last_active_at);
    one["isLive"] = c.is_live;
    people.push_back(std::move(one));
  }
  out["pendingCommit"] = s.pending_commit;
  out["conflictCount"] = s.conflict_count;
  out["projectionRevision"] = s.projection_revision;
  return out;
}

namespace {
// Errors from the state lookup and from the statistics are both returned as the command's outcome;
// JSON is built only on success.
Outcome handle_stats(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  auto stats = project_get_stats(**state);
  if (!stats) return std::move(stats.error());
  return to_json(*stats);
}
}  // namespace

}  // namespace kestrova::desktop::commands::stats

namespace kestrova::desktop::commands {
namespace stats {

// The handler behind this entry can block, first on the side-write queue and then on the dataset
// folder.
void register_stats_commands(CommandTable& table) {
  table.add(CommandEntry{"project_get_stats", Kind::Async, SpanFields::plain(), &stats::handle_stats});
}

}  // namespace stats
}  // namespace kestrova::desktop::commands
