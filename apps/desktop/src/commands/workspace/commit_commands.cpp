// The dispatcher's side of committing and of the conflicts: arguments in, JSON out.

#include "commands/workspace/register.hpp"
#include "commands/dispatcher.hpp"
#include "commands/id_args.hpp"
#include "commands/lanes.hpp"
#include "commands/workspace/commit.hpp"
#include "kestrova/platform/json.hpp"

namespace kestrova::desktop::commands {

// Parsing is all or nothing: the first element that is not a valid image id ends it with that
// element's error, and the ids already read are dropped. Order and duplicates pass through
// unchanged, and an empty array gives an empty vector, not an error.
template <>
struct ArgParser<std::vector<domain::ImageId>> {
  static std::expected<std::vector<domain::ImageId>, std::string> parse(const Json& v) {
    if (!v.is_array()) return std::unexpected(expected_found("an array of image ids", v));
    std::vector<domain::ImageId> out;
    out.reserve(v.size());
    for (const Json& item : v) {
      auto id = ArgParser<domain::ImageId>::parse(item);
      if (!id) return std::unexpected(std::move(id.error()));
      out.push_back(*id);
    }
    return out;
  }
};

namespace workspace {
namespace {

// Starting from an explicit array makes an empty list come out as [], so the window can iterate
// over the result without a null check.
Json ids_json(const std::vector<domain::ImageId>& ids) {
  Json out = Json::array();
  for (const domain::ImageId& id : ids) out.push_back(id.to_string());
  return out;
}

Json details_json(const ConflictDetails& d) {
  Json out = Json::object();
  out["mine"] = platform::json::to_value(d.mine);
  out["theirs"] = platform::json::to_value(d.theirs);
  out["mineWorkflowStatus"] = platform::json::to_value(d.mine_workflow_status);
  out["theirsWorkflowStatus"] = platform::json::to_value(d.theirs_workflow_status);
  out["width"] = d.width;
  out["height"] = d.height;
  // The key is left out when nobody is recorded, so a reader has to test for its presence instead
  // of expecting null.
  if (d.last_touched_by) out["lastTouchedBy"] = *d.last_touched_by;
  return out;
}

// Takes no long hold here, unlike the handlers below, because commit() opens its own scope around
// the lock. Images left in conflict are not an error: the call succeeds and names them, with an
// empty array when the merge was clean.
Outcome handle_commit(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  auto committed = commit(**state);
  if (!committed) return std::move(committed.error());
  Json out = Json::object();
  out["conflictedImageIds"] = ids_json(committed->conflicted_image_ids);
  return out;
}

// The conflict commands run on their lane: the other version of an image can be the whole
// corpus read back from the project folder, a shared one perhaps. Work that may read it
// announces the long hold first, so that the window's other synchronous calls wait for the
// project off the UI thread too.
template <class Work>
Outcome on_conflicts_lane(Invocation& in, bool traced, Work work) {
  // The envelope passed here is the answer the window gets if the task ends without giving one of
  // its own.
  return answer_on(conflicts_lane(), in, domain::ErrorEnvelope{std::string(kConflictCommandFailedCode),
                                                             std::string(kConflictCommandFailedMessage)},
                   traced, std::move(work));
}

Outcome handle_list(Invocation& in) {
  // The state is looked up while the handler runs and captured by value, since the lambda runs
  // later on the lane and must not reach back into the invocation. Listing announces no long hold
  // and is not traced.
  return on_conflicts_lane(in, false, [state = in.state()](LaneSpan&) -> Outcome {
    if (!state) return state.error();
    auto listed = list_conflicts(**state);
    if (!listed) return std::move(listed.error());
    return ids_json(*listed);
  });
}

Outcome handle_get(Invocation& in) {
  // Both captures may hold an error. They are checked inside the task, so a bad argument is
  // answered through the lane like any other result.
  return on_conflicts_lane(in, true, [id = in.args().required<domain::ImageId>("imageId"),
                                      state = in.state()](LaneSpan& span) -> Outcome {
    if (!id) return id.error();
    if (!state) return state.error();
    // Entered only after the checks, so a call rejected for its arguments or state never enters
    // the span.
    span.enter();
    const state::LongHold::Scope hold((*state)->open_project_long_hold);
    auto details = get_conflict(**state, *id);
    if (!details) return std::move(details.error());
    return details_json(*details);
  });
}

Outcome handle_resolve(Invocation& in) {
  const Args args = in.args();
  return on_conflicts_lane(in, true, [id = args.required<domain::ImageId>("imageId"),
                                      keep_mine = args.required<bool>("keepMine"),
                                      state = in.state()](LaneSpan& span) -> Outcome {
    if (!id) return id.error();
    if (!keep_mine) return keep_mine.error();
    if (!state) return state.error();
    span.enter();
    // The scope must be a named local: it lasts until the lambda returns, and a temporary would
    // end the hold before the resolve began.
    const state::LongHold::Scope hold((*state)->open_project_long_hold);
    if (auto resolved = resolve_conflict(**state, *id, *keep_mine); !resolved) return std::move(resolved.error());
    return Json(nullptr);
  });
}

Outcome handle_resolve_many(Invocation& in) {
  const Args args = in.args();
  // One malformed id refuses the whole request: with three ids of which the second is bad, the
  // second's error is returned and not even the first is resolved.
  return on_conflicts_lane(in, true, [ids = args.required<std::vector<domain::ImageId>>("imageIds"),
                                      keep_mine = args.required<bool>("keepMine"),
                                      state = in.state()](LaneSpan& span) -> Outcome {
    if (!ids) return ids.error();
    if (!keep_mine) return keep_mine.error();
    if (!state) return state.error();
    span.enter();
    const state::LongHold::Scope hold((*state)->open_project_long_hold);
    auto count = resolve_conflicts(**state, *ids, *keep_mine);
    if (!count) return std::move(count.error());
    return Json(*count);
  });
}

}  // namespace
}  // namespace workspace

namespace workspace {

void register_commit_commands(CommandTable& table) {
  using namespace workspace;
  table.add(CommandEntry{kCommit, Kind::Async, SpanFields::plain(), &handle_commit});
  // The Sync conflict commands only queue their work on the UI thread; it runs on their lane.
  table.add(CommandEntry{kListConflicts, Kind::Sync, SpanFields::none(), &handle_list});
  // The first name in each pair is the argument key the handler reads, so renaming an argument
  // means changing both places.
  table.add(CommandEntry{kGetConflict, Kind::Sync, SpanFields::with({{"imageId", "image_id"}}), &handle_get});
  table.add(CommandEntry{kResolveConflict, Kind::Sync,
                         SpanFields::with({{"imageId", "image_id"}, {"keepMine", "keep_mine"}}), &handle_resolve});
  table.add(CommandEntry{kResolveConflicts, Kind::Sync,
                         SpanFields::with({{"imageIds", "image_ids"}, {"keepMine", "keep_mine"}}), &handle_resolve_many});
}

}  // namespace workspace

}  // namespace kestrova::desktop::commands
