// Reading one image, setting its status and QC tags, bulk review changes and their restore,
// through the dispatcher on a project held in memory over a scratch folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "commands/dispatcher.hpp"
#include "commands/images/bulk.hpp"
#include "commands/side_writes.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/events.hpp"
#include "kestrova/project_store/index.hpp"
#include "project/app_state.hpp"
#include "project/editing_fixture.hpp"
#include "support/fake_app.hpp"

namespace kestrova::desktop {
namespace {

using Json = nlohmann::ordered_json;
using project_store::index::ProjectIndex;
namespace fs = std::filesystem;

// The same message answers a label that is too long and one that is empty or blank after trimming.
constexpr std::string_view kLongLabelError = "a custom QC tag needs a name of at most 64 characters";

// Counts copies of the unit and not bytes, so a unit of several bytes gives a longer string. Zero
// times gives an empty one.
std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// Runs the image commands against four records that the fixture keeps as originals. open() puts
// copies of them into the project, so a test can compare held(id) with a, b, c or d to see whether
// a command changed the image. Until open() is called no project is open, which the refusal tests
// rely on.
struct ReviewCommands : ::testing::Test {
  testing::ScratchDir app_data;
  testing::ScratchDir root;
  // Built from the app_data folder and read by the identity and dispatcher setup below, so it has
  // to stay declared after the one and before the others.
  std::shared_ptr<state::AppState> state = testing::make_state(app_data.path());
  commands::Dispatcher dispatcher{commands::build_command_table(), std::make_shared<test::FakeApp>()};
  // The device id names the change-log file and is expected in each of its lines.
  project_store::identity::UserIdentity me = state->identity.lock_recover().get();
  // a: unreviewed [blurry, duplicate]; b: approved at a fixed time; c: in conflict;
  // d: needsChanges with a custom tag.
  domain::ImageRecord a = testing::image("a.jpg", 3);
  // The second argument is the starting revision. The four differ (3, 7, 1, 0), so a test can tell
  // whose revision it sees.
  domain::ImageRecord b = testing::image("b.jpg", 7);
  domain::ImageRecord c = testing::image("c.jpg", 1);
  domain::ImageRecord d = testing::image("d.jpg", 0);
  const platform::time::Timestamp approved_time = *platform::time::parse_rfc3339("2026-01-02T03:04:05.678Z");
  fs::path index_path = root.path() / "index.sqlite";

  ReviewCommands() {
    dispatcher.manage(state);
    a.qc_tags = {domain::QcTag::Kind::Blurry, domain::QcTag::Kind::Duplicate};
    b.workflow_status = domain::WorkflowStatus::Approved;
    b.approved_at = approved_time;
    c.workflow_status = domain::WorkflowStatus::Conflict;
    d.workflow_status = domain::WorkflowStatus::NeedsChanges;
    d.qc_tags = {domain::QcTag::other("Foo")};
  }

  // Replaces whatever project is held by a new one made from the original records, which resets
  // revisions, tags and dirty marks. Files under the root stay, so tests that count change-log
  // lines delete them separately.
  void open(bool with_index = false) {
    auto project = editing::OpenProject::with_review_sets(root.path(), testing::project_file(), {a, b, c, d}, {},
                                                        project_store::review_sets::ReviewSets::empty());
    // Being in conflict is kept in this set, apart from the workflow status. c is given both; a
    // status of conflict alone does not put an image into the set.
    project.conflicted_images.insert(c.id);
    if (with_index) {
      // The index is filled from the very records the project holds, before the project is moved,
      // so both start out equal.
      auto built = ProjectIndex::open_or_rebuild_with_progress(index_path, project.project.project_id, "gen",
                                                               project.project.classes, project.image_records,
                                                               std::vector<domain::Annotation>{});
      ASSERT_TRUE(built) << built.error().to_string();
      project = std::move(project).with_index(*built);
    }
    *state->open_project.lock_recover() = std::move(project);
  }

  // Sends one command through the real command table. The reply has either "ok" or "error"; the
  // latter is a plain string when the arguments could not be read, and an object with code and
  // message when the command itself refused.
  Json call(std::string name, Json args) {
    auto answer = std::make_shared<test::Answer>();
    commands::dispatch_or_refuse(dispatcher, commands::Call{std::move(name), std::move(args), answer});
    return answer->json();
  }
  // A refusal marks the test as failed and shows the whole answer, but the test goes on with a
  // null value.
  Json ok(const Json& answer) {
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer.contains("ok") ? answer["ok"] : Json();
  }
  Json set_tags(const domain::ImageId& id, Json tags) {
    return call("images_set_qc_tags", {{"imageId", id.to_string()}, {"tags", std::move(tags)}});
  }
  Json set_status(const domain::ImageId& id, std::string_view status) {
    return call("images_set_workflow_status", {{"imageId", id.to_string()}, {"status", status}});
  }
  Json bulk(Json request) { return call("images_bulk_update", {{"request", std::move(request)}}); }
  Json restore(Json states) { return call("images_bulk_restore", {{"states", std::move(states)}}); }

  // Returns a copy taken under the lock, so it does not follow later changes. The id must belong
  // to the open project, because the lookup is dereferenced unchecked.
  domain::ImageRecord held(const domain::ImageId& id) { return *state->open_project.lock_recover()->value().record(id); }
  bool dirty(const domain::ImageId& id) { return state->open_project.lock_recover()->value().dirty_images.contains(id); }

  fs::path log() const { return project_store::events::device_events_path(root.path(), me.device_id); }
  // Reads the change log as one JSON document per line, oldest first. A missing file gives an
  // empty list, as the stream then yields no lines.
  std::vector<Json> events() const {
    commands::side_writes::drain();  // change-log lines are queued behind the answers
    std::vector<Json> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // Asks the index file itself and not the open project. A failed read fails the test and gives 0.
  std::uint64_t index_revision() {
    commands::side_writes::drain();  // index rows are queued behind the answers
    auto r = ProjectIndex::projection_revision(index_path);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : 0;
  }
};

// Json keeps its keys in order and compares them in order, so "kind" has to stand before "label"
// in the expected texts.
Json tags_json(std::string_view text) { return Json::parse(text); }

// ---- errors of the single-image commands ---------------------------------------------------------

TEST_F(ReviewCommands, SingleImageErrorsComeInTheirOrder) {
  // A newly generated id is well formed but belongs to no image, so it passes the id check and
  // fails only at the lookup. The malformed one has the right prefix and a character that ids do
  // not allow.
  const std::string unknown = domain::ImageId::generate().to_string();
  const std::string malformed = "img_01J0000000000000000000000!";
  const Json bad_tag = Json::array({{{"kind", "other"}, {"label", "   "}}});
  struct Case {
    bool project;
    std::string command;
    Json args;
    std::string code;
    std::string message;
  };
  // The id is checked first, then the open project, then the image, and the tags last. Each case
  // with bad_tag and another fault shows this, since the other fault is the one reported. Cases
  // without a project must stay at the top, because a project once opened stays open.
  const std::vector<Case> cases{
      {false, "images_get", {{"imageId", malformed}}, "images.invalid_id", "invalid image id"},
      {false, "images_get", {{"imageId", unknown}}, "images.no_project_open", "no project is open"},
      {false, "images_set_workflow_status", {{"imageId", "prj_01J00000000000000000000000"}, {"status", "approved"}},
       "images.invalid_id", "invalid image id"},
      {false, "images_set_workflow_status", {{"imageId", unknown}, {"status", "approved"}}, "images.no_project_open",
       "no project is open"},
      {false, "images_set_qc_tags", {{"imageId", malformed}, {"tags", bad_tag}}, "images.invalid_id", "invalid image id"},
      {false, "images_set_qc_tags", {{"imageId", unknown}, {"tags", bad_tag}}, "images.no_project_open",
       "no project is open"},
      {true, "images_get", {{"imageId", unknown}}, "images.not_found", "image not found"},
      {true, "images_set_workflow_status", {{"imageId", unknown}, {"status", "skipped"}}, "images.not_found",
       "image not found"},
      {true, "images_set_qc_tags", {{"imageId", unknown}, {"tags", bad_tag}}, "images.not_found", "image not found"},
      {true, "images_set_qc_tags", {{"imageId", a.id.to_string()}, {"tags", bad_tag}}, "images.invalid_tag",
       std::string(kLongLabelError)},
  };
  for (const Case& k : cases) {
    if (k.project) open();
    const Json answer = call(k.command, k.args);
    ASSERT_TRUE(answer.contains("error") && answer["error"].is_object()) << k.command << " " << answer.dump();
    EXPECT_EQ(answer["error"]["code"], k.code) << k.command << " " << k.args.dump();
    EXPECT_EQ(answer["error"]["message"], k.message) << k.command << " " << k.args.dump();
  }
  EXPECT_EQ(held(a.id), a);  // the refused list left the image alone
  EXPECT_FALSE(fs::exists(log()));

  // An unknown status fails while the arguments are read, so the error is a string without a code.
  const Json refused = set_status(a.id, "sideways");
  ASSERT_TRUE(refused["error"].is_string()) << refused.dump();
  EXPECT_THAT(refused["error"].get<std::string>(), ::testing::StartsWith("invalid args `status` for command"));
  // An "other" tag with no label at all does not read either, whereas a blank label reads well and
  // is refused by the command with an error object.
  const Json refused_tag = set_tags(a.id, tags_json(R"([{"kind": "other"}])"));
  ASSERT_TRUE(refused_tag["error"].is_string()) << refused_tag.dump();
  EXPECT_EQ(held(a.id), a);
}

// ---- reading one image ---------------------------------------------------------------------------

TEST_F(ReviewCommands, TheAnswerLeavesAbsentKeysOut) {
  open();
  // d has no approval time, so approvedAt must be missing from the keys. The order of the list
  // matters too, as items() walks the keys as they were written.
  const Json record = ok(call("images_get", {{"imageId", d.id.to_string()}}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "relativePath", "width", "height", "split", "workflowStatus", "qcTags",
                                            "revision"}));
  EXPECT_EQ(ok(call("images_get", {{"imageId", b.id.to_string()}}))["approvedAt"], "2026-01-02T03:04:05.678Z");
  // An empty tag list is written as [] and not left out like an absent time.
  EXPECT_EQ(ok(call("images_get", {{"imageId", c.id.to_string()}}))["qcTags"], Json::array());
}

TEST_F(ReviewCommands, WithAnIndexTheRecordComesFromTheIndexAlone) {
  open(true);
  EXPECT_EQ(ok(call("images_get", {{"imageId", a.id.to_string()}}))["qcTags"],
            tags_json(R"([{"kind":"blurry"},{"kind":"duplicate"}])"));
  // An image held in memory but missing from the index is not found.
  domain::ImageRecord extra = testing::image("e.jpg");
  {
    // Adds the image to the records and to the position map, as lookups by id go through the map;
    // the new position is 4. The block ends the lock before the command runs.
    auto open = state->open_project.lock_recover();
    (*open)->image_records.push_back(extra);
    (*open)->image_positions.insert(extra.id, (*open)->image_records.size() - 1);
  }
  EXPECT_EQ(call("images_get", {{"imageId", extra.id.to_string()}})["error"]["code"], "images.not_found");
  // A stored record that does not read is a failed query, not a missing image.
  {
    auto db = ProjectIndex::connect(index_path);
    ASSERT_TRUE(db);
    // The text is still valid JSON, but the id is a number where a string is needed, so the row is
    // found and then fails to read.
    ASSERT_TRUE(db->execute_batch("UPDATE images SET record_json = '{\"id\": 5}' WHERE id = '" + b.id.to_string() + "'"));
  }
  const Json failed = call("images_get", {{"imageId", b.id.to_string()}});
  EXPECT_EQ(failed["error"]["code"], "images.index_query_failed");
  EXPECT_THAT(failed["error"]["message"].get<std::string>(), ::testing::StartsWith("failed to serialize JSON: "));
}

// ---- review status -------------------------------------------------------------------------------

TEST_F(ReviewCommands, StatusChangesKeepTheApprovalTimeInStep) {
  open();
  const auto started = platform::time::now();
  Json approved = ok(set_status(a.id, "approved"));
  const auto when = platform::time::parse_rfc3339(approved["approvedAt"].get<std::string>());
  ASSERT_TRUE(when);
  // The approval time has no fixed value to compare with, so it is enclosed between the clock
  // before the command and the clock after it.
  EXPECT_GE(*when, started);
  EXPECT_LE(*when, platform::time::now());
  // a starts at revision 3, and one change raises it by one.
  EXPECT_EQ(approved["revision"], 4);
  EXPECT_TRUE(dirty(a.id));

  // Approving an approved image: its time stays, the revision still rises and an event is written.
  approved = ok(set_status(b.id, "approved"));
  EXPECT_EQ(approved["approvedAt"], "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(approved["revision"], 8);
  const Json moved = ok(set_status(b.id, "needsChanges"));
  EXPECT_FALSE(moved.contains("approvedAt"));
  EXPECT_EQ(moved["workflowStatus"], "needsChanges");

  // "conflict" is stored like any status, without entering the conflicted set.
  EXPECT_EQ(ok(set_status(d.id, "conflict"))["workflowStatus"], "conflict");
  EXPECT_FALSE(state->open_project.lock_recover()->value().conflicted_images.contains(d.id));
  // An image in conflict takes a status and stays in conflict.
  EXPECT_EQ(ok(set_status(c.id, "inReview"))["workflowStatus"], "inReview");
  EXPECT_TRUE(state->open_project.lock_recover()->value().conflicted_images.contains(c.id));
  EXPECT_TRUE(state->open_project.lock_recover()->value().has_uncommitted_changes);

  const std::vector<Json> lines = events();
  // One line for each accepted command above, in call order: a once, b twice, d, then c.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["before"], "unreviewed");
  EXPECT_EQ(lines[0]["after"], "approved");
  EXPECT_EQ(lines[0]["baseRevision"], 3);
  EXPECT_EQ(lines[0]["resultRevision"], 4);
  EXPECT_EQ(lines[1]["before"], "approved");
  EXPECT_EQ(lines[1]["after"], "approved");
  // Both lines belong to b, which goes from 7 to 8 and then from 8 to 9.
  EXPECT_EQ(lines[2]["baseRevision"], lines[1]["resultRevision"]);
  for (const Json& l : lines) {
    EXPECT_EQ(l["kind"], "image.workflow_status_updated");
    EXPECT_FALSE(l.contains("annotationId"));
  }
}

// ---- QC tags of one image ------------------------------------------------------------------------

TEST_F(ReviewCommands, QcTagListsAreCleanedAndCompared) {
  // One list sent for image a, what is stored for it, and whether that counts as a change. In the
  // stored column an empty string means refusal, while "[]" is a real, empty list.
  struct Case {
    std::string name;
    std::string sent;
    std::string stored;  // empty: refused with the label error
    bool changes;
  };
  const std::string label64 = repeat("é", 64);  // 128 bytes: the limit counts characters
  // Labels are trimmed, and a repeat is judged after trimming: " x " and "x" become one tag. Order
  // counts as content, so the same tags in another order are a change, while the identical list is
  // not.
  const std::vector<Case> cases{
      {"same tags, same order", R"([{"kind":"blurry"},{"kind":"duplicate"}])",
       R"([{"kind":"blurry"},{"kind":"duplicate"}])", false},
      {"same tags, other order", R"([{"kind":"duplicate"},{"kind":"blurry"}])",
       R"([{"kind":"duplicate"},{"kind":"blurry"}])", true},
      {"a repeat stays at its first place",
       R"([{"kind":"wrongClass"},{"kind":"blurry"},{"kind":"wrongClass"},{"kind":"other","label":" x "},{"kind":"other","label":"x"}])",
       R"([{"kind":"wrongClass"},{"kind":"blurry"},{"kind":"other","label":"x"}])", true},
      {"a custom blurry is its own tag", R"([{"kind":"blurry"},{"kind":"other","label":"blurry"}])",
       R"([{"kind":"blurry"},{"kind":"other","label":"blurry"}])", true},
      {"labels differing in case differ", R"([{"kind":"other","label":"Dog"},{"kind":"other","label":"dog"}])",
       R"([{"kind":"other","label":"Dog"},{"kind":"other","label":"dog"}])", true},
      {"64 characters", R"([{"kind":"other","label":"\t)" + label64 + R"( "}])",
       R"([{"kind":"other","label":")" + label64 + R"("}])", true},
      {"65 characters", R"([{"kind":"other","label":")" + repeat("a", 65) + R"("}])", "", false},
      {"white space only", "[{\"kind\":\"other\",\"label\":\" \\u00a0\\u2003 \"}]", "", false},
      {"empty label", R"([{"kind":"other","label":""}])", "", false},
      {"every tag removed", "[]", "[]", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case starts from a at revision 3 with its two tags. The change log lies on disk and
    // outlives open(), so it is removed as well; otherwise lines of earlier cases would be
    // counted.
    open();
    const fs::path changes = root.path() / ".kestrova";
    fs::remove_all(changes);
    const Json answer = set_tags(a.id, tags_json(k.sent));
    if (k.stored.empty()) {
      EXPECT_EQ(answer["error"]["code"], "images.invalid_tag");
      EXPECT_EQ(answer["error"]["message"], kLongLabelError);
      EXPECT_EQ(held(a.id), a);
      continue;
    }
    const Json record = ok(answer);
    EXPECT_EQ(record["qcTags"], tags_json(k.stored));
    // Sending the list that is already stored succeeds but leaves the revision at 3, and the image
    // is not marked dirty.
    EXPECT_EQ(record["revision"], k.changes ? 4 : 3);
    EXPECT_EQ(dirty(a.id), k.changes);
    EXPECT_EQ(state->open_project.lock_recover()->value().has_uncommitted_changes, k.changes);
    const std::vector<Json> lines = fs::exists(log()) ? events() : std::vector<Json>{};
    ASSERT_EQ(lines.size(), k.changes ? 1u : 0u);
    if (!k.changes) continue;
    EXPECT_EQ(lines[0]["kind"], "image.qc_tags_updated");
    EXPECT_EQ(lines[0]["before"], tags_json(R"([{"kind":"blurry"},{"kind":"duplicate"}])"));
    EXPECT_EQ(lines[0]["after"], tags_json(k.stored));
    EXPECT_EQ(lines[0]["baseRevision"], 3);
    EXPECT_EQ(lines[0]["resultRevision"], 4);
    EXPECT_FALSE(lines[0].contains("annotationId"));
  }
}

TEST_F(ReviewCommands, TagsOfAnImageInConflictCanBeSetAndChangesChainTheirRevisions) {
  open();
  // c is in conflict and at revision 1, and its tags can be set all the same.
  EXPECT_EQ(ok(set_tags(c.id, tags_json(R"([{"kind":"badPolygon"}])")))["revision"], 2);
  ok(set_tags(c.id, tags_json(R"([{"kind":"classAmbiguity"}])")));
  const std::vector<Json> lines = events();
  ASSERT_EQ(lines.size(), 2u);
  // The second line starts where the first ended, at revision 2, and its "before" is the first
  // one's "after", so the log can be followed without gaps.
  EXPECT_EQ(lines[1]["baseRevision"], lines[0]["resultRevision"]);
  EXPECT_EQ(lines[1]["before"], lines[0]["after"]);
}

// ---- bulk updates ----------------------------------------------------------------------------------

TEST_F(ReviewCommands, BulkUpdates) {
  const std::string unknown = domain::ImageId::generate().to_string();
  // The request is a function of the fixture because the image ids differ from run to run. The
  // three counts are images and not tags; lines is the number of change-log lines expected.
  struct Case {
    std::string name;
    std::function<Json(const ReviewCommands&)> request;
    std::uint64_t changed, unchanged, skipped;
    std::string a_tags;  // a's tags afterwards
    std::size_t lines;
  };
  const std::vector<Case> cases{
      {"an id twice, one in conflict, one unknown",
       [&](const ReviewCommands& t) {
         // a is named twice but counted once, as changed. c, in conflict, and the unknown id are
         // both skipped without failing the request.
         return Json{{"imageIds", {t.a.id.to_string(), t.c.id.to_string(), unknown, t.a.id.to_string()}},
                     {"status", "inReview"}};
       },
       1, 0, 2, R"([{"kind":"blurry"},{"kind":"duplicate"}])", 1},
      {"nothing asked",
       [&](const ReviewCommands& t) {
         // With neither status nor tags, the three images free of conflict count as unchanged, and
         // c still counts as skipped.
         return Json{{"imageIds", {t.a.id.to_string(), t.b.id.to_string(), t.c.id.to_string(), t.d.id.to_string()}}};
       },
       0, 3, 1, R"([{"kind":"blurry"},{"kind":"duplicate"}])", 0},
      {"added and removed ends at the back",
       [&](const ReviewCommands& t) {
         // Removing comes before adding: [blurry, duplicate] becomes [duplicate], and then blurry
         // goes on the end. The order differs from before, so this is a change.
         return Json{{"imageIds", {t.a.id.to_string()}},
                     {"status", nullptr},
                     {"addTags", tags_json(R"([{"kind":"blurry"}])")},
                     {"removeTags", tags_json(R"([{"kind":"blurry"}])")}};
       },
       1, 0, 0, R"([{"kind":"duplicate"},{"kind":"blurry"}])", 1},
      {"a tag already there is not added again",
       [&](const ReviewCommands& t) {
         // For a only foo is new, and just once, because " foo" is trimmed to the same label. d
         // holds "Foo", which differs in case, so it gets "foo" too and both images change.
         return Json{{"imageIds", {t.a.id.to_string(), t.d.id.to_string()}},
                     {"addTags", tags_json(R"([{"kind":"duplicate"},{"kind":"other","label":" foo"},{"kind":"other","label":"foo"}])")}};
       },
       2, 0, 0, R"([{"kind":"blurry"},{"kind":"duplicate"},{"kind":"other","label":"foo"}])", 2},
      {"a trimmed custom tag is removed",
       [&](const ReviewCommands& t) {
         // Labels to remove are trimmed too, so "  Foo " matches the Foo of d. Each image has one
         // of the two tags, and the tag it lacks is ignored.
         return Json{{"imageIds", {t.d.id.to_string(), t.a.id.to_string()}},
                     {"removeTags", tags_json(R"([{"kind":"other","label":"  Foo "},{"kind":"duplicate"}])")}};
       },
       2, 0, 0, R"([{"kind":"blurry"}])", 2},
      {"a custom label of 64 characters",
       [&](const ReviewCommands& t) {
         return Json{{"imageIds", {t.a.id.to_string()}},
                     {"addTags", Json::array({{{"kind", "other"}, {"label", repeat("b", 64)}}})}};
       },
       1, 0, 0, R"([{"kind":"blurry"},{"kind":"duplicate"},{"kind":"other","label":")" + repeat("b", 64) + R"("}])", 1},
      {"both status and tags",
       [&](const ReviewCommands& t) {
         // One image, one revision step, but two lines, since status and tags are logged
         // separately.
         return Json{{"imageIds", {t.a.id.to_string()}}, {"status", "skipped"}, {"removeTags", tags_json(R"([{"kind":"blurry"}])")}};
       },
       1, 0, 0, R"([{"kind":"duplicate"}])", 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    open();
    fs::remove_all(root.path() / ".kestrova");
    const Json outcome = ok(bulk(k.request(*this)));
    EXPECT_EQ(outcome["before"].size(), k.changed);
    EXPECT_EQ(outcome["unchanged"], k.unchanged);
    EXPECT_EQ(outcome["skipped"], k.skipped);
    EXPECT_EQ(platform::json::to_value(held(a.id).qc_tags), tags_json(k.a_tags));
    EXPECT_EQ(held(c.id), c);  // never touched in conflict
    EXPECT_EQ(fs::exists(log()) ? events().size() : 0u, k.lines);
    for (const Json& state : outcome["before"]) {
      const auto id = domain::ImageId::parse(state["imageId"].get<std::string>());
      ASSERT_TRUE(id);
      // The entry describes the image as it was, yet carries the revision it has after the update.
      // The restore compares this number with the held one to notice later edits.
      EXPECT_EQ(state["revision"], held(*id).revision);
      EXPECT_TRUE(dirty(*id));
    }
  }
}

TEST_F(ReviewCommands, BulkUpdateRefusals) {
  const Json long_label = Json::array({{{"kind", "other"}, {"label", repeat("b", 65)}}});
  const Json blank_label = Json::array({{{"kind", "other"}, {"label", "  "}}});
  struct Case {
    bool project;
    Json request;
    std::string code;
    std::string message;
  };
  // A missing project is reported ahead of a bad status or label. With a project open, the status
  // is refused even for an empty id list, so the request is checked before any image is looked at.
  const std::vector<Case> cases{
      {false, {{"imageIds", Json::array()}, {"status", "conflict"}}, "images.no_project_open", "no project is open"},
      {false, {{"imageIds", Json::array()}, {"addTags", long_label}}, "images.no_project_open", "no project is open"},
      {true, {{"imageIds", Json::array()}, {"status", "conflict"}}, "images.invalid_status",
       "an image is only ever in conflict because of a concurrent edit"},
      {true, {{"imageIds", {a.id.to_string()}}, {"addTags", long_label}}, "images.invalid_tag", std::string(kLongLabelError)},
      {true, {{"imageIds", {a.id.to_string()}}, {"removeTags", blank_label}}, "images.invalid_tag",
       std::string(kLongLabelError)},
  };
  for (const Case& k : cases) {
    if (k.project) open();
    const Json answer = bulk(k.request);
    EXPECT_EQ(answer["error"]["code"], k.code) << k.request.dump();
    EXPECT_EQ(answer["error"]["message"], k.message) << k.request.dump();
  }
  // Refused while the arguments are read: a malformed id, a missing list.
  for (const Json& request : {Json{{"imageIds", {a.id.to_string(), "img_nope"}}, {"status", "approved"}},
                              Json{{"status", "approved"}}}) {
    // One malformed id refuses the whole request, though the other id in the list is good.
    const Json answer = bulk(request);
    ASSERT_TRUE(answer["error"].is_string()) << answer.dump();
    EXPECT_THAT(answer["error"].get<std::string>(), ::testing::StartsWith("invalid args `request` for command"));
  }
  EXPECT_EQ(held(a.id), a);
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(ReviewCommands, BulkApprovalTimes) {
  open();
  const auto started = platform::time::now();
  // b stays approved while a tag is added; a becomes approved now.
  Json outcome = ok(bulk({{"imageIds", {a.id.to_string(), b.id.to_string()}},
                          {"status", "approved"},
                          {"addTags", tags_json(R"([{"kind":"wrongClass"}])")}}));
  // b was approved already, so the update changes only its tags and the earlier approval time
  // stays.
  EXPECT_EQ(held(b.id).approved_at, approved_time);
  ASSERT_TRUE(held(a.id).approved_at);
  EXPECT_GE(*held(a.id).approved_at, started);
  EXPECT_EQ(outcome["before"][0]["approvedAt"], nullptr);  // null, not left out
  EXPECT_EQ(outcome["before"][1]["approvedAt"], "2026-01-02T03:04:05.678Z");
  // Any other status clears it.
  ok(bulk({{"imageIds", {b.id.to_string()}}, {"status", "needsChanges"}}));
  EXPECT_FALSE(held(b.id).approved_at);
}

// ---- restore -------------------------------------------------------------------------------------

TEST_F(ReviewCommands, RestoringPutsStatesBackOnceAndLeavesLaterEditsAlone) {
  open();
  // The "before" list from this answer is the exact input for the restore, entry by entry.
  const Json update = ok(bulk({{"imageIds", {a.id.to_string(), b.id.to_string(), d.id.to_string()}},
                               {"status", "skipped"},
                               {"addTags", tags_json(R"([{"kind":"missingAnnotation"}])")}}));
  ASSERT_EQ(update["before"].size(), 3u);
  // d is edited after the update: its state is stale.
  ok(set_tags(d.id, Json::array()));

  // The tag edit raised the revision of d past the one in its entry, so d is skipped while a and b
  // go back.
  const Json restored = ok(restore(update["before"]));
  EXPECT_EQ(restored["before"].size(), 2u);
  EXPECT_EQ(restored["skipped"], 1);
  EXPECT_EQ(restored["unchanged"], 0);
  for (const domain::ImageRecord& original : {a, b}) {
    const domain::ImageRecord now = held(original.id);
    EXPECT_EQ(now.workflow_status, original.workflow_status);
    EXPECT_EQ(now.approved_at, original.approved_at);
    EXPECT_EQ(now.qc_tags, original.qc_tags);
    // The update and the restore each add one: a goes 3, 4, 5 and b goes 7, 8, 9. A restore is a
    // new change and does not wind the revision back.
    EXPECT_EQ(now.revision, original.revision + 2);
  }
  // d keeps what the later edit left: no tags, and the status from the bulk update.
  EXPECT_TRUE(held(d.id).qc_tags.empty());
  EXPECT_EQ(held(d.id).workflow_status, domain::WorkflowStatus::Skipped);

  // The same states again: every image moved on since.
  const std::size_t lines = events().size();
  // The restore itself raised a and b, so their entries are stale now as well. A second restore
  // changes nothing and adds no lines.
  const Json again = ok(restore(update["before"]));
  EXPECT_EQ(again["before"], Json::array());
  EXPECT_EQ(again["skipped"], 3);
  EXPECT_EQ(events().size(), lines);
}

TEST_F(ReviewCommands, RestoreStatesAreTakenAsTheyAre) {
  open();
  // Builds a restore entry with the revision of the given record. Passing the fixture's original
  // works only until that image changes; after that the held record is needed.
  auto state_of = [](const domain::ImageRecord& r, std::string_view status, Json approved_at, Json tags) {
    return Json{{"imageId", r.id.to_string()}, {"workflowStatus", status}, {"approvedAt", std::move(approved_at)},
                {"qcTags", std::move(tags)}, {"revision", r.revision}};
  };
  const auto started = platform::time::now();
  const Json outcome = ok(restore(Json::array({
      state_of(a, "approved", "2026-03-01T12:00:00+02:00", Json::array()),
      state_of(d, "approved", nullptr, tags_json(R"([{"kind":"other","label":" raw "},{"kind":"other","label":" raw "}])")),
      state_of(c, "approved", nullptr, Json::array()),  // in conflict
      state_of(b, "approved", "2020-01-01T00:00:00Z", Json::array()),  // already approved: time kept, unchanged
      state_of(a, "unreviewed", nullptr, Json::array()),  // a moved on in this very call
  })));
  // a and d change, b is unchanged, c is skipped for its conflict. The second entry for a still
  // says revision 3 while the first one raised it to 4, so it is skipped too.
  EXPECT_EQ(outcome["before"].size(), 2u);
  EXPECT_EQ(outcome["unchanged"], 1);
  EXPECT_EQ(outcome["skipped"], 2);
  // The time sent had an offset of two hours. It is stored as the same instant and written in UTC,
  // 12:00 becoming 10:00.
  EXPECT_EQ(platform::json::to_value(held(a.id).approved_at), "2026-03-01T10:00:00Z");
  // Approved with a null time means approved now.
  ASSERT_TRUE(held(d.id).approved_at);
  EXPECT_GE(*held(d.id).approved_at, started);
  // The two equal labels with their blanks are kept as sent, neither trimmed nor merged, unlike in
  // the tag command.
  EXPECT_EQ(held(d.id).qc_tags.size(), 2u);  // not cleaned
  EXPECT_EQ(held(b.id).approved_at, approved_time);
  EXPECT_EQ(held(c.id), c);

  // "conflict" is accepted from a state.
  ok(restore(Json::array({state_of(held(d.id), "conflict", nullptr, Json::array())})));
  EXPECT_EQ(held(d.id).workflow_status, domain::WorkflowStatus::Conflict);

  EXPECT_EQ(ok(restore(Json::array())), Json::parse(R"({"before": [], "unchanged": 0, "skipped": 0})"));
  // A negative or fractional revision, a missing tag list and an unreadable time are all refused
  // while the arguments are read.
  for (const Json& bad : {Json::array({{{"imageId", a.id.to_string()}, {"workflowStatus", "approved"}, {"qcTags", Json::array()}, {"revision", -1}}}),
                          Json::array({{{"imageId", a.id.to_string()}, {"workflowStatus", "approved"}, {"qcTags", Json::array()}, {"revision", 1.5}}}),
                          Json::array({{{"imageId", a.id.to_string()}, {"workflowStatus", "approved"}, {"revision", 1}}}),
                          Json::array({state_of(a, "approved", "yesterday", Json::array())})}) {
    const Json answer = restore(bad);
    ASSERT_TRUE(answer["error"].is_string()) << bad.dump() << " " << answer.dump();
    EXPECT_THAT(answer["error"].get<std::string>(), ::testing::StartsWith("invalid args `states` for command"));
  }
}

// ---- the local index -------------------------------------------------------------------------------

TEST_F(ReviewCommands, ABulkChangeOfThreeImagesRaisesTheIndexRevisionOnce) {
  open(true);
  const std::uint64_t before = index_revision();
  ok(bulk({{"imageIds", {d.id.to_string(), b.id.to_string(), a.id.to_string()}}, {"status", "inReview"}}));
  // The three images go into the index as one step, so its revision rises by one and not by three.
  EXPECT_EQ(index_revision(), before + 1);
  for (const auto& id : {a.id, b.id, d.id}) {
    // With an index open this command answers from the index, so the loop checks the stored rows
    // against the records in memory.
    const Json row = ok(call("images_get", {{"imageId", id.to_string()}}));
    EXPECT_EQ(row["workflowStatus"], "inReview");
    EXPECT_EQ(row["revision"], held(id).revision);
  }
  EXPECT_TRUE(state->open_project.lock_recover()->value().projection_dirty.empty());
  // Each single-image change is one more revision, and the row follows.
  ok(set_tags(a.id, tags_json(R"([{"kind":"wrongClass"}])")));
  ok(set_status(a.id, "approved"));
  // One step for the bulk update and one for each of the two single changes.
  EXPECT_EQ(index_revision(), before + 3);
  // Compares the whole record, so a field the index failed to refresh would show up here.
  EXPECT_EQ(ok(call("images_get", {{"imageId", a.id.to_string()}})), platform::json::to_value(held(a.id)));
}

TEST_F(ReviewCommands, AnUnreadableIndexIsLoggedAndTheCommandsStillAnswer) {
  open(true);
  // The side files can hold recent pages that SQLite would read in place of the main file, so they
  // go before the file is overwritten.
  for (const char* side : {"-wal", "-shm"}) fs::remove(index_path.string() + side);
  testing::write_text(index_path, repeat("\x13\x37 not a database ", 400));
  // Starts only after the project is open and the file is spoiled, so the list below holds nothing
  // from the setup.
  platform::log::ScopedCapture capture(platform::log::Level::Warn);
  // The answers come from the records in memory, which is why a failed index refresh does not turn
  // them into errors.
  EXPECT_EQ(ok(set_tags(a.id, Json::array()))["qcTags"], Json::array());
  EXPECT_EQ(ok(set_status(a.id, "approved"))["workflowStatus"], "approved");
  EXPECT_EQ(ok(bulk({{"imageIds", {b.id.to_string()}}, {"status", "skipped"}}))["before"].size(), 1u);
  commands::side_writes::drain();  // the refreshes log from the side-write thread
  std::vector<std::string> messages;
  for (const auto& e : capture.events())
    if (e.target == "desktop::commands::images") {
      messages.push_back(e.message);
      EXPECT_EQ(e.fields.at(0).first, "error");
    }
  // One message for each command, in call order. The wording tells the single edits from the bulk
  // commit.
  EXPECT_EQ(messages, (std::vector<std::string>{"failed to refresh local project index after edit",
                                                "failed to refresh local project index after edit",
                                                "failed to refresh local project index after commit"}));
  EXPECT_EQ(held(b.id).workflow_status, domain::WorkflowStatus::Skipped);
  // The change log does not depend on the index: each of the three changes still has its line.
  EXPECT_EQ(events().size(), 3u);
}

// ---- the change log --------------------------------------------------------------------------------

TEST_F(ReviewCommands, ABulkChangeIsOneRunOfLinesStatusBeforeTags) {
  open();
  ok(bulk({{"imageIds", {d.id.to_string(), a.id.to_string(), b.id.to_string()}},
           {"status", "needsChanges"},
           {"addTags", tags_json(R"([{"kind":"badPolygon"}])")}}));
  // d was needsChanges already: status unchanged, one tag line; set b to change both as well.
  std::vector<Json> lines = events();
  // a and b change in both status and tags, two lines each, and d only in its tags: 2 + 2 + 1 = 5.
  ASSERT_EQ(lines.size(), 5u);
  // Clears only the log on disk. The project in memory keeps its state, so the next update starts
  // from needsChanges on all three images.
  fs::remove_all(root.path() / ".kestrova");

  ok(bulk({{"imageIds", {a.id.to_string(), b.id.to_string(), d.id.to_string()}},
           {"status", "approved"},
           {"removeTags", tags_json(R"([{"kind":"badPolygon"}])")}}));
  lines = events();
  ASSERT_EQ(lines.size(), 6u);
  // The lines follow the order of ids in the request.
  const std::vector<domain::ImageId> order{a.id, b.id, d.id};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i]["imageId"], order[i / 2].to_string());
    EXPECT_EQ(lines[i]["kind"], i % 2 == 0 ? "image.workflow_status_updated" : "image.qc_tags_updated");
    EXPECT_FALSE(lines[i].contains("annotationId"));
    EXPECT_EQ(lines[i]["baseRevision"], lines[i - i % 2]["baseRevision"]);
    EXPECT_EQ(lines[i]["resultRevision"], lines[i]["baseRevision"].get<std::uint64_t>() + 1);
    EXPECT_EQ(lines[i]["resultRevision"], held(order[i / 2]).revision);
    EXPECT_EQ(lines[i]["deviceId"], me.device_id.to_string());
  }
  EXPECT_EQ(lines[0]["before"], "needsChanges");
  EXPECT_EQ(lines[0]["after"], "approved");
  // With badPolygon gone again, a is back to the two tags it began with, in their first order.
  EXPECT_EQ(lines[1]["after"], tags_json(R"([{"kind":"blurry"},{"kind":"duplicate"}])"));

  // Nothing changes: no change-log file is made.
  fs::remove_all(root.path() / ".kestrova");
  // Both images are approved by now, so the request succeeds without changing either.
  ok(bulk({{"imageIds", {a.id.to_string(), b.id.to_string()}}, {"status", "approved"}}));
  EXPECT_FALSE(fs::exists(root.path() / ".kestrova"));
}

TEST_F(ReviewCommands, ABulkChangeReadsTheKeptSegmentsEachTime) {
  open();
  const fs::path dir = log().parent_path();
  // Makes five older log segments next to the active file, named after it with a number added.
  for (int i = 1; i <= 5; ++i) testing::write_text(dir / (log().stem().string() + "-" + std::to_string(i) + ".jsonl"), "{}\n");
  // Counts everything in the folder except the active log; the comparison adds 1 or 0.
  auto segments = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path() != log();
    return n;
  };
  // No settings file: the 4 newest files stay, the active log among them.
  ok(bulk({{"imageIds", {a.id.to_string()}}, {"status", "approved"}}));
  // Four files in all are the active log and three segments, so two of the five have gone.
  EXPECT_EQ(segments(), 3u);
  // Written while the project is open. The next bulk change must obey it without reopening, which
  // shows that the setting is read anew each time.
  testing::write_text(app_data.path() / "app-settings.json", R"({"auditLogSegmentsKept": 1})");
  ok(bulk({{"imageIds", {a.id.to_string()}}, {"status", "skipped"}}));
  // One kept file leaves room for the active log alone.
  EXPECT_EQ(segments(), 0u);
  // Only old segments are removed; the active log still holds the lines of both updates.
  EXPECT_EQ(events().size(), 2u);
}

}  // namespace
}  // namespace kestrova::desktop
