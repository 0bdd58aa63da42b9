/*
 * Reads and writes .kestrova/project.json in temporary folders and pins the outcomes a caller has
 * to tell apart. open_project() gives an empty optional when there is no file, and separate errors
 * for a file that cannot be read, has an unsupported schema version or does not parse. Most inputs
 * are put together from one shared body, and a test changes a member by repeating its key after
 * that body, which works because the last value of a repeated key stands. The write tests then
 * check the exact layout, the round trip and the size limit that reader and writer share.
 */
#include "kestrova/project_store/project.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kestrova/platform/json.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::project {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The members of a project object without the braces and without schemaVersion, so that a test can
// put text before and after them. Text added after it must begin with a comma.
constexpr const char* kBody =
    R"("projectId": "prj_01HZY0000000000000000000PA", "createdAt": "2024-05-01T12:00:00.250+02:00",
       "source": {"root": "/data/ds", "format": "yolo_detection", "imagesPath": "images", "labelsPath": null},
       "classes": [{"id": 0, "name": "cat", "color": "red"}, {"id": 7, "name": "dog", "color": "#00FF00"}],
       "capabilities": ["box", "obb"], "createdBy": "usr_01HZY0000000000000000000XA")";

// `version_member` must be empty or end with its own comma, because the body follows it directly.
std::string project_text(std::string_view version_member) {
  return "{" + std::string(version_member) + kBody + "}";
}

// Returns the project root, not the file, so the call can stand as the argument of open_project().
fs::path write_project(const TempDir& dir, std::string_view text) {
  write_bytes(dir / ".kestrova/project.json", text);
  return dir.path();
}

TEST(OpenProject, NoProjectFileIsNoProject) {
  TempDir dir;
  auto none = open_project(dir.path());
  ASSERT_TRUE(none);
  // Two levels: the result itself succeeded, and the optional inside it is empty.
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(is_initialized(dir.path()));
}

// A folder or a pipe where the project file belongs is not a dataset to set up again: the read
// names the file and says what stands there, and the pipe is never waited on.
TEST(OpenProject, SomethingElseWhereTheProjectFileBelongsIsNamed) {
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
      {"a folder", [](const fs::path& at) { fs::create_directories(at); }},
      {"a pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    TempDir dir;
    // mkfifo() does not create parent folders, so .kestrova has to exist before `make` runs.
    fs::create_directories(dir / ".kestrova");
    make(dir / ".kestrova/project.json");
    auto result = open_project(dir.path());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "failed to read " + (dir / ".kestrova/project.json").string() + ": it is not a regular file");
    // Something does stand at the path, yet only a regular file makes the folder initialized.
    EXPECT_FALSE(is_initialized(dir.path()));
  }
}

TEST(OpenProject, FailureToLookIsAnErrorNotNoProject) {
  // A link that points at itself cannot be looked at (ELOOP), as an unreachable share cannot:
  // reporting "no project" here would let an initialise replace a real project.
  TempDir dir;
  fs::create_directories(dir / ".kestrova");
  // The relative target is resolved inside .kestrova, so the link leads back to itself.
  fs::create_symlink("project.json", dir / ".kestrova/project.json");
  auto result = open_project(dir.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "failed to read " + (dir / ".kestrova/project.json").string() +
                                            ": Too many levels of symbolic links (os error 40)");

  // A single name of 300 characters is over the 255-byte limit of the usual Linux file systems.
  // The lookup then fails with an error other than "not found", and that must not pass for a
  // missing project either.
  const fs::path unreachable = dir / std::string(300, 'x');
  auto too_long = open_project(unreachable);
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().is<ProjectStoreError::Read>());
}

TEST(OpenProject, ReadsTheProjectAndConvertsTheTimeToUtc) {
  TempDir dir;
  auto opened = open_project(write_project(dir, project_text(R"("schemaVersion": 1, "extra": {"a": 1},)")));
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE(opened->has_value());
  const ProjectFile& p = **opened;
  EXPECT_EQ(p.project_id.to_string(), "prj_01HZY0000000000000000000PA");
  // 12:00 at +02:00 is 10:00 UTC; the milliseconds are kept.
  EXPECT_EQ(platform::time::format_rfc3339(p.created_at), "2024-05-01T10:00:00.250Z");
  // A null labelsPath reads the same as an absent one.
  EXPECT_EQ(p.source.labels_path, std::nullopt);
  ASSERT_EQ(p.classes.size(), 2U);
  // The colour is kept as the text in the file; a name such as "red" is not turned into a hex
  // value.
  EXPECT_EQ(p.classes[0].color, "red");
  EXPECT_EQ(p.capabilities, (std::vector{domain::Capability::Box, domain::Capability::OrientedBox}));
  EXPECT_FALSE(p.pose_schema);
  EXPECT_TRUE(is_initialized(dir.path()));
}

// Only version 1 opens. A version that is missing, or is anything but a non-negative integer, is
// reported as 0, which covers 1.0, "1", -1 and null. A number too large for 32 bits is reported as
// the largest that fits: 4294967296 becomes 4294967295. The case with "projectId": 5 shows that
// the version is judged before the other members, because otherwise it would be a parse error.
TEST(OpenProject, VersionRule) {
  const struct {
    const char* member;  // inserted before the body
    std::uint32_t found;
  } cases[] = {
      {"", 0},
      {R"("schemaVersion": 1.0,)", 0},
      {R"("schemaVersion": "1",)", 0},
      {R"("schemaVersion": -1,)", 0},
      {R"("schemaVersion": null,)", 0},
      {R"("schemaVersion": 2,)", 2},
      {R"("schemaVersion": 2, "projectId": 5,)", 2},
      {R"("schemaVersion": 4294967296,)", 4294967295U},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string text = project_text(c.member);
    auto opened = open_project(write_project(dir, text));
    ASSERT_FALSE(opened) << c.member;
    // The kind of error matters here, as a caller must be able to tell an unsupported file from a
    // damaged one.
    const auto* unsupported = opened.error().get_if<ProjectStoreError::UnsupportedProjectSchema>();
    ASSERT_NE(unsupported, nullptr) << opened.error().to_string();
    EXPECT_EQ(unsupported->found, c.found);
    EXPECT_EQ(unsupported->supported, 1U);
    EXPECT_EQ(read_bytes(dir / ".kestrova/project.json"), text);  // never migrated or rewritten
  }
  TempDir dir;
  // Every other member is missing too, but the version is what gets reported.
  auto empty_object = open_project(write_project(dir, "{}"));
  ASSERT_FALSE(empty_object);
  EXPECT_EQ(empty_object.error().to_string(), "unsupported project schema version 0 (this build supports up to 1)");
}

TEST(OpenProject, ParseFailuresNameTheFile) {
  // Text that is not JSON is reported with its line and column; JSON whose members do not fit is
  // reported without them. The last two cases repeat a key after the shared body, so the bad value
  // replaces a good one: an id with the wrong prefix, and a capability whose capital letter makes
  // it unknown.
  const struct {
    std::string text;
    std::string tail;  // the end of the message
    bool position;
  } cases[] = {
      {"not json", "", true},
      {R"({"schemaVersion": 1, "projectId": "prj_01HZY0000000000000000000PA", "createdAt": "2024-05-01T10:00:00Z",
          "source": {"root": "/", "format": "f", "imagesPath": "i"}, "classes": [], "capabilities": []})",
       "missing field `createdBy`", false},
      {std::string(R"({"schemaVersion": 1,)") + kBody + R"(, "projectId": "img_01HZY0000000000000000000PA"})",
       "", false},
      {std::string(R"({"schemaVersion": 1,)") + kBody + R"(, "capabilities": ["Box"]})",
       "unknown variant `Box`, expected one of `box`, `polygon`, `mask`, `keypoints`, `obb`", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto opened = open_project(write_project(dir, c.text));
    ASSERT_FALSE(opened) << c.text;
    ASSERT_TRUE(opened.error().is<ProjectStoreError::ParseJson>()) << opened.error().to_string();
    const std::string message = opened.error().to_string();
    EXPECT_THAT(message, StartsWith("failed to parse JSON in " + (dir / ".kestrova/project.json").string() + ": "));
    EXPECT_EQ(message.find(" at line 1 column ") != std::string::npos, c.position) << message;
    // An empty tail leaves the end of the message unchecked, for cases where only the kind, the
    // file and the position count.
    if (!c.tail.empty()) {
      EXPECT_THAT(message, EndsWith(c.tail));
    }
  }
}

TEST(OpenProject, AClassNameOverTheLimitIsRefusedAndBadTextIsQuotedShort) {
  // The second "classes" replaces the list in the shared body, so the project has just this one
  // class.
  const auto with_name = [](std::size_t length) {
    return std::string(R"({"schemaVersion": 1,)") + kBody + R"(, "classes": [{"id": 0, "name": ")" +
           std::string(length, 'n') + R"(", "color": "red"}]})";
  };
  TempDir dir;
  // 1024 bytes is the last length accepted; the 1025 below is the first one refused.
  auto longest = open_project(write_project(dir, with_name(1024)));
  ASSERT_TRUE(longest && *longest) << longest.error().to_string();
  EXPECT_EQ((*longest)->classes.at(0).name.size(), 1024u);
  auto over = open_project(write_project(dir, with_name(1025)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "failed to parse JSON in " + (dir / ".kestrova/project.json").string() +
                                          ": class name is longer than 1024 bytes");
  // A megabyte of id or variant: the message quotes 200 characters of each.
  for (const std::string& bad : {std::string(R"(, "projectId": "prj_)") + std::string(1 << 20, 'P') + "\"",
                                 std::string(R"(, "capabilities": [")") + std::string(1 << 20, 'c') + "\"]"}) {
    // Each `bad` starts with a comma and repeats a key of the body, so its huge value is the one
    // that gets parsed.
    auto opened = open_project(write_project(dir, std::string(R"({"schemaVersion": 1,)") + kBody + bad + "}"));
    ASSERT_FALSE(opened);
    // Room for the path, the fixed words and the shortened quote, but far too little for the
    // megabyte itself.
    EXPECT_LT(opened.error().to_string().size(), 1024u);
    // The ellipsis marks the place where the quoted text was cut.
    EXPECT_THAT(opened.error().to_string(), HasSubstr("\u2026"));
  }
}

// The rule holds for the version as well: 3 comes first and 1 last, and the file opens. Had the
// first value counted, it would be an unsupported schema.
TEST(OpenProject, RepeatedKeyKeepsItsLastValue) {
  TempDir dir;
  auto opened = open_project(
      write_project(dir, std::string(R"({"schemaVersion": 3, "schemaVersion": 1,)") + kBody + R"(, "createdBy": "usr_01HZY0000000000000000000XB"})"));
  ASSERT_TRUE(opened && opened->has_value()) << opened.error().to_string();
  EXPECT_EQ((*opened)->created_by.to_string(), "usr_01HZY0000000000000000000XB");
}

TEST(OpenProject, NotUtf8IsARead) {
  TempDir dir;
  // The byte 0xff never occurs in UTF-8. The text is refused while it is being read, so the error
  // is a read failure and not a parse failure.
  auto opened = open_project(write_project(dir, "{\"a\": \"\xff\"}"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(),
            "failed to read " + (dir / ".kestrova/project.json").string() + ": stream did not contain valid UTF-8");
}

TEST(WriteProjectFile, RoundTripDropsExtrasAndNullsAndEndsWithCreatedBy) {
  TempDir dir;
  write_project(dir, project_text(R"("schemaVersion": 1, "extra": true,)"));
  auto opened = open_project(dir.path());
  ASSERT_TRUE(opened && opened->has_value());
  ProjectFile p = **opened;
  // The count of 17 does not match the two names, and the file must carry it through all the same.
  p.pose_schema = domain::PoseSchema{17, {"nose", "eye"}, {{0, 1}}};  // stored unchecked
  p.source.yaml_path = "data.yaml";

  // A second folder, so that what is read back can only come from this write.
  TempDir out;
  ASSERT_TRUE(write_project_file(out.path(), p));
  const std::string text = read_bytes(out / ".kestrova/project.json");
  // The layout is pinned to the byte: two-space indent, the version first, and the time already in
  // UTC.
  EXPECT_THAT(text, StartsWith("{\n  \"schemaVersion\": 1,\n  \"projectId\": \"prj_01HZY0000000000000000000PA\",\n"
                               "  \"createdAt\": \"2024-05-01T10:00:00.250Z\",\n"));
  // The closing brace is the last byte; no newline follows it.
  EXPECT_THAT(text, EndsWith("\"createdBy\": \"usr_01HZY0000000000000000000XA\"\n}"));
  // yamlPath closes the source object, and the labelsPath that was read as null leaves no key
  // behind.
  EXPECT_THAT(text, HasSubstr("\"imagesPath\": \"images\",\n    \"yamlPath\": \"data.yaml\"\n  },"));
  EXPECT_THAT(text, HasSubstr("\"edges\": [\n      [\n        0,\n        1\n      ]\n    ]"));
  EXPECT_THAT(text, Not(HasSubstr("extra")));
  EXPECT_THAT(text, Not(HasSubstr("null")));
  auto again = open_project(out.path());
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ(**again, p);
}

TEST(WriteProjectFile, FailureIsTheAtomicError) {
  TempDir dir;
  // A plain file where the .kestrova folder belongs makes it impossible to create the parent of
  // project.json, so the write fails at its first step.
  write_bytes(dir / ".kestrova", "a file");
  ProjectFile p;
  auto written = write_project_file(dir.path(), p);
  ASSERT_FALSE(written);
  ASSERT_TRUE(written.error().is<ProjectStoreError::Atomic>());
  EXPECT_THAT(written.error().to_string(), StartsWith("failed to create parent directory "));
}

// What is written can be read back: a project file as large as open_project takes is written,
// one a byte larger is refused with that limit and leaves the file as it was.
TEST(WriteProjectFile, AFileLargerThanTheReaderTakesIsNeverWritten) {
  TempDir dir;
  ProjectFile p;
  p.source.root = "";
  // Measured with an empty root so the padding can be worked out. Each 'r' takes one byte in JSON,
  // with no escape: were the bare text 400 bytes, a root of the limit minus 400 would bring the
  // file to the limit exactly.
  const std::size_t bare = platform::json::to_pretty(p).size();
  p.source.root = std::string(kMaxProjectFileBytes - bare, 'r');
  ASSERT_TRUE(write_project_file(dir.path(), p));
  auto back = open_project(dir.path());
  ASSERT_TRUE(back && *back) << (back ? "none" : back.error().to_string());
  EXPECT_EQ((*back)->source.root.size(), p.source.root.size());

  // One more byte is enough to be refused.
  p.source.root += 'r';
  auto refused = write_project_file(dir.path(), p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "failed to write " + project_file_path(dir.path()).string() +
                                             ": it would be larger than 16 MiB, more than is ever read back");
  // Still the length of the first write, so the refused one neither replaced nor cut the file.
  EXPECT_EQ(read_bytes(project_file_path(dir.path())).size(), kMaxProjectFileBytes);
}

}  // namespace
}  // namespace kestrova::project_store::project
