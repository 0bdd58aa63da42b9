// The editing commands through the dispatcher, on a project held in memory over a scratch folder.

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "commands/side_writes.hpp"
#include "kestrova/editing/audit.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/events.hpp"
#include "kestrova/project_store/index.hpp"
#include "kestrova/project_store/leases.hpp"
#include "project/app_state.hpp"
#include "project/editing_fixture.hpp"
#include "support/fake_app.hpp"

namespace kestrova::desktop {
namespace {

namespace leases = project_store::leases;
using Json = nlohmann::ordered_json;
using testing::quoted;
using namespace std::chrono_literals;

// Runs the editing commands through a dispatcher and checks the answer, the project in memory, and
// the lease and change-log files on disk. open() puts a project of two images and one box into the
// shared state, with or without an SQLite index. call() sends a command by name, takes its answer
// and drains the side writes, so a test can read the files at once. ok() and code() unpack success
// and failure. The last two tests call the audit directly, with no project open. Members
// initialise in declaration order, and later ones read app_data, app, a and state.
struct EditingCommands : ::testing::Test {
  testing::ScratchDir app_data;
  testing::ScratchDir root;
  std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
  std::shared_ptr<state::AppState> state = testing::make_state(app_data.path());
  commands::Dispatcher dispatcher{commands::build_command_table(), app};
  domain::ImageRecord a = testing::image("a.jpg", 3);
  domain::ImageRecord b = testing::image("b.jpg", 0);
  domain::Annotation box = testing::box_on(a.id);
  project_store::identity::UserIdentity me = state->identity.lock_recover().get();

  EditingCommands() { dispatcher.manage(state); }

  // Without the index, annotations_list answers from memory; with it, from index.sqlite. A failed
  // ASSERT_TRUE leaves only open(), so the state keeps no project and the test itself runs on.
  void open(bool with_index = false) {
    auto project = editing::OpenProject::with_review_sets(root.path(), testing::project_file(), {a, b}, {box},
                                                        project_store::review_sets::ReviewSets::empty());
    if (with_index) {
      const auto path = root.path() / "index.sqlite";
      auto built = project_store::index::ProjectIndex::open_or_rebuild_with_progress(
          path, project.project.project_id, "gen", project.project.classes, project.image_records, std::vector<domain::Annotation>{box});
      ASSERT_TRUE(built) << built.error().to_string();
      project = std::move(project).with_index(*built);
    }
    *state->open_project.lock_recover() = std::move(project);
  }

  Json call(std::string name, Json args = Json::object()) {
    auto answer = std::make_shared<test::Answer>();
    commands::dispatch_or_refuse(dispatcher, commands::Call{std::move(name), std::move(args), answer});
    Json out = answer->json();
    commands::side_writes::drain();  // the lease, change-log and index writes that follow an edit
    return out;
  }
  Json edit(const std::string& operation) { return call("annotations_apply_operation", {{"operation", Json::parse(operation)}}); }
  // Answers the edit while the queue of side writes is held, so its index refresh still waits
  // when the next command starts.
  Json edit_while_side_writes_wait(const std::string& operation) {
    // The sleeping job is posted before the edit, so the edit's own side writes line up behind it.
    // There is no drain here, unlike in call(), because it would use up the wait that the tests
    // need.
    commands::side_writes::post([] { std::this_thread::sleep_for(300ms); });
    auto answer = std::make_shared<test::Answer>();
    commands::dispatch_or_refuse(
        dispatcher, commands::Call{"annotations_apply_operation", {{"operation", Json::parse(operation)}}, answer});
    return answer->json();
  }
  // Only the presence of the key counts, so a null payload is a success, as with the outline of a
  // box. On an error answer the check fails without stopping the test, and null comes back.
  Json ok(Json answer) {
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer.contains("ok") ? answer["ok"] : Json();
  }
  // An error is an object with a code when the command itself refuses, but a plain string when its
  // arguments cannot be decoded. Such a string fails the check here.
  std::string code(const Json& answer) {
    EXPECT_TRUE(answer.contains("error") && answer["error"].is_object()) << answer.dump();
    return answer.contains("error") && answer["error"].is_object() ? answer["error"]["code"].get<std::string>() : "";
  }

  std::filesystem::path log() const { return project_store::events::device_events_path(root.path(), me.device_id); }
  std::vector<Json> events() const {
    std::vector<Json> out;
    std::istringstream in(testing::read_text(log()));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // Writes a lease file by hand, for a user id made up on the spot. Both of its times lie age
  // before now, so 0s gives a fresh lease and a large age an expired one.
  void lease(const domain::ImageId& image, const domain::DeviceId& device, std::chrono::nanoseconds age,
             std::string name = "Grace") {
    const auto renewed = platform::time::now() - age;
    leases::Lease l{domain::UserId::generate(), device, std::move(name), renewed, renewed};
    testing::write_text(*leases::lease_path(root.path(), image.to_string()), platform::json::to_pretty(l));
  }
  std::string update_class(const domain::AnnotationId& id, int cls) {
    return R"({"type":"updateClass","annotationId":)" + quoted(id) + R"(,"classId":)" + std::to_string(cls) + "}";
  }
  std::string create_box(const domain::ImageId& image) {
    return R"({"type":"create","imageId":)" + quoted(image) +
           R"(,"classId":0,"geometry":{"type":"box","x":1,"y":1,"width":4,"height":4}})";
  }
};

TEST_F(EditingCommands, WithoutAProjectEachCommandAnswersItsArea) {
  EXPECT_EQ(code(edit(create_box(a.id))), "annotations.no_project_open");
  EXPECT_EQ(code(call("annotations_list", {{"imageId", a.id.to_string()}})), "annotations.no_project_open");
  EXPECT_EQ(code(call("masks_get_outline", {{"annotationId", box.id.to_string()}})), "masks.no_project_open");
  EXPECT_EQ(code(call("workspace_undo")), "workspace.no_project_open");
  EXPECT_EQ(code(call("workspace_redo")), "workspace.no_project_open");
  // The id is read first.
  for (const std::string& bad : std::vector<std::string>{"img_NOTAULID", box.id.to_string(), ""}) {
    // No project is open yet, so getting invalid_image_id and not no_project_open shows which
    // check runs first. The id of box is well formed but of the wrong kind, and is refused all the
    // same.
    const auto answer = call("annotations_list", {{"imageId", bad}});
    EXPECT_EQ(code(answer), "annotations.invalid_image_id");
    EXPECT_EQ(answer["error"]["message"], "invalid image id");
  }
  // The lock was let go: a project opens and edits.
  open();
  EXPECT_TRUE(ok(edit(create_box(a.id))).contains("annotation"));
}

TEST_F(EditingCommands, AnEditLeasesTheImageAndWritesOneEventAfterwards) {
  open();
  const Json made = ok(edit(create_box(b.id)));
  EXPECT_EQ(made["imageId"], b.id.to_string());
  EXPECT_FALSE(made["canRedo"].get<bool>());
  const auto held = leases::current_holder(root.path(), b.id.to_string());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->device_id, me.device_id);
  EXPECT_EQ(held->display_name, me.display_name);

  auto lines = events();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "annotation.created");
  EXPECT_FALSE(lines[0].contains("before"));
  EXPECT_EQ(lines[0]["baseRevision"], 0);
  EXPECT_EQ(lines[0]["resultRevision"], 0);
  EXPECT_EQ(lines[0]["annotationId"], made["annotation"]["id"]);
  EXPECT_EQ(lines[0]["imageId"], b.id.to_string());
  EXPECT_EQ(lines[0]["userId"], me.user_id.to_string());
  // ordered_json keeps keys in the order they were read, so these lists pin the order on disk as
  // well as the names: alphabetical, at the top level and inside geometry.
  std::vector<std::string> keys;
  for (auto it = lines[0]["after"].begin(); it != lines[0]["after"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"attributes", "classId", "createdBy", "geometry", "id", "imageId",
                                            "revision", "sourceFormat", "updatedBy"}));
  keys.clear();
  for (auto it = lines[0]["after"]["geometry"].begin(); it != lines[0]["after"]["geometry"].end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"height", "type", "width", "x", "y"}));

  // A refused edit writes nothing.
  EXPECT_EQ(code(edit(update_class(domain::AnnotationId::generate(), 0))), "annotations.not_found");
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(EditingCommands, AnotherDevicesLiveLeaseRefusesTheEditUntilItExpires) {
  open();
  const auto other = domain::DeviceId::generate();
  lease(a.id, other, 0s, "Grace Hopper");
  const Json refused = edit(update_class(box.id, 2));
  EXPECT_EQ(code(refused), "leases.image_locked");
  EXPECT_EQ(refused["error"]["message"], "Grace Hopper is currently editing this image");
  // Nothing was logged before this, so a refused edit must not even create the file. The box in
  // memory must also equal the one the project was opened with.
  EXPECT_FALSE(std::filesystem::exists(log()));
  EXPECT_EQ(state->open_project.lock_recover()->value().annotations_of(a.id)[0], box);

  // A lease 301 seconds old no longer blocks. The edit goes through and takes the lease over, so
  // current_holder() then names this device.
  lease(a.id, other, 301s, "Grace Hopper");
  ok(edit(update_class(box.id, 2)));
  EXPECT_EQ(leases::current_holder(root.path(), a.id.to_string())->device_id, me.device_id);

  // This device under another user's name does not block.
  lease(a.id, me.device_id, 1s, "Someone Else");
  // The lease is one second old and so still live; it is the matching device id that lets the edit
  // through, whatever the user id and name.
  ok(edit(update_class(box.id, 0)));

  // Undo and redo look at no lease.
  lease(a.id, other, 0s);
  ok(call("workspace_undo"));
  ok(call("workspace_redo"));
  // Two class changes, one undo and one redo make four lines; the refused edit added none.
  EXPECT_EQ(events().size(), 4u);
}

TEST_F(EditingCommands, AnUnknownAnnotationSkipsTheLease) {
  open();
  EXPECT_EQ(code(edit(R"({"type":"delete","annotationId":)" + quoted(domain::AnnotationId::generate()) + "}")),
            "annotations.not_found");
  // A delete names only the annotation, and its image is found through that. With no such
  // annotation there is no image to lease, so the leases folder is not even created.
  EXPECT_FALSE(std::filesystem::exists(root.path() / ".kestrova" / "leases"));
}

TEST_F(EditingCommands, TheChangeLogOfAScriptedSession) {
  open();
  const std::string made_id = ok(edit(create_box(a.id)))["annotation"]["id"];
  const auto made = *domain::AnnotationId::parse(made_id);
  ok(edit(update_class(made, 2)));
  ok(call("workspace_undo"));
  ok(call("workspace_redo"));
  ok(edit(R"({"type":"delete","annotationId":)" + quoted(made) + "}"));
  ok(call("workspace_undo"));
  ok(call("workspace_undo"));  // the class change
  ok(call("workspace_undo"));  // the creation
  const std::string mask_id =
      ok(edit(R"({"type":"createMaskWithStroke","imageId":)" + quoted(a.id) +
              R"(,"classId":0,"points":[[20,20]],"radius":4})"))["annotation"]["id"];
  ok(edit(R"({"type":"paintMask","annotationId":")" + mask_id + R"(","points":[[30,20]],"radius":4,"erase":false})"));
  ok(call("workspace_undo"));
  ok(edit(R"({"type":"translateMask","annotationId":")" + mask_id + R"(","dx":3,"dy":0})"));

  const auto lines = events();
  std::vector<std::string> kinds;
  for (const auto& l : lines) kinds.push_back(l["kind"]);
  // Each command adds one line, undo and redo included, which makes twelve. Undoing a change logs
  // the same kind again, as in lines[2] and lines[10], while undoing a creation logs a deletion
  // and the reverse.
  EXPECT_EQ(kinds, (std::vector<std::string>{"annotation.created", "annotation.updated", "annotation.updated",
                                             "annotation.updated", "annotation.deleted", "annotation.created",
                                             "annotation.updated", "annotation.deleted", "annotation.created",
                                             "annotation.mask_painted", "annotation.mask_painted",
                                             "annotation.mask_moved"}));
  // An undo swaps the sides and the revisions.
  EXPECT_EQ(lines[1]["before"]["classId"], 0);
  EXPECT_EQ(lines[1]["after"]["classId"], 2);
  EXPECT_EQ(lines[2]["before"], lines[1]["after"]);
  EXPECT_EQ(lines[2]["after"], lines[1]["before"]);
  // The class change raised the revision from 0 to 1. Its undo goes back to 0 and does not count
  // on to 2.
  EXPECT_EQ(lines[2]["baseRevision"], 1);
  EXPECT_EQ(lines[2]["resultRevision"], 0);
  EXPECT_EQ(lines[3]["before"], lines[1]["before"]);
  // Deleting: equal revisions, no after; its undo is a creation with the annotation as after.
  EXPECT_FALSE(lines[4].contains("after"));
  EXPECT_EQ(lines[4]["baseRevision"], lines[4]["resultRevision"]);
  EXPECT_EQ(lines[5]["after"], lines[4]["before"]);
  EXPECT_FALSE(lines[5].contains("before"));
  // Undoing the creation: a deletion, revision 0 as its result.
  EXPECT_FALSE(lines[7].contains("after"));
  EXPECT_EQ(lines[7]["resultRevision"], 0);
  EXPECT_EQ(lines[10]["before"], lines[9]["after"]);
  EXPECT_EQ(lines[10]["before"]["geometry"]["maskRef"]["revision"], 1);
  for (const auto& l : lines) {
    EXPECT_EQ(l["deviceId"], me.device_id.to_string());
    EXPECT_EQ(l["actorDisplayName"], me.display_name);
  }
}

TEST_F(EditingCommands, AnUnwritableChangeLogLeavesTheEditInPlaceWithOneWarning) {
  open();
  std::filesystem::create_directories(log());
  // The capture has to be in place before the edit: the warning comes from the side writes, which
  // call() drains before it returns.
  platform::log::ScopedCapture capture(platform::log::Level::Warn);
  ok(edit(update_class(box.id, 2)));
  std::vector<platform::log::Event> warnings;
  for (auto& e : capture.events())
    if (e.target == editing::audit::kTarget) warnings.push_back(e);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "failed to append audit event");
  EXPECT_EQ(warnings[0].fields.at(0).first, "err");
  EXPECT_EQ(state->open_project.lock_recover()->value().annotations_of(a.id)[0].class_id, 2u);
}

TEST_F(EditingCommands, OutlinesOfMasksOnly) {
  open();
  EXPECT_TRUE(ok(call("masks_get_outline", {{"annotationId", box.id.to_string()}})).is_null());
  const std::string mask_id = ok(edit(R"({"type":"createMaskWithStroke","imageId":)" + quoted(a.id) +
                                      R"(,"classId":0,"points":[[100,100]],"radius":10})"))["annotation"]["id"];
  // Painted, not committed: the outline of what memory holds.
  const Json ring = ok(call("masks_get_outline", {{"annotationId", mask_id}}));
  ASSERT_TRUE(ring.is_array());
  ASSERT_GE(ring.size(), 4u);
  for (const auto& point : ring) {
    // The stroke is a single point at 100,100 with radius 10, so the ring may reach from 90 to
    // 110; one more pixel is allowed, giving 89 to 111.
    EXPECT_NEAR(point["x"].get<double>(), 100, 11);
    EXPECT_NEAR(point["y"].get<double>(), 100, 11);
  }
  // Erasing with radius 30 around the same point clears the whole disc of radius 10. The mask
  // annotation still exists but has nothing to outline.
  ok(edit(R"({"type":"paintMask","annotationId":")" + mask_id + R"(","points":[[100,100]],"radius":30,"erase":true})"));
  EXPECT_TRUE(ok(call("masks_get_outline", {{"annotationId", mask_id}})).is_null());

  // A damaged tile: null and one warning.
  const std::string damaged = ok(edit(
      R"({"type":"create","imageId":)" + quoted(b.id) +
      R"(,"classId":0,"geometry":{"type":"mask","maskRef":{"maskId":"damaged","revision":2},"width":640,"height":480}})"))
      ["annotation"]["id"];
  // The create operation took the mask reference before this tile was on disk. The file goes
  // straight into the folder of that mask, where the outline command reads it.
  testing::write_text(editing::OpenProject::mask_dir(root.path(), "damaged") / "0_0.bin", std::string(4095, '\0'));
  {
    platform::log::ScopedCapture capture(platform::log::Level::Warn);
    EXPECT_TRUE(ok(call("masks_get_outline", {{"annotationId", damaged}})).is_null());
    auto warnings = capture.events();
    // The warnings are not filtered by target here, so nothing else may log one during the call.
    // The caller sees just null; the reason, masks.unreadable, goes to the log.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "no outline for a mask");
    EXPECT_EQ(warnings[0].fields.at(0).second, "masks.unreadable");
  }
  const auto before = events().size();
  ok(edit(R"({"type":"delete","annotationId":")" + mask_id + "\"}"));
  EXPECT_EQ(code(call("masks_get_outline", {{"annotationId", mask_id}})), "annotations.not_found");
  EXPECT_EQ(events().size(), before + 1);  // outlines write nothing
  // An image id in place of an annotation id fails while the arguments are decoded, so the error
  // is a plain string and code() cannot read it.
  EXPECT_THAT(call("masks_get_outline", {{"annotationId", a.id.to_string()}})["error"].get<std::string>(),
              ::testing::StartsWith("invalid args `annotationId` for command `masks_get_outline`: invalid id"));
}

TEST_F(EditingCommands, ListingFromMemoryKeepsTheProjectsOrder) {
  open();
  // box was there when the project opened, and the new annotation goes after it. Without an index
  // the listing keeps that order and does not sort by id.
  const std::string second = ok(edit(create_box(a.id)))["annotation"]["id"];
  const Json list = ok(call("annotations_list", {{"imageId", a.id.to_string()}}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], box.id.to_string());
  EXPECT_EQ(list[1]["id"], second);
  EXPECT_EQ(ok(call("annotations_list", {{"imageId", b.id.to_string()}})), Json::array());
  EXPECT_EQ(ok(call("annotations_list", {{"imageId", domain::ImageId::generate().to_string()}})), Json::array());
}

TEST_F(EditingCommands, ListingFromTheIndexSeesEditsInIdOrderAndFailsWithoutFallingBack) {
  open(true);
  std::vector<std::string> ids{box.id.to_string()};
  // ids holds box and then three new boxes. Deleting ids[2], the second of the new ones, leaves
  // three, which are sorted because the index lists by id and not by time of creation.
  for (int i = 0; i < 3; ++i) ids.push_back(ok(edit(create_box(a.id)))["annotation"]["id"]);
  ok(edit(R"({"type":"delete","annotationId":")" + ids[2] + "\"}"));
  ids.erase(ids.begin() + 2);
  std::sort(ids.begin(), ids.end());
  const Json list = ok(call("annotations_list", {{"imageId", a.id.to_string()}}));
  std::vector<std::string> listed;
  for (const auto& x : list) listed.push_back(x["id"]);
  EXPECT_EQ(listed, ids);

  // The project in memory still holds all three annotations, so a fallback to it would answer ok.
  // The command must report the failed query instead.
  std::filesystem::remove(root.path() / "index.sqlite");
  const Json failed = call("annotations_list", {{"imageId", a.id.to_string()}});
  EXPECT_EQ(code(failed), "annotations.index_query_failed");
  EXPECT_THAT(failed["error"]["message"].get<std::string>(), ::testing::StartsWith("local project index failed: "));
}

TEST_F(EditingCommands, ListingFromTheIndexWaitsForTheRowsOfEarlierEdits) {
  open(true);
  const std::string made = ok(edit_while_side_writes_wait(create_box(a.id)))["annotation"]["id"];
  const Json list = ok(call("annotations_list", {{"imageId", a.id.to_string()}}));
  // box and the new annotation make two. A listing that ran ahead of the queued row would find
  // only box.
  ASSERT_EQ(list.size(), 2u) << list.dump();
  // The index lists by id, and which of the two ids sorts first is not fixed, so both places are
  // allowed.
  EXPECT_TRUE(list[0]["id"] == made || list[1]["id"] == made) << list.dump();
}

TEST_F(EditingCommands, IndexRowsFollowTheOrderOfChangesAcrossEditsAndReviews) {
  open(true);
  // The review change is answered on another thread while the edit's index row still waits.
  ok(edit_while_side_writes_wait(create_box(a.id)));
  // The edit and the review both change what the index says about this image. If the edit's
  // waiting write landed last with the status it saw, the old status would come back. Approved
  // with a count of 2, box and the new one, shows that both changes survived.
  ok(call("images_set_workflow_status", {{"imageId", a.id.to_string()}, {"status", "approved"}}));
  const Json page = ok(call("images_list"));
  const Json* row = nullptr;
  for (const auto& item : page["items"])
    if (item["id"] == a.id.to_string()) row = &item;
  ASSERT_NE(row, nullptr) << page.dump();
  EXPECT_EQ((*row)["workflowStatus"], "approved") << page.dump();
  EXPECT_EQ((*row)["annotationCount"], 2) << page.dump();
}

// ---- the image half of the audit -----------------------------------------------------------------

TEST_F(EditingCommands, ABulkReviewBatchIsOneRunOfLinesAndAnEmptyOneTouchesNothing) {
  // An empty batch has to return before it creates a folder or file.
  editing::audit::record_image_changes(root.path(), app_data.path(), me, {});
  EXPECT_FALSE(std::filesystem::exists(root.path() / ".kestrova"));

  std::vector<editing::audit::ImageReviewChange> batch;
  // Two changes for each of three images make six lines. The third id belongs to no image of the
  // fixture, which does not matter, because the audit logs the ids as given.
  std::vector<domain::ImageId> images{a.id, b.id, domain::ImageId::generate()};
  for (const auto& id : images) {
    batch.push_back({id, std::string(project_store::events::kinds::kWorkflowStatusUpdated), "unreviewed", "approved", 4, 5});
    batch.push_back({id, std::string(project_store::events::kinds::kQcTagsUpdated), Json::array(),
                     Json::parse(R"([{"kind":"blurry"}])"), 4, 5});
  }
  // The text has no newline at its end, so the append has to put one in first; otherwise the first
  // event would run on from the cut line and could not be parsed.
  testing::write_text(log(), "{\"partial\":");  // a line an earlier crash cut short
  editing::audit::record_image_changes(root.path(), app_data.path(), me, batch);
  const std::string text = testing::read_text(log());
  std::istringstream in(text);
  std::vector<Json> lines;
  std::string line;
  std::getline(in, line);  // the cut line stays alone on its own line
  for (; std::getline(in, line);) lines.push_back(Json::parse(line));
  ASSERT_EQ(lines.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(lines[i]["imageId"], images[i / 2].to_string());
    EXPECT_EQ(lines[i]["kind"], i % 2 == 0 ? "image.workflow_status_updated" : "image.qc_tags_updated");
    EXPECT_FALSE(lines[i].contains("annotationId"));
    EXPECT_EQ(lines[i]["baseRevision"], 4);
  }
  EXPECT_NE(lines[0]["eventId"], lines[1]["eventId"]);
  EXPECT_EQ(text.back(), '\n');

  editing::audit::record_image_change(root.path(), app_data.path(), me, project_store::events::kinds::kWorkflowStatusUpdated,
                             a.id, "approved", "needsChanges", 5, 6);
  const std::string after = testing::read_text(log());
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 8);  // the cut line, six, then one more
}

TEST_F(EditingCommands, AFailedBatchAppendIsOneWarning) {
  std::filesystem::create_directories(log());
  platform::log::ScopedCapture capture(platform::log::Level::Warn);
  editing::audit::record_image_changes(root.path(), app_data.path(), me,
                              {{a.id, "image.workflow_status_updated", "unreviewed", "approved", 0, 1}});
  editing::audit::record_image_change(root.path(), app_data.path(), me, "image.qc_tags_updated", a.id, Json::array(),
                             Json::array(), 1, 2);
  std::vector<std::string> messages;
  for (auto& e : capture.events())
    if (e.target == editing::audit::kTarget) messages.push_back(e.message);
  // The calls go straight to the audit, so both warnings are captured once they return, with no
  // drain. The batch form has its own message, in the plural even for one change.
  EXPECT_EQ(messages, (std::vector<std::string>{"failed to append audit events", "failed to append image audit event"}));
}

}  // namespace
}  // namespace kestrova::desktop
