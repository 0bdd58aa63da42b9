/*
 * Turns the JSON of a review-set command into typed requests, and results back into JSON. A reader
 * wraps the value in Fields, which settles its shape, then pulls out one key after another through
 * the typed helpers; these put the key in front of a failure's text. The first failure ends the
 * reader, so a caller gets a whole request or one message. The last routines work on sets instead
 * of JSON: they drop repeated ids, count images leaving other sets and push membership to the
 * index.
 */
#include "commands/review_sets/records.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <unordered_set>

#include "commands/args.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/log.hpp"

namespace kestrova::desktop::commands::review_sets {

namespace json = platform::json;

namespace {

using Fail = std::unexpected<std::string>;

// The fields of a request record, from its object form (or, where allowed, its array form in
// declaration order). Keys that are not listed are ignored.
class Fields {
 public:
  // Fields keeps a reference to `v`, so the JSON must outlive it and the pointers that get() hands
  // out.
  static std::expected<Fields, std::string> of(const Json& v, std::string_view record,
                                               std::initializer_list<std::string_view> keys, bool accept_array) {
    if (v.is_object()) return Fields(v, nullptr, keys);
    if (accept_array && v.is_array()) {
      // A shorter array passes and its missing tail reads as absent: with three keys, four
      // elements are refused, while two leave the third key to the rules for a missing field.
      if (v.size() > keys.size())
        return Fail(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), record,
                                keys.size()));
      return Fields(v, &v, keys);
    }
    return Fail(expected_found(fmt::format("struct {}", record), v));
  }

  // The value under the key; a null pointer when absent.
  const Json* get(std::string_view key) const {
    // A null array_ marks the object form, where the key list plays no part in the lookup.
    if (array_ == nullptr) {
      auto it = v_.find(key);
      return it == v_.end() ? nullptr : &*it;
    }
    std::size_t i = 0;
    // The place of a key in the list is its index in the array: for id, imageIds,
    // expectedRevision, imageIds is element 1. Reordering a reader's key list therefore changes
    // which array element it takes.
    for (std::string_view k : keys_) {
      if (k == key) return i < array_->size() ? &(*array_)[i] : nullptr;
      ++i;
    }
    return nullptr;
  }

  bool has(std::string_view key) const { return get(key) != nullptr; }

 private:
  Fields(const Json& v, const Json* array, std::initializer_list<std::string_view> keys)
      : v_(v), array_(array), keys_(keys) {}
  const Json& v_;
  const Json* array_;
  // Copied because an initializer list does not keep its elements alive after the call. The views
  // still point at the caller's text, here string literals.
  std::vector<std::string_view> keys_;
};

std::string missing(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string at(std::string_view key, std::string_view why) { return fmt::format("{}: {}", key, why); }

// Has no general body, so a field type without a specialization below fails to build instead of
// being read in some default way.
template <class T>
std::expected<T, std::string> read_value(const Json& v);

template <>
std::expected<std::uint64_t, std::string> read_value(const Json& v) {
  return ArgParser<std::uint64_t>::parse(v);
}
template <>
std::expected<std::uint32_t, std::string> read_value(const Json& v) {
  return ArgParser<std::uint32_t>::parse(v);
}
template <>
std::expected<std::string, std::string> read_value(const Json& v) {
  if (!v.is_string()) return Fail(expected_found("a string", v));
  return v.get<std::string>();
}
// Text that names no status is an error carrying that text; no default status takes its place.
template <>
std::expected<domain::WorkflowStatus, std::string> read_value(const Json& v) {
  if (!v.is_string()) return Fail(expected_found("a workflow status", v));
  auto s = domain::image::workflow_status_from_text(v.get_ref<const std::string&>());
  if (!s) return Fail(fmt::format("unknown workflow status \"{}\"", v.get_ref<const std::string&>()));
  return *s;
}
// Shared by the id specializations below, which differ only in Kind. The parse error becomes plain
// text here, and the caller adds the key.
template <class Kind>
std::expected<domain::ids::Id<Kind>, std::string> read_id(const Json& v) {
  if (!v.is_string()) return Fail(expected_found("a string", v));
  auto id = domain::ids::Id<Kind>::parse(v.get_ref<const std::string&>());
  if (!id) return Fail(id.error().to_string());
  return *id;
}
template <>
std::expected<domain::UserId, std::string> read_value(const Json& v) {
  return read_id<domain::ids::UserKind>(v);
}
template <>
std::expected<domain::ImageId, std::string> read_value(const Json& v) {
  return read_id<domain::ids::ImageKind>(v);
}
template <>
std::expected<domain::ReviewSetId, std::string> read_value(const Json& v) {
  return read_id<domain::ids::ReviewSetKind>(v);
}

// All or nothing: the first bad element ends the read and its error is passed on without its
// position. An empty array gives an empty list.
template <class T>
std::expected<std::vector<T>, std::string> read_list(const Json& v) {
  if (!v.is_array()) return Fail(expected_found("a sequence", v));
  std::vector<T> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    auto one = read_value<T>(item);
    if (!one) return Fail(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

// An explicit null counts as present and goes on to read_value, so a null name is reported as a
// wrong type, not as a missing field.
template <class T>
std::expected<T, std::string> required(const Fields& f, std::string_view key) {
  const Json* v = f.get(key);
  if (v == nullptr) return Fail(missing(key));
  auto out = read_value<T>(*v);
  if (!out) return Fail(at(key, out.error()));
  return out;
}

// The key must be there, but an empty array satisfies it.
template <class T>
std::expected<std::vector<T>, std::string> required_list(const Fields& f, std::string_view key) {
  const Json* v = f.get(key);
  if (v == nullptr) return Fail(missing(key));
  auto out = read_list<T>(*v);
  if (!out) return Fail(at(key, out.error()));
  return out;
}

// Absent and null both come out as none. Where the two must differ, change() is the one to use.
template <class T>
std::expected<std::optional<T>, std::string> optional(const Fields& f, std::string_view key) {
  const Json* v = f.get(key);
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  auto out = read_value<T>(*v);
  if (!out) return Fail(at(key, out.error()));
  return std::optional<T>(std::move(*out));
}

// Keeps three cases apart: no key gives an empty outer optional, null gives an outer one holding
// an empty inner one, and a value fills both. A malformed value is an error, not "leave as is".
template <class T>
std::expected<Change<T>, std::string> change(const Fields& f, std::string_view key) {
  const Json* v = f.get(key);
  if (v == nullptr) return Change<T>{};
  // The empty inner optional is spelled out so that the outer one holds something; Change<T>{}
  // would mean absent.
  if (v->is_null()) return Change<T>(std::optional<T>{});
  auto out = read_value<T>(*v);
  if (!out) return Fail(at(key, out.error()));
  return Change<T>(std::optional<T>(std::move(*out)));
}

// The error of `e` (if any) under the key it was read for.
template <class T>
std::expected<T, std::string> under(std::string_view key, std::expected<T, std::string> e) {
  if (!e) return Fail(at(key, e.error()));
  return e;
}

// Leaves `var` as the expected itself, so callers still write *var. It returns from the enclosing
// function, which must have a string error, and it expands to two statements, so it cannot be the
// body of an if without braces.
#define KESTROVA_TRY(var, expr)                          \
  auto var = (expr);                                     \
  if (!var) return Fail(std::move(var.error()))

}  // namespace

// Takes the bare string or an object whose single key holds null: "extend" and {"extend": null}
// both give Extend.
std::expected<SplitMode, std::string> read_split_mode(const Json& v) {
  auto from_text = [](std::string_view t) -> std::expected<SplitMode, std::string> {
    if (t == "replace") return SplitMode::Replace;
    if (t == "extend") return SplitMode::Extend;
    return Fail(fmt::format("unknown variant `{}`, expected `replace` or `extend`", t));
  };
  if (v.is_string()) return from_text(v.get_ref<const std::string&>());
  // The size test comes before begin() is read, since an empty object has no first entry.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return from_text(v.begin().key());
  return Fail(expected_found("\"replace\" or \"extend\"", v));
}

// names and assignees may be left out and then stay empty; mode and expectedRevision may not.
std::expected<SplitRequest, std::string> read_split_request(const Json& v) {
  KESTROVA_TRY(f, Fields::of(v, "SplitRequest", {"workflowStatus", "names", "assignees", "mode", "expectedRevision"},
                             true));
  SplitRequest r;
  KESTROVA_TRY(status, optional<domain::WorkflowStatus>(*f, "workflowStatus"));
  r.workflow_status = *status;
  // Only an absent key skips this step. A null goes to read_list and fails as not being a
  // sequence.
  if (const Json* names = f->get("names")) {
    KESTROVA_TRY(list, under("names", read_list<std::string>(*names)));
    r.names = std::move(*list);
  }
  if (const Json* assignees = f->get("assignees")) {
    if (!assignees->is_array()) return Fail(at("assignees", expected_found("a sequence", *assignees)));
    for (const Json& item : *assignees) {
      // A null keeps its slot as an entry without a user, so later entries hold their positions:
      // [null, X] gives two entries, with X second. read_list cannot be used here, because it
      // would refuse the null.
      if (item.is_null()) {
        r.assignees.emplace_back();
        continue;
      }
      KESTROVA_TRY(user, under("assignees", read_value<domain::UserId>(item)));
      r.assignees.emplace_back(*user);
    }
  }
  // Looked up by hand because the mode has its own reader and no read_value specialization, which
  // required() would need.
  const Json* mode = f->get("mode");
  if (mode == nullptr) return Fail(missing("mode"));
  KESTROVA_TRY(m, under("mode", read_split_mode(*mode)));
  r.mode = *m;
  KESTROVA_TRY(rev, required<std::uint64_t>(*f, "expectedRevision"));
  r.expected_revision = *rev;
  return r;
}

std::expected<CreateCustomSetRequest, std::string> read_create_custom_request(const Json& v) {
  KESTROVA_TRY(f, Fields::of(v, "CreateCustomSetRequest",
                             {"name", "assignee", "assigneeName", "imageIds", "expectedRevision"}, true));
  CreateCustomSetRequest r;
  KESTROVA_TRY(name, required<std::string>(*f, "name"));
  KESTROVA_TRY(assignee, optional<domain::UserId>(*f, "assignee"));
  KESTROVA_TRY(assignee_name, optional<std::string>(*f, "assigneeName"));
  // Repeated ids are kept at this stage; dedupe_preserving_order is the separate step that drops
  // them.
  KESTROVA_TRY(ids, required_list<domain::ImageId>(*f, "imageIds"));
  KESTROVA_TRY(rev, required<std::uint64_t>(*f, "expectedRevision"));
  r.name = std::move(*name);
  r.assignee = *assignee;
  r.assignee_name = std::move(*assignee_name);
  r.image_ids = std::move(*ids);
  r.expected_revision = *rev;
  return r;
}

std::expected<AddImagesToSetRequest, std::string> read_add_images_request(const Json& v) {
  KESTROVA_TRY(f, Fields::of(v, "AddImagesToSetRequest", {"id", "imageIds", "expectedRevision"}, true));
  KESTROVA_TRY(id, required<domain::ReviewSetId>(*f, "id"));
  KESTROVA_TRY(ids, required_list<domain::ImageId>(*f, "imageIds"));
  KESTROVA_TRY(rev, required<std::uint64_t>(*f, "expectedRevision"));
  // The values fill the struct by position, so their order must follow the declaration of
  // AddImagesToSetRequest.
  return AddImagesToSetRequest{*id, std::move(*ids), *rev};
}

std::expected<CreateCustomSetRangeRequest, std::string> read_create_custom_range_request(const Json& v) {
  // Object form only, which is why the key list can be empty: object lookups go by name and ignore
  // it. With arrays allowed, the empty list would leave no position for a key.
  KESTROVA_TRY(f, Fields::of(v, "CreateCustomSetRangeRequest", {}, false));
  KESTROVA_TRY(name, required<std::string>(*f, "name"));
  KESTROVA_TRY(assignee, optional<domain::UserId>(*f, "assignee"));
  KESTROVA_TRY(assignee_name, optional<std::string>(*f, "assigneeName"));
  // Positions are 32-bit in this record and 64-bit in the one for adding, so the type given here
  // has to match the field it fills.
  KESTROVA_TRY(start, required<std::uint32_t>(*f, "startIndex"));
  KESTROVA_TRY(end, required<std::uint32_t>(*f, "endIndex"));
  KESTROVA_TRY(rev, required<std::uint64_t>(*f, "expectedRevision"));
  // The filter fields sit beside the others in the same object, so the whole of `v` is handed over
  // instead of the value of one key.
  KESTROVA_TRY(filters, images::read_spread_filters(v));
  return CreateCustomSetRangeRequest{std::move(*name), *assignee, std::move(*assignee_name), *start, *end,
                                     std::move(*filters), *rev};
}

std::expected<AddImagesToSetRangeRequest, std::string> read_add_images_range_request(const Json& v) {
  KESTROVA_TRY(f, Fields::of(v, "AddImagesToSetRangeRequest", {}, false));
  KESTROVA_TRY(id, required<domain::ReviewSetId>(*f, "id"));
  KESTROVA_TRY(start, required<std::uint64_t>(*f, "startIndex"));
  KESTROVA_TRY(end, required<std::uint64_t>(*f, "endIndex"));
  KESTROVA_TRY(rev, required<std::uint64_t>(*f, "expectedRevision"));
  KESTROVA_TRY(filters, images::read_spread_filters(v));
  return AddImagesToSetRangeRequest{*id, *start, *end, std::move(*filters), *rev};
}

std::expected<RenameSetRequest, std::string> read_rename_request(const Json& v) {
  KESTROVA_TRY(f, Fields::of(v, "RenameSetRequest",
                             {"id", "newName", "newAssignee", "newAssigneeName", "expectedRevision"}, true));
  RenameSetRequest r;
  KESTROVA_TRY(id, required<domain::ReviewSetId>(*f, "id"));
  KESTROVA_TRY(name, required<std::string>(*f, "newName"));
  // Read with change(), not optional(), so that a request without the key leaves the assignee
  // alone while a null clears it. The assignee's name follows the same rule on its own key.
  KESTROVA_TRY(assignee, change<domain::UserId>(*f, "newAssignee"));
  KESTROVA_TRY(assignee_name, change<std::string>(*f, "newAssigneeName"));
  KESTROVA_TRY(rev, required<std::uint64_t>(*f, "expectedRevision"));
  r.id = *id;
  r.new_name = std::move(*name);
  r.new_assignee = *assignee;
  r.new_assignee_name = std::move(*assignee_name);
  r.expected_revision = *rev;
  return r;
}

// The action is a string or an object with one key. keepStatus works as "keepStatus" or
// {"keepStatus": null}; setStatus and moveToSet need the object, because they carry a status or a
// set id.
std::expected<RemoveSetImageAction, std::string> read_image_action(const Json& v) {
  if (v.is_string()) {
    // The other two names fail here even when spelled correctly, since a bare string has no room
    // for their value.
    if (v.get_ref<const std::string&>() == "keepStatus") return KeepStatus{};
    return Fail(fmt::format("invalid type: unit variant \"{}\", expected keepStatus, or an object with setStatus "
                            "or moveToSet",
                            v.get_ref<const std::string&>()));
  }
  if (!v.is_object() || v.size() != 1) return Fail(expected_found("an object with one key", v));
  const std::string& key = v.begin().key();
  const Json& value = v.begin().value();
  if (key == "keepStatus") {
    if (!value.is_null()) return Fail("keepStatus takes no value");
    return KeepStatus{};
  }
  if (key == "setStatus") {
    KESTROVA_TRY(status, read_value<domain::WorkflowStatus>(value));
    return SetStatus{*status};
  }
  if (key == "moveToSet") {
    KESTROVA_TRY(target, read_value<domain::ReviewSetId>(value));
    return MoveToSet{*target};
  }
  return Fail(fmt::format("unknown variant `{}`, expected one of `keepStatus`, `setStatus`, `moveToSet`", key));
}

std::expected<RemoveSetRequest, std::string> read_remove_request(const Json& v) {
  KESTROVA_TRY(f, Fields::of(v, "RemoveSetRequest", {"id", "imageAction", "expectedRevision"}, true));
  RemoveSetRequest r;
  KESTROVA_TRY(id, required<domain::ReviewSetId>(*f, "id"));
  r.id = *id;
  // Absent and null both leave image_action empty, which stays distinct from a KeepStatus that was
  // asked for.
  if (const Json* action = f->get("imageAction"); action != nullptr && !action->is_null()) {
    KESTROVA_TRY(a, under("imageAction", read_image_action(*action)));
    r.image_action = *a;
  }
  KESTROVA_TRY(rev, required<std::uint64_t>(*f, "expectedRevision"));
  r.expected_revision = *rev;
  return r;
}

// One malformed set refuses the whole list, so a caller does not receive part of a save.
std::expected<std::vector<rs::ReviewSet>, std::string> read_sets(const Json& v) {
  if (!v.is_array()) return Fail(expected_found("a sequence", v));
  std::vector<rs::ReviewSet> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    auto set = json::from_value<rs::ReviewSet>(item);
    if (!set) return Fail(set.error().text());
    out.push_back(std::move(*set));
  }
  return out;
}

Json to_json(const rs::ReviewSets& sets) { return json::to_value(sets); }

Json to_json(const SplitOutcome& outcome) {
  Json out = Json::object();
  out["sets"] = to_json(outcome.sets);
  out["imagesAssigned"] = outcome.images_assigned;
  return out;
}

Json to_json(const ReviewSetsUpdate& update) {
  Json out = Json::object();
  out["sets"] = to_json(update.sets);
  // Starts as an array so that an update which moved nothing still writes [] under "moved", not
  // null.
  Json moved = Json::array();
  for (const MovedFromSet& m : update.moved) {
    Json one = Json::object();
    one["setId"] = m.set_id.to_string();
    one["setName"] = m.set_name;
    one["moved"] = m.moved;
    one["nowEmpty"] = m.now_empty;
    moved.push_back(std::move(one));
  }
  out["moved"] = std::move(moved);
  return out;
}

Json to_json(const ReviewSetProgress& p) {
  Json out = Json::object();
  out["id"] = p.id.to_string();
  out["name"] = p.name;
  // With no assignee the key is left out instead of written as null; the assignee's name is
  // treated alike, independently of the id.
  if (p.assignee) out["assignee"] = p.assignee->to_string();
  if (p.assignee_name) out["assigneeName"] = *p.assignee_name;
  out["total"] = p.total;
  out["reviewed"] = p.reviewed;
  out["approved"] = p.approved;
  out["inReview"] = p.in_review;
  out["waiting"] = p.waiting;
  out["needsChanges"] = p.needs_changes;
  return out;
}

// insert() reports false for an id already seen, and that one is erased, so the first occurrence
// stays: a, b, a, c becomes a, b, c. The set is captured by reference because the algorithm may
// copy the predicate, and copies must share what was seen.
void dedupe_preserving_order(std::vector<domain::ImageId>& ids) {
  std::unordered_set<domain::ImageId> seen;
  seen.reserve(ids.size());
  std::erase_if(ids, [&](const domain::ImageId& id) { return !seen.insert(id).second; });
}

// Must be given the sets as they stand before the change, since it counts incoming images still
// listed in them. With sets A {1, 2} and B {3, 4} and incoming 2, 3, 4, A reports one moved and B
// two moved and now empty. Sets that lose nothing are not listed.
std::vector<MovedFromSet> membership_shifts(const std::vector<rs::ReviewSet>& sets,
                                            const std::vector<domain::ImageId>& incoming,
                                            const std::optional<domain::ReviewSetId>& target) {
  std::vector<MovedFromSet> out;
  if (incoming.empty()) return out;
  // Hashing the incoming ids makes the cost grow with the sum of both sides, not their product,
  // and repeated incoming ids count once.
  const std::unordered_set<domain::ImageId> wanted(incoming.begin(), incoming.end());
  for (const rs::ReviewSet& set : sets) {
    // Images already in the target do not leave it, so it is passed over. Without a target, as for
    // a set yet to be created, no set is exempt.
    if ((target && set.id == *target) || set.image_ids.empty()) continue;
    std::uint64_t count = 0;
    for (const domain::ImageId& id : set.image_ids) count += wanted.contains(id) ? 1 : 0;
    if (count > 0) out.push_back(MovedFromSet{set.id, set.name, count, count == set.image_ids.size()});
  }
  return out;
}

// The code travels apart from the message, so a receiver can tell errors apart without reading
// their text.
domain::ErrorEnvelope store_error(rs::ReviewSetError error) {
  return domain::ErrorEnvelope::make(std::string(error.code()), error.to_string());
}

void refresh_membership(const std::optional<project_store::index::ProjectIndex>& index,
                        const rs::MembershipMap& membership) {
  // Without an index there is nothing to update, and no warning is logged.
  if (!index) return;
  auto done = project_store::index::ProjectIndex::set_review_set_membership(index->db_path, membership);
  if (!done) platform::log::warn(kLogTarget, kMembershipWarning, {{"error", done.error().to_string()}});
}

void refresh_membership(const std::optional<project_store::index::ProjectIndex>& index, const rs::ReviewSets& sets) {
  if (!index) return;
  std::vector<project_store::index::ReviewSetMember> members;
  std::size_t count = 0;
  // Counted first so the member list is allocated once: sets of two and three images reserve five
  // places.
  for (const rs::ReviewSet& set : sets.sets) count += set.image_ids.size();
  members.reserve(count);
  for (const rs::ReviewSet& set : sets.sets)
    for (const domain::ImageId& image : set.image_ids) members.push_back({image, set.id});
  // The list is moved in, since it can hold one entry for each image of the project's sets and is
  // not needed afterwards.
  auto done = project_store::index::ProjectIndex::set_review_set_members(index->db_path, std::move(members));
  if (!done) platform::log::warn(kLogTarget, kMembershipWarning, {{"error", done.error().to_string()}});
}

}  // namespace kestrova::desktop::commands::review_sets
