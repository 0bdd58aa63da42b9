/*
 * Checks the command that sets the colour of a class: the text is normalised, the project is read
 * again from disk, the class is changed, and the result goes to the file, to the open project in
 * memory and, if there is one, to the index. The fixture uses a real project folder and app state,
 * so a test can change the file or the index behind the command's back. A refusal carries a code
 * and leaves the open project as it was, whereas a failing index costs only the index. The last
 * test goes through the dispatcher to see arguments refused earlier still.
 */
#include "commands/classes/classes.hpp"

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/index.hpp"
#include "kestrova/project_store/project.hpp"
#include "project/app_state.hpp"
#include "project/fixture.hpp"
#include "project/temp_dir.hpp"
#include "support/fake_app.hpp"

namespace kestrova::desktop::commands::classes {
namespace {
namespace fs = std::filesystem;
using project_store::index::ProjectIndex;
using project_store::project::ProjectFile;
using testing::ScratchDir;

// Accepted text comes back trimmed and in upper case, and anything else gives no value. Only the
// ends are trimmed: "# ff00a" has seven characters, but the inner space makes it fail.
TEST(ClassColorRule, AcceptsOnlyHashAndSixHexDigits) {
  struct Case {
    const char* text;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"#a1B2c3", "#A1B2C3"},
      {" \t#ff00aa\n", "#FF00AA"},
      {"\u3000#00ff00\u00a0", "#00FF00"},  // Unicode white space is trimmed too
      {"#000000", "#000000"},
      {"#abc", std::nullopt},
      {"ff00aa", std::nullopt},
      {"#ff00aa0", std::nullopt},
      {"#ff00ag", std::nullopt},
      {"  ", std::nullopt},
      {"", std::nullopt},
      {"# ff00a", std::nullopt},
      {"#\u00e9\u00e9\u00e9", std::nullopt},  // seven bytes, not hex
  };
  for (const Case& c : cases) EXPECT_EQ(normalized_color(c.text), c.stored) << c.text;
}

class ClassColorCommand : public ::testing::Test {
 protected:
  // The fixture project already has two classes, so the one added here lands at index 2 and
  // repeats the id of index 0. The file is written at once because the command reads it from disk.
  // EXPECT is used since ASSERT cannot return from a constructor.
  ClassColorCommand() {
    file = testing::project_file();
    file.classes.push_back(domain::ClassDef{0, "duplicate id", "#111111"});
    EXPECT_TRUE(project_store::project::write_project_file(root.path(), file));
  }
  // Places the project in the state directly. The lock is held until the function returns, so a
  // caller must not hold it already.
  void open(bool with_index = false) {
    auto slot = state->open_project.lock_recover();
    auto project = editing::OpenProject::with_review_sets(root.path(), file, {}, {},
                                                        project_store::review_sets::ReviewSets::empty());
    if (with_index) {
      // Leaves out the third class, so each id is indexed once.
      const std::vector<domain::ClassDef> indexed(file.classes.begin(), file.classes.begin() + 2);
      EXPECT_TRUE(ProjectIndex::rebuild(index_path(), file.project_id, "gen", indexed, {}, {}));
      // The project id and generation are the ones given to rebuild above.
      project = std::move(project).with_index(ProjectIndex{file.project_id, index_path(), "gen"});
    }
    *slot = std::move(project);
  }
  fs::path index_path() const { return app_data.path() / "index.sqlite"; }
  // The result is dereferenced without a check, so call this only while a readable project file is
  // in place.
  ProjectFile on_disk() const { return **project_store::project::open_project(root.path()); }
  // An unexpected success is recorded and gives an empty code, so the caller's comparison fails
  // too instead of reading an error that is not there.
  std::string code_of(std::expected<domain::ClassDef, domain::ErrorEnvelope> r) {
    EXPECT_FALSE(r);
    return r ? "" : r.error().code;
  }

  // These come before state because its initialiser uses app_data.path(). Members are destroyed in
  // reverse order, so the fixture lets go of the state before the folders.
  ScratchDir app_data, root;
  ProjectFile file;
  std::shared_ptr<state::AppState> state = testing::make_state(app_data.path());
};

TEST_F(ClassColorCommand, SavesTheStoredFormInFileOpenProjectAndIndex) {
  open(true);
  const auto before = ProjectIndex::projection_revision(index_path());
  ASSERT_TRUE(before);
  // Id 2 sits at index 1, so a mix-up of id and position would show in the checks below.
  auto set = set_class_color(*state, file.project_id, 2, "  #0a0b0c ");
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(*set, (domain::ClassDef{2, "dog", "#0A0B0C"}));
  EXPECT_EQ(on_disk().classes[1].color, "#0A0B0C");
  EXPECT_EQ(state->open_project.lock_recover()->value().project.classes[1].color, "#0A0B0C");
  EXPECT_GT(*ProjectIndex::projection_revision(index_path()), *before);

  // The same colour again still rewrites and raises the revision.
  const auto after_first = *ProjectIndex::projection_revision(index_path());
  ASSERT_TRUE(set_class_color(*state, file.project_id, 2, "#0A0B0C"));
  EXPECT_GT(*ProjectIndex::projection_revision(index_path()), after_first);
}

// Id 0 stands at index 0 and index 2, and only index 0 may take the new colour.
TEST_F(ClassColorCommand, OnlyTheFirstClassOfARepeatedIdChangesAndDiskChangesComeIn) {
  open();
  ProjectFile elsewhere = file;
  elsewhere.classes[1].name = "hound";  // another device renamed a class meanwhile
  ASSERT_TRUE(project_store::project::write_project_file(root.path(), elsewhere));
  ASSERT_TRUE(set_class_color(*state, file.project_id, 0, "#abcdef"));
  const ProjectFile saved = on_disk();
  EXPECT_EQ(saved.classes[0].color, "#ABCDEF");
  EXPECT_EQ(saved.classes[2].color, "#111111");
  // The open project takes over what was read from disk, so the new name arrives in memory
  // although the command was about another class.
  EXPECT_EQ(state->open_project.lock_recover()->value().project.classes[1].name, "hound");
}

TEST_F(ClassColorCommand, RefusalsLeaveFileAndOpenProjectAlone) {
  EXPECT_EQ(code_of(set_class_color(*state, file.project_id, 0, "#000000")), "classes.no_project_open");
  open();
  const ProjectFile before = on_disk();
  // The project id is checked before the colour.
  EXPECT_EQ(code_of(set_class_color(*state, domain::ProjectId::generate(), 0, "bad")), "classes.project_changed");
  EXPECT_EQ(code_of(set_class_color(*state, file.project_id, 0, "#12345")), "classes.invalid_color");
  EXPECT_EQ(code_of(set_class_color(*state, file.project_id, 7, "#123456")), "classes.unknown_class");

  // The same folder now holds a project with another id. The id passed in still matches the open
  // project, so it is the comparison with the file that refuses.
  ProjectFile other = file;
  other.project_id = domain::ProjectId::generate();
  ASSERT_TRUE(project_store::project::write_project_file(root.path(), other));
  auto changed = set_class_color(*state, file.project_id, 0, "#123456");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, "classes.project_changed");
  EXPECT_EQ(changed.error().message, "the saved project has changed");
  ASSERT_TRUE(project_store::project::write_project_file(root.path(), before));

  // A file that is gone and a file that cannot be parsed have different codes.
  fs::remove(project_store::project::project_file_path(root.path()));
  EXPECT_EQ(code_of(set_class_color(*state, file.project_id, 0, "#123456")), "classes.project_missing");
  testing::write_text(project_store::project::project_file_path(root.path()), "{not json");
  EXPECT_EQ(code_of(set_class_color(*state, file.project_id, 0, "#123456")), "classes.read_failed");
  // Checked once after all refusals, including those that came only after the disk had been read.
  EXPECT_EQ(state->open_project.lock_recover()->value().project, file);
}

TEST_F(ClassColorCommand, AnIndexThatFailsIsDroppedAndTheCommandSucceeds) {
  open(true);
  fs::remove(index_path());
  fs::create_directory(index_path());  // the index can no longer be opened
  platform::log::ScopedCapture capture;
  auto set = set_class_color(*state, file.project_id, 0, "#123456");
  ASSERT_TRUE(set) << set.error().message;
  // The project stays open without its index, and the colour has still been saved.
  EXPECT_FALSE(state->open_project.lock_recover()->value().index);
  bool warned = false;
  // Other events may be logged as well, so any one match is enough.
  for (const auto& e : capture.events()) warned |= e.message == kIndexDisabledWarning;
  EXPECT_TRUE(warned);
  EXPECT_EQ(on_disk().classes[0].color, "#123456");
}

TEST(ClassColorWire, UnreadableArgumentsAreRefusedBeforeTheBody) {
  ScratchDir dir;
  auto state = testing::make_state(dir.path());
  Dispatcher dispatcher{build_command_table(), std::make_shared<test::FakeApp>()};
  // Without a state the dispatcher refuses calls with a string too, and the bad rows would then
  // pass for the wrong reason.
  dispatcher.manage(state);
  // Each row spoils one key: an id that does not parse, a negative class id, and a number where
  // text belongs.
  const nlohmann::ordered_json bad[] = {
      {{"projectId", "prj_nope"}, {"classId", 0}, {"color", "#000000"}},
      {{"projectId", domain::ProjectId::generate().to_string()}, {"classId", -1}, {"color", "#000000"}},
      {{"projectId", domain::ProjectId::generate().to_string()}, {"classId", 0}, {"color", 7}},
  };
  for (const auto& args : bad) {
    auto answer = std::make_shared<test::Answer>();
    dispatch_or_refuse(dispatcher, Call{"project_class_color_set", args, answer});
    // A refused argument gives a plain string, while an error from the command itself is an object
    // with a code. The difference tells whether the body was reached.
    EXPECT_TRUE(answer->json()["error"].is_string()) << answer->json().dump();
  }
  // With readable arguments the same call reaches the body, which refuses because no project is
  // open.
  auto answer = std::make_shared<test::Answer>();
  dispatch_or_refuse(dispatcher, Call{"project_class_color_set",
                                      {{"projectId", domain::ProjectId::generate().to_string()},
                                       {"classId", 0},
                                       {"color", "#000000"}},
                                      answer});
  ASSERT_TRUE(answer->json()["error"].is_object()) << answer->json().dump();
  EXPECT_EQ(answer->json()["error"]["code"], "classes.no_project_open");
}

}  // namespace
}  // namespace kestrova::desktop::commands::classes
