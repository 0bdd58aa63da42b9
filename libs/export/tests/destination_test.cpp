// Where an export may go: the folder-name rules, the destination check, archive part names and
// the mapping of I/O failures.

#include <gtest/gtest.h>

#include <fstream>

#include "kestrova/export/destination.hpp"
#include "kestrova/export/zip/parts.hpp"
#include "kestrova/testing/temp_dir.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using export_::FolderDestination;
using export_::ZipDestination;
using test_support::TempDir;

// Several names break more than one rule, and the expected message shows which rule is tested
// first. Three spaces also end with a space, yet are reported as empty; ".." also ends with a
// period, yet gets the message about dots. For "aux.tar.gz" the reserved word is the part before
// the first period, and "Lpt5" shows that the match ignores case while the message keeps the
// spelling given.
TEST(FolderNameRules, FirstBrokenRuleWins) {
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"   ", "the folder name cannot be empty"},
      {"\t", "the folder name cannot be empty"},
      {"..", "the folder name cannot be \".\" or \"..\""},
      {".", "the folder name cannot be \".\" or \"..\""},
      {"a/b", "the folder name cannot contain a path separator"},
      {"a\\b", "the folder name cannot contain a path separator"},
      {"a|b", "the folder name contains a character that is not allowed on some platforms: < > : \" | ? *"},
      {"a\xC2\x85", "the folder name contains a character that is not allowed on some platforms: < > : \" | ? *"},
      {"a\x1f", "the folder name contains a character that is not allowed on some platforms: < > : \" | ? *"},
      {"out ", "the folder name cannot end with a period or a space"},
      {"out.", "the folder name cannot end with a period or a space"},
      {"aux.tar.gz", "\"aux\" is a reserved name on Windows and cannot be used"},
      {"Lpt5", "\"Lpt5\" is a reserved name on Windows and cannot be used"},
  };
  for (const auto& [name, message] : refused) {
    auto r = export_::resolve_destination(FolderDestination{"/x", std::string(name)});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, "export.invalid_name");
    EXPECT_EQ(r.error().message, message) << name;
  }
  // Near misses that must pass: a leading space, longer words that merely begin with a reserved
  // name, and the numbers 10 and 0, which lie outside the reserved device names. The accepted name
  // is joined to the parent unchanged.
  for (std::string_view name : {" lead", "auxiliary", "com10", "CONSOLE", "LPT0", "a#b%c"}) {
    auto r = export_::resolve_destination(FolderDestination{"/x", std::string(name)});
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->output, fs::path("/x") / name);
  }
}

// The bound is 1024 × 1024 = 1048576 bytes, so 1048575 is refused and 1048576 accepted. Both an
// absent size and zero pass.
TEST(PartSizeBound, OneMebibyteIsTheLeastOrZero) {
  const std::pair<std::optional<std::uint64_t>, bool> cases[] = {
      {std::nullopt, true}, {0, true}, {1, false}, {1048575, false}, {1048576, true}, {100000000, true}};
  for (const auto& [size, ok] : cases) {
    auto r = export_::resolve_destination(ZipDestination{"/x/a.zip", size});
    EXPECT_EQ(r.has_value(), ok) << size.value_or(0);
    if (!r) {
      EXPECT_EQ(r.error().code, "export.invalid_part_size");
    }
  }
}

TEST(PartNames, StemKeepsItsCase) {
  EXPECT_EQ(export_zip::part_archive_path("/x/out.zip", 2), fs::path("/x/out-part2.zip"));
  // The old suffix is dropped whatever its case and a lower-case one is added, while the stem
  // stays as typed.
  EXPECT_EQ(export_zip::part_archive_path("/x/Data.ZIP", 1), fs::path("/x/Data-part1.zip"));
  EXPECT_EQ(export_zip::part_archive_path("/x/data", 3), fs::path("/x/data-part3.zip"));
  // Without a folder the result is a bare name too, with no "./" put in front.
  EXPECT_EQ(export_zip::part_archive_path("out.zip", 10), fs::path("out-part10.zip"));
  EXPECT_EQ(export_zip::partial_path("/x/out-part2.zip"), fs::path("/x/out-part2.zip.partial"));
  // A path without an extension gains the whole ".zip.partial", while the line above has its
  // ".zip" replaced, so both end the same way.
  EXPECT_EQ(export_zip::partial_path("/x/out"), fs::path("/x/out.zip.partial"));
}

// Gives each test its own temporary folder with an existing dataset root inside it, against which
// destinations are checked.
class DestinationCheck : public ::testing::Test {
 protected:
  TempDir dir;
  // Must be declared after dir, because members are initialised in declaration order and this one
  // uses dir.
  fs::path root = dir / "dataset";
  void SetUp() override { fs::create_directories(root); }
  export_::DestinationCheck check(export_::ExportDestination d) { return export_::check_destination(root, d); }
  // The temporary stream closes at the end of the statement, so the one-byte file is complete when
  // this returns.
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
};

TEST_F(DestinationCheck, Refusals) {
  touch(dir / "file");
  // An archive path with no folder part is refused.
  EXPECT_EQ(check(ZipDestination{"bare.zip", std::nullopt}).code, "export.invalid_output");
  // The parent exists but is a regular file, and is reported just like a parent that is missing.
  auto missing = check(FolderDestination{(dir / "file").string(), "out"});
  EXPECT_EQ(missing.code, "export.parent_missing");
  EXPECT_EQ(missing.message, (dir / "file").string() + " does not exist");
  EXPECT_EQ(check(FolderDestination{root.string(), "out"}).code, "export.inside_dataset_root");
  EXPECT_EQ(check(ZipDestination{(root / "a.zip").string(), std::nullopt}).code, "export.inside_dataset_root");
  fs::create_directories(root / "sub");
  EXPECT_EQ(check(ZipDestination{(root / "sub/a.zip").string(), std::nullopt}).code, "export.inside_dataset_root");
  // "dataset2" begins with the text "dataset" but is a sibling of the root. A plain string prefix
  // test would wrongly refuse it.
  fs::create_directories(dir / "dataset2");
  EXPECT_TRUE(check(FolderDestination{(dir / "dataset2").string(), "out"}).ok);
  EXPECT_TRUE(check(FolderDestination{dir.path().string(), "dataset-copy"}).ok);
  touch(dir / "taken");
  auto taken = check(FolderDestination{dir.path().string(), "taken"});
  // Compares the whole answer, so the last flag is covered too: an existing output folder is an
  // error and not an overwrite.
  EXPECT_EQ(taken, (export_::DestinationCheck{false, "export.output_exists",
                                              "output directory already exists: " + (dir / "taken").string(), false}));
  auto name = check(FolderDestination{dir.path().string(), "bad|name"});
  EXPECT_EQ(name.code, "export.invalid_name");
  EXPECT_FALSE(name.will_overwrite);
  EXPECT_EQ(check(ZipDestination{(dir / "x.zip").string(), 1}).code, "export.invalid_part_size");
}

// The s suffix builds strings of full length; a plain literal would stop at the NUL and the cases
// would test ordinary paths. The NUL is tried in the folder part as well as in the archive name.
TEST_F(DestinationCheck, APathHoldingNulIsInvalid) {
  using namespace std::string_literals;
  const std::string parent = dir.path().string();
  const export_::ExportDestination cases[] = {
      FolderDestination{parent + "\0/x"s, "out"},
      FolderDestination{parent + "/\0"s, "out"},
      ZipDestination{parent + "/a\0.zip"s, std::nullopt},
      ZipDestination{parent + "\0/a.zip"s, std::nullopt},
  };
  for (const auto& destination : cases) {
    const auto answer = check(destination);
    EXPECT_EQ(answer.code, "export.invalid_output");
    EXPECT_EQ(answer.message, "invalid destination path");
  }
  // In the folder's own name a NUL falls under the naming rules, hence the different code.
  EXPECT_EQ(check(FolderDestination{parent, "o\0ut"s}).code, "export.invalid_name");
}

// The files made here hold a single "x", so the overwrite flag is expected from a file's presence
// and not from its being a real archive.
TEST_F(DestinationCheck, ArchivesThatWouldBeReplaced) {
  const fs::path out = dir / "out.zip";
  EXPECT_EQ(check(ZipDestination{out.string(), std::nullopt}), (export_::DestinationCheck{true, {}, {}, false}));
  touch(dir / "out-part2.zip");
  // A second part alone does not raise the flag; once the first part exists, it does.
  EXPECT_FALSE(check(ZipDestination{out.string(), std::nullopt}).will_overwrite);
  touch(dir / "out-part1.zip");
  EXPECT_TRUE(check(ZipDestination{out.string(), std::nullopt}).will_overwrite);
  touch(dir / "OUT-part1.zip");
  // The stem "OUT" leads to "OUT-part1.zip". This holds on case-insensitive file systems too,
  // where the touch above hits the earlier file.
  EXPECT_TRUE(check(ZipDestination{(dir / "OUT.ZIP").string(), std::nullopt}).will_overwrite);
  // Here the requested archive itself exists, while its own first part, "out-part1-part1.zip",
  // does not.
  EXPECT_TRUE(check(ZipDestination{(dir / "out-part1.zip").string(), std::nullopt}).will_overwrite);
  // None of the checks above may leave a write probe behind in the destination folder.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".kestrova-write-probe-"));
}

// Only the start of each message is compared, so most rows can stop before the system's own error
// text. EACCES and EPERM share one answer, as do EINVAL and ENAMETOOLONG. EDQUOT does not count as
// a full drive: it gets the general write failure, like EIO.
TEST(FriendlyIoError, OneRowPerKind) {
  struct Case {
    int code;
    std::string_view expected_code;
    std::string_view prefix;
  };
  const Case cases[] = {
      {ENOENT, "export.destination_not_found", "/p no longer exists \u2014 it may have been moved"},
      {EACCES, "export.permission_denied", "Kestrova is not allowed to write to /p. On macOS, grant it access in System Settings \u203a Privacy"},
      {EPERM, "export.permission_denied", "Kestrova is not allowed to write to /p."},
      {EEXIST, "export.output_exists", "/p already exists. ("},
      {EROFS, "export.read_only_volume", "/p is on a read-only volume. ("},
      {EINVAL, "export.invalid_name", "/p has a name the filesystem rejected. ("},
      {ENAMETOOLONG, "export.invalid_name", "/p has a name the filesystem rejected. ("},
      {ENOSPC, "export.storage_full", "The drive is out of space. (No space left on device (os error 28))"},
      {EDQUOT, "export.write_failed", "Could not write to /p: "},
      {EIO, "export.write_failed", "Could not write to /p: Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    auto e = export_::friendly_io_error("/p", project_store::error::IoError::from_errno(c.code));
    EXPECT_EQ(e.code, c.expected_code) << c.code;
    EXPECT_TRUE(e.message.starts_with(c.prefix)) << e.message;
  }
}

}  // namespace
}  // namespace kestrova
