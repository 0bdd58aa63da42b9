#include "kestrova/project_store/atomic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestrova/platform/fault_injection.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::atomic {
namespace {

namespace fs = std::filesystem;
using testing::list_names;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

TEST(WriteReplacing, CreatesMissingParentsAndReplacesWholeContent) {
  TempDir dir;
  const fs::path target = dir / "one/two/file.json";
  ASSERT_TRUE(write_replacing(target, "first", Durability::durable));
  EXPECT_EQ(read_bytes(target), "first");
  ASSERT_TRUE(write_replacing(target, "second, longer", Durability::none));
  EXPECT_EQ(read_bytes(target), "second, longer");
  // Nothing but the target remains: the temporary files were renamed away.
  EXPECT_EQ(list_names(dir / "one/two"), std::vector<std::string>{"file.json"});
}

TEST(WriteReplacing, PathWithoutParentWritesInCurrentFolder) {
  TempDir dir;
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  const auto written = write_replacing("plain.txt", "x", Durability::durable);
  fs::current_path(previous);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(read_bytes(dir / "plain.txt"), "x");
}

TEST(WriteReplacing, RenameOntoFolderKeepsTemporaryFileAndNamesBothPaths) {
  TempDir dir;
  const fs::path target = dir / "target.json";
  fs::create_directory(target);
  write_bytes(target / "inside", "kept");

  std::vector<std::string> temps;
  for (int i = 0; i < 2; ++i) {
    const auto result = write_replacing(target, "new", Durability::durable);
    ASSERT_FALSE(result);
    const auto* rename = result.error().get_if<AtomicWriteError::Rename>();
    ASSERT_NE(rename, nullptr) << result.error().to_string();
    EXPECT_EQ(rename->to, target);
    EXPECT_EQ(rename->from.parent_path(), dir.path());
    EXPECT_THAT(rename->from.filename().string(), MatchesRegex("\\.target\\.json\\.[0-9A-Z]{26}\\.tmp"));
    EXPECT_EQ(read_bytes(rename->from), "new");
    EXPECT_EQ(result.error().to_string(), "failed to rename " + rename->from.string() + " to " + target.string() +
                                              ": Is a directory (os error 21)");
    temps.push_back(rename->from.filename().string());
  }
  // Each attempt had a name of its own, and the folder in the way is untouched.
  EXPECT_NE(temps[0], temps[1]);
  EXPECT_THAT(list_names(dir.path()), SizeIs(3));
  EXPECT_EQ(read_bytes(target / "inside"), "kept");
}

TEST(WriteReplacing, ParentThatIsAFileFailsAtCreateParent) {
  TempDir dir;
  write_bytes(dir / "blocker", "file");
  const auto result = write_replacing(dir / "blocker/sub/file.json", "x", Durability::durable);
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().is<AtomicWriteError::CreateParent>());
  EXPECT_EQ(result.error().to_string(),
            "failed to create parent directory " + (dir / "blocker/sub").string() + ": Not a directory (os error 20)");
}

TEST(WriteReplacing, TemporaryNameTooLongFailsAtCreateTempNamingTheFolder) {
  TempDir dir;
  // A legal target name whose dotted temporary name exceeds the file system's limit.
  const fs::path target = dir / std::string(240, 'n');
  const auto result = write_replacing(target, "x", Durability::durable);
  ASSERT_FALSE(result);
  const auto* temp = result.error().get_if<AtomicWriteError::CreateTemp>();
  ASSERT_NE(temp, nullptr) << result.error().to_string();
  EXPECT_EQ(temp->path, dir.path());
  EXPECT_EQ(result.error().to_string(),
            "failed to create temp file in " + dir.path().string() + ": File name too long (os error 36)");
  EXPECT_FALSE(fs::exists(target));
}

TEST(WriteReplacing, FailureLeavesOldTargetContent) {
  TempDir dir;
  const fs::path target = dir / std::string(240, 'k');
  // The target can exist under its own name even though no temporary file fits beside it.
  write_bytes(target, "old");
  ASSERT_FALSE(write_replacing(target, "new", Durability::durable));
  EXPECT_EQ(read_bytes(target), "old");
}

// The parts are written one after another, empty ones among them; a write failing in a later
// part leaves the old content.
TEST(WriteReplacingParts, WritesThePartsInOrderOrLeavesTheOldContent) {
  TempDir dir;
  const fs::path target = dir / "parts.jsonl";
  write_bytes(target, "old");
  const std::string big(3 << 20, 'b');
  const std::vector<std::string_view> parts{"a\n", "", big, "c\n"};
  ASSERT_TRUE(write_replacing_parts(target, parts, Durability::none));
  EXPECT_EQ(read_bytes(target), "a\n" + big + "c\n");

  write_bytes(target, "old");
  namespace fault = platform::fault::testing;
  fault::arm(fault::Action::FailWithIoError, 3);  // the temporary file, the first part, then the big one
  auto failed = write_replacing_parts(target, parts, Durability::durable);
  fault::disarm();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().to_string(), HasSubstr("failed to write contents to temp file"));
  EXPECT_EQ(read_bytes(target), "old");
}

struct Doc {
  std::vector<std::string> items;
  std::string name;
};

}  // namespace
}  // namespace kestrova::project_store::atomic

template <>
struct kestrova::platform::json::Record<kestrova::project_store::atomic::Doc> {
  using D = kestrova::project_store::atomic::Doc;
  static constexpr std::string_view name = "Doc";
  static constexpr auto fields = std::tuple{json::field("items", &D::items), json::field("name", &D::name)};
};

namespace kestrova::project_store::atomic {
namespace {

TEST(WriteAtomicJson, PrettyWithEmptyArrayAndNoFinalLineFeed) {
  TempDir dir;
  const fs::path target = dir / "doc.json";
  ASSERT_TRUE(write_atomic_json(target, Doc{{}, "é\"x"}));
  EXPECT_EQ(read_bytes(target), "{\n  \"items\": [],\n  \"name\": \"é\\\"x\"\n}");
}

struct AppendCase {
  const char* name;
  const char* before;  // nullptr: no file
  const char* after;
};

class AppendJsonlLine : public ::testing::TestWithParam<AppendCase> {};

TEST_P(AppendJsonlLine, WritesWholeLinesAndMendsCutLine) {
  TempDir dir;
  const fs::path log = dir / "logs/events.jsonl";
  if (GetParam().before != nullptr) write_bytes(log, GetParam().before);
  ASSERT_TRUE(append_jsonl_line(log, R"({"n":2})"));
  EXPECT_EQ(read_bytes(log), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppendJsonlLine,
    ::testing::Values(AppendCase{"MissingFile", nullptr, "{\"n\":2}\n"},
                      AppendCase{"EmptyFile", "", "{\"n\":2}\n"},
                      AppendCase{"WholeLine", "{\"n\":1}\n", "{\"n\":1}\n{\"n\":2}\n"},
                      AppendCase{"CutLine", "{\"n\":1", "{\"n\":1\n{\"n\":2}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppendJsonlLineTwice, GivesTwoTerminatedLines) {
  TempDir dir;
  const fs::path log = dir / "a.jsonl";
  ASSERT_TRUE(append_jsonl_line(log, "one"));
  ASSERT_TRUE(append_jsonl_line(log, "two"));
  EXPECT_EQ(read_bytes(log), "one\ntwo\n");
}

TEST(AppendJsonlLineErrors, FolderInPlaceOfLogIsAppendLog) {
  TempDir dir;
  const fs::path log = dir / "events.jsonl";
  fs::create_directory(log);
  const auto result = append_jsonl_line(log, "x");
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().is<AtomicWriteError::AppendLog>()) << result.error().to_string();
  EXPECT_EQ(result.error().to_string(), "failed to append to log " + log.string() + ": Is a directory (os error 21)");
}

TEST(AppendJsonlLineErrors, ParentThatIsAFileIsCreateParent) {
  TempDir dir;
  write_bytes(dir / "f", "");
  const auto result = append_jsonl_line(dir / "f/log.jsonl", "x");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<AtomicWriteError::CreateParent>());
  EXPECT_THAT(result.error().to_string(), HasSubstr("failed to create parent directory"));
}

TEST(CreateDirAll, ExistingFolderIsNoError) {
  TempDir dir;
  EXPECT_TRUE(create_dir_all(dir.path()));
  EXPECT_TRUE(create_dir_all(dir / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_TRUE(create_dir_all(dir / "a/b/c"));
}

}  // namespace
}  // namespace kestrova::project_store::atomic
