/*
 * Checks which workspace contents make a repair refuse to go on. Each case builds a workspace
 * below a scratch folder and states the expected answer; one parameterised test runs them all. The
 * answer turns on files with bytes in them, apart from some generated files and whatever is
 * reached through links.
 */
#include "commands/project/repair_workspace.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "project/temp_dir.hpp"

namespace kestrova::desktop::commands::project {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::write_text;

struct Case {
  const char* name;
  // Gets the path of a workspace that does not exist yet; a case that does nothing leaves it
  // missing.
  std::function<void(const fs::path& workspace)> make;
  bool nonempty;
};

class RepairWorkspace : public ::testing::TestWithParam<Case> {};

TEST_P(RepairWorkspace, Answers) {
  ScratchDir dir;
  const fs::path workspace = dir.path() / ".kestrova" / "workspace";
  GetParam().make(workspace);
  auto answer = repair_workspace_is_nonempty(dir.path());
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, GetParam().nonempty);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RepairWorkspace,
    ::testing::Values(
        Case{"NoWorkspace", [](const fs::path&) {}, false},
        Case{"WorkspaceIsAFile", [](const fs::path& w) { write_text(w, "x"); }, false},
        Case{"EmptyFolders",
             [](const fs::path& w) {
               fs::create_directories(w / "masks" / "img_1");
               fs::create_directories(w / "qc");
             },
             false},
        Case{"ManifestAndGenerationsWithContent",
             [](const fs::path& w) {
               // Three files with content that still count as empty: the manifest at the top, and
               // anything in a generations folder, be it at the top or inside masks. The later
               // case with qc/manifest.json shows that the manifest is excused by its place and
               // not by its name.
               write_text(w / "manifest.json", "{}");
               write_text(w / "generations" / "g1" / "images.jsonl", "{}\n");
               write_text(w / "masks" / "generations" / "tile", "x");
             },
             false},
        Case{"EmptyFile", [](const fs::path& w) { write_text(w / "masks" / "a.bin", ""); }, false},
        Case{"OneByteMaskTile", [](const fs::path& w) { write_text(w / "masks" / "a.bin", "x"); }, true},
        Case{"ManifestBelowTheTopIsContent", [](const fs::path& w) { write_text(w / "qc" / "manifest.json", "{}"); },
             true},
        Case{"OlderLayoutRecords",
             [](const fs::path& w) { write_text(w / "materialized" / "images.jsonl", "{}\n"); }, true},
        Case{"ContentOnlyThroughLinks",
             [](const fs::path& w) {
               fs::create_directories(w);
               // Lies beside the workspace, so its one byte can be found only by following the
               // folder link or the file link.
               const fs::path outside = w.parent_path() / "outside";
               write_text(outside / "tile", "x");
               fs::create_directory_symlink(outside, w / "masks");
               fs::create_symlink(outside / "tile", w / "tile");
             },
             false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova::desktop::commands::project
