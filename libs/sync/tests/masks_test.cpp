/*
 * Checks how mask tiles are copied from one folder tree to another for a list of annotations. Each
 * test lays out source and target folders, calls copy_mask_tiles through the fixture and compares
 * the number of copied files, the complete flag, the progress and the files left in the target.
 * Much of it concerns removal: tiles gone from the source are deleted in the target only when the
 * source folder could be listed and its copies succeeded. The rest covers names, links, pipes and
 * cancelling.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "kestrova/sync/masks.hpp"
#include "support/files.hpp"

namespace kestrova::sync {
namespace {
namespace fs = std::filesystem;
using testing::mask_on;
using testing::read_text;
using testing::ScratchDir;
using testing::write_text;

// `done` and `total` count masks, while `bytes` counts copied content. A report without a path is
// the closing one.
struct MaskReport {
  std::uint64_t done, total, bytes;
  std::optional<std::string> path;
  friend bool operator==(const MaskReport&, const MaskReport&) = default;
};

class MaskTiles : public ::testing::Test {
 protected:
  fs::path src() const { return dir.path() / "src"; }
  fs::path dst() const { return dir.path() / "dst"; }
  // Removal of erased tiles is on unless a test turns it off. Reports are cleared first, so they
  // describe the latest run only.
  MaskCopy run(const std::vector<domain::Annotation>& annotations, bool remove = true, CancelTest cancel = {}) {
    reports.clear();
    return copy_mask_tiles(src(), dst(), annotations, remove, cancel,
                           [&](std::uint64_t d, std::uint64_t t, std::uint64_t b, const std::optional<std::string>& p) {
                             reports.push_back({d, t, b, p});
                           });
  }
  ScratchDir dir;
  std::vector<MaskReport> reports;
  const domain::ImageId img = domain::ImageId::generate();
};

TEST_F(MaskTiles, WithoutMasksNothingIsTouched) {
  // A box carries no mask, so the total is 0. The closing report is sent all the same, and the
  // target folder is not even created.
  EXPECT_EQ(run({testing::box_on(img)}), (MaskCopy{0, true}));
  EXPECT_EQ(reports, (std::vector<MaskReport>{{0, 0, 0, std::nullopt}}));
  EXPECT_FALSE(fs::exists(dst()));
}

TEST_F(MaskTiles, TileNamesAndMaskIds) {
  // A tile name needs something before a lower-case ".bin" at its very end; further dots in front
  // of that are allowed.
  const std::pair<const char*, bool> names[] = {{"0_1.bin", true}, {"a.b.bin", true}, {".bin", false},
                                                {"0_1.BIN", false}, {"0_1.bin.tmp", false}, {"bin", false}};
  for (const auto& [name, tile] : names) EXPECT_EQ(is_tile_name(name), tile) << name;
  const std::vector<domain::Annotation> annotations{mask_on(img, "b"),   mask_on(img, "a"),  mask_on(img, "B"),
                                                    mask_on(img, "a"),   mask_on(img, "x/y"), mask_on(img, "x.y"),
                                                    mask_on(img, "x y"), mask_on(img, "\xc3\xa9"), mask_on(img, "")};
  // Repeats are dropped, and so are ids that are empty or contain a slash, dot, space or non-ASCII
  // character. The order is by byte value, which puts "B" before "a".
  EXPECT_EQ(mask_ids_of(annotations), (std::vector<std::string>{"B", "a", "b"}));
}

TEST_F(MaskTiles, CopiesDifferingTilesOnceAndSkipsEqualOnes) {
  write_text(src() / "m/0_0.bin", "aaaa");
  write_text(src() / "m/0_1.bin", "bbbb");
  write_text(src() / "m/notes.txt", "not a tile");
  write_text(dst() / "m/0_0.bin", "aaaa");  // equal
  // With equal sizes only a comparison of the contents can tell that this tile has to be copied.
  write_text(dst() / "m/0_1.bin", "bbbX");  // same size, other bytes
  write_text(dst() / "m/9_9.bin", "gone");  // erased on the source
  write_text(dst() / "m/keep.txt", "x");
  const MaskCopy copied = run({mask_on(img, "m"), mask_on(img, "m")});
  EXPECT_EQ(copied, (MaskCopy{1, true}));
  EXPECT_EQ(read_text(dst() / "m/0_1.bin"), "bbbb");
  EXPECT_FALSE(fs::exists(dst() / "m/9_9.bin"));
  EXPECT_TRUE(fs::exists(dst() / "m/keep.txt"));
  EXPECT_FALSE(fs::exists(dst() / "m/notes.txt"));
  // Two annotations name the mask, but it counts once. Its own report still shows 0 bytes, and the
  // 4 bytes of 0_1.bin appear in the closing one.
  EXPECT_EQ(reports, (std::vector<MaskReport>{{1, 1, 0, "masks/m"}, {1, 1, 4, std::nullopt}}));
  // Without removal an erased tile stays.
  write_text(dst() / "m/9_9.bin", "gone");
  EXPECT_EQ(run({mask_on(img, "m")}, false), (MaskCopy{0, true}));
  EXPECT_TRUE(fs::exists(dst() / "m/9_9.bin"));
}

// A missing source folder says nothing about erased tiles, so the target's are kept. A folder that
// exists but is empty means that all tiles were erased, so they are removed.
TEST_F(MaskTiles, AbsentAndEmptySourceFolders) {
  write_text(dst() / "absent/0_0.bin", "x");
  fs::create_directories(src() / "empty");
  write_text(dst() / "empty/0_0.bin", "x");
  EXPECT_EQ(run({mask_on(img, "absent"), mask_on(img, "empty")}), (MaskCopy{0, true}));
  EXPECT_TRUE(fs::exists(dst() / "absent/0_0.bin"));
  EXPECT_FALSE(fs::exists(dst() / "empty/0_0.bin"));
}

TEST_F(MaskTiles, AFailedCopyKeepsTheErasedTiles) {
  write_text(src() / "m/0_0.bin", "new");
  write_text(dst() / "m/9_9.bin", "erased");
  fs::create_directories(dst() / "m/0_0.bin");  // a folder where the tile goes: its copy fails
  // The old tile has to survive this failure: deleting it while the new one is missing would leave
  // the target with neither version.
  EXPECT_EQ(run({mask_on(img, "m")}), (MaskCopy{0, false}));
  EXPECT_TRUE(fs::exists(dst() / "m/9_9.bin"));
}

TEST_F(MaskTiles, AnUnlistableSourceIsIncompleteAndTouchesNothing) {
  // The mask's folder is a regular file here, so it cannot be listed. Unlike an absent folder,
  // this makes the result incomplete.
  write_text(src() / "m", "a file, not a folder");
  write_text(dst() / "m/0_0.bin", "x");
  EXPECT_EQ(run({mask_on(img, "m")}), (MaskCopy{0, false}));
  EXPECT_TRUE(fs::exists(dst() / "m/0_0.bin"));
}

TEST_F(MaskTiles, LinksAndPipesOnTheSourceAreNeverFollowed) {
  write_text(dir.path() / "secret", "private key");
  fs::create_directories(src() / "m");
  fs::create_symlink(dir.path() / "secret", src() / "m/0_0.bin");
  // Opening a pipe for reading normally blocks until a writer appears, so a copy that opened it
  // would hang the test.
  ASSERT_EQ(::mkfifo((src() / "m/0_1.bin").c_str(), 0600), 0);
  fs::create_directories(dir.path() / "elsewhere");
  write_text(dir.path() / "elsewhere/0_0.bin", "outside");
  fs::create_directory_symlink(dir.path() / "elsewhere", src() / "linked");
  write_text(dst() / "linked/5_5.bin", "mine");
  // The skipped entries are not failures: nothing is copied and the result is still complete.
  EXPECT_EQ(run({mask_on(img, "m"), mask_on(img, "linked")}), (MaskCopy{0, true}));
  EXPECT_FALSE(fs::exists(dst() / "m/0_0.bin"));
  EXPECT_FALSE(fs::exists(dst() / "m/0_1.bin"));
  // A linked mask folder counts as absent: the target's folder stays as it was.
  EXPECT_FALSE(fs::exists(dst() / "linked/0_0.bin"));
  EXPECT_TRUE(fs::exists(dst() / "linked/5_5.bin"));
}

TEST_F(MaskTiles, ProgressCountsMasksAndCancelStopsBetweenThem) {
  std::vector<domain::Annotation> annotations;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = fmt::format("m{:04}", i);
    annotations.push_back(mask_on(img, id));
    // Only the first three masks have a tile, of one byte each. The other source folders are
    // absent, yet these masks still count in the progress.
    if (i < 3) write_text(src() / id / "0_0.bin", "t");
  }
  const MaskCopy copied = run(annotations);
  EXPECT_EQ(copied, (MaskCopy{3, true}));
  ASSERT_EQ(reports.size(), 201u);  // every fifth mask, then the final report
  // The step is 1000 / 200 = 5, so the first report comes at the fifth mask, m0004, by which time
  // all three bytes are copied.
  EXPECT_EQ(reports[0], (MaskReport{5, 1000, 3, "masks/m0004"}));
  EXPECT_EQ(reports[199], (MaskReport{1000, 1000, 3, "masks/m0999"}));
  EXPECT_EQ(reports[200], (MaskReport{1000, 1000, 3, std::nullopt}));

  int asked = 0;
  // The third question is answered with yes, after two masks are done.
  const MaskCopy stopped = run(annotations, true, [&] { return ++asked > 2; });
  EXPECT_FALSE(stopped.complete);
  // The closing report is sent after a cancel too, with the masks done so far against the full
  // total. It shows 0 bytes because the first run already copied these tiles and they are now
  // equal.
  EXPECT_EQ(reports.back(), (MaskReport{2, 1000, 0, std::nullopt}));
}

}  // namespace
}  // namespace kestrova::sync
