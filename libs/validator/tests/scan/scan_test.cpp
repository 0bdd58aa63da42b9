/*
 * Covers the phases of a project scan: looking up and hashing image files, checking masks and
 * running the rules. A shared fixture holds the input snapshot, the facts the phases fill in, a
 * cancel flag and a log of progress calls. Tests add image records with or without files on disk,
 * run one phase or the whole scan, and compare the resulting sets and maps. Stored hashes and file
 * stamps go in through the snapshot and decide which files are read again. Several tests repeat
 * the work on one and four threads, and a separate test covers the helper that splits work into
 * parts.
 */
#include "kestrova/validator/scan/scan.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/parallel.hpp"
#include "kestrova/platform/sha256.hpp"
#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::validator::scan {
namespace {
namespace fs = std::filesystem;
using ScanScratch = test_support::TempDir;
using platform::parallel::run_in_parts;

// One progress report as the scan sent it. The defaulted equality lets tests compare whole
// sequences of reports.
struct Call {
  std::string phase;
  std::uint64_t processed, total;
  friend bool operator==(const Call&, const Call&) = default;
};

// Lets a failed comparison print reports as text such as "hashing 35/70".
std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << c.phase << " " << c.processed << "/" << c.total;
}

// Creates the parent folders as needed. An existing file is truncated and rewritten in place, not
// replaced by a new one.
void write_bytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Goes through `open_file`, so expected stamps are made the same way as the full-path look-up
// makes them.
FileStamp stamp_of(const fs::path& path) { return open_file(path).facts.stamp; }

// Dereferences the result of `make`, so the path must be one it accepts; the tests here rely on it
// taking "../" and absolute paths too.
domain::ImageRecord image(std::string relative) { return *domain::ImageRecord::make(std::move(relative), 640, 480); }

// State shared by the scan tests. Nothing is reset between look-ups within one test, so loops
// clear the images, facts and calls they reuse.
class ScanPhases : public ::testing::Test {
 protected:
  ScanPhases() {
    snapshot.root = root.path();
    snapshot.mask_root = root.path();
    snapshot.images_dir = root.path() / "images";
  }
  // No bytes means a record without a file, while an empty string creates a zero-byte file. The
  // record is returned by value, so a `const auto&` at the call site keeps its own copy alive and
  // stays valid when `snapshot.images` grows.
  domain::ImageRecord add_image(const std::string& relative, const std::optional<std::string>& bytes) {
    if (bytes) write_bytes(snapshot.images_dir / relative, *bytes);
    snapshot.images.push_back(image(relative));
    return snapshot.images.back();
  }
  // The files whose digest was taken, in the order taken.
  std::vector<fs::path> look_up(std::optional<std::size_t> threads = std::nullopt,
                                const OpenFileHashFn& hash = hash_open_file) {
    // The look-up starts from the cached hashes and then drops or overwrites entries, so they must
    // be in place before it runs.
    facts.content_hashes = snapshot.cached_hashes;
    std::mutex mutex;
    std::vector<fs::path> hashed;
    const auto counting = [&](int fd, const fs::path& path) {
      // Held during the hash as well as the push, so the vector is safe to fill from several
      // threads and digests are taken one at a time.
      std::lock_guard lock(mutex);
      hashed.push_back(path);
      return hash(fd, path);
    };
    // A look-up that stops early fails the test here, so callers can use the returned list without
    // checking.
    EXPECT_TRUE(look_up_files(snapshot, controls, facts, counting, threads));
    return hashed;
  }

  ScanScratch root;
  ScanSnapshot snapshot;
  ScanFacts facts;
  std::atomic<bool> cancel{false};
  // Filled without a lock, so the look-up must not report progress from two threads at once.
  std::vector<Call> calls;
  platform::work::Controls controls{[this] { return cancel.load(); }, [this](const platform::work::Progress& p) {
                                       calls.push_back({std::string(p.phase), p.done, p.total});
                                     }};
};

TEST_F(ScanPhases, FileFactsSortEveryKindOfPath) {
  const auto& missing = add_image("missing.jpg", std::nullopt);
  const auto& empty = add_image("empty.jpg", "");
  const auto& folder = add_image("folder.jpg", std::nullopt);
  // Turns the path of an existing record into a folder. A folder where an image should be counts
  // as missing, not as unreadable.
  fs::create_directories(snapshot.images_dir / "folder.jpg");
  const domain::ImageId file = add_image("file.jpg", "bytes").id;
  // A path through a regular file fails with ENOTDIR: unreadable, not missing.
  const auto& through = add_image("file.jpg/inner.jpg", std::nullopt);
  const auto& up = add_image("../outside.jpg", std::nullopt);
  const auto& absolute = add_image("/abs/x.png", std::nullopt);
  // Cached hashes for an escaping path, a missing file and a folder: all three must be gone from
  // `content_hashes` afterwards.
  snapshot.cached_hashes[up.id] = "cached";
  snapshot.cached_hashes[missing.id] = "cached";
  snapshot.cached_hashes[folder.id] = "cached";
  auto hashed = look_up();
  EXPECT_EQ(facts.missing_images, (validator::ImageIdSet{missing.id, folder.id}));
  EXPECT_EQ(facts.host_facts.unreadable_images, (validator::ImageIdSet{through.id}));
  EXPECT_EQ(facts.host_facts.zero_byte_images, (validator::ImageIdSet{empty.id}));
  // The empty file is settled by its status, so `file.jpg` is the one file read.
  ASSERT_EQ(hashed.size(), 1u);
  EXPECT_EQ(hashed[0], snapshot.images_dir / "file.jpg");
  EXPECT_EQ(facts.new_stamps.at(file).len, 5u);
  // Dropped images have no content hash; escaping paths are in no set.
  EXPECT_EQ(facts.content_hashes, (validator::ContentHashes{{file, platform::Sha256::hex("bytes")}}));
  for (const auto* set : {&facts.missing_images, &facts.host_facts.unreadable_images})
    EXPECT_FALSE(set->contains(up.id) || set->contains(absolute.id));
}

// The look-up can open a file relative to an already open images folder or by its full path. Both
// ways must agree on the kind and on the stamp, or a scan's result would depend on the route
// taken.
TEST_F(ScanPhases, AStatusBesideAnOpenFolderSaysWhatTheFullPathSays) {
  const fs::path folder = snapshot.images_dir;
  write_bytes(folder / "file.jpg", "bytes");
  write_bytes(folder / "empty.jpg", "");
  fs::create_directories(folder / "sub" / "folder.jpg");
  // Links are followed: to a file they count as regular, to nothing as missing, and a link to a
  // folder also works in the middle of a path.
  fs::create_symlink(folder / "file.jpg", folder / "link.jpg");
  fs::create_symlink(folder / "gone.jpg", folder / "dangling.jpg");
  fs::create_symlink(folder / "sub", folder / "sublink");
  struct Case {
    const char* path;
    FileFacts::Kind kind;
  };
  const Case cases[] = {
      {"file.jpg", FileFacts::Kind::Regular},     {"empty.jpg", FileFacts::Kind::Empty},
      {"gone.jpg", FileFacts::Kind::Missing},     {"sub/folder.jpg", FileFacts::Kind::Missing},
      {"link.jpg", FileFacts::Kind::Regular},     {"dangling.jpg", FileFacts::Kind::Missing},
      {"sublink/folder.jpg", FileFacts::Kind::Missing},
      {"file.jpg/inner.jpg", FileFacts::Kind::Unreadable},
      {"", FileFacts::Kind::Missing},
  };
  // A descriptor opened with `O_PATH` can't be read from, but it is enough as the base for opening
  // paths relative to it.
  const platform::fd_io::UniqueFd open(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(open.valid());
  for (const Case& c : cases) {
    const FileFacts at = open_file_at(open.get(), c.path).facts;
    const FileFacts full = open_file(folder / c.path).facts;
    EXPECT_EQ(at.kind, c.kind) << c.path;
    EXPECT_EQ(full.kind, c.kind) << c.path;
    EXPECT_EQ(at.stamp, full.stamp) << c.path;
  }
  // The stamp is that of the link's target, so a changed target is noticed through the link.
  EXPECT_EQ(open_file_at(open.get(), "link.jpg").facts.stamp, stamp_of(folder / "file.jpg"));
}

TEST_F(ScanPhases, AnImagesFolderThatCannotBeOpenedIsLookedUpByFullPaths) {
  // Missing: every image missing. A regular file: every path through it unreadable.
  struct Case {
    const char* name;
    bool folder_is_file;
  };
  for (const Case c : {Case{"missing folder", false}, Case{"file for a folder", true}}) {
    snapshot.images.clear();
    facts = {};
    // Removes whatever the previous round left, file or folder, and does nothing if the path
    // doesn't exist.
    fs::remove_all(snapshot.images_dir);
    // Puts a regular file where the images folder should be, so a path below it fails as
    // unreadable and not as missing.
    if (c.folder_is_file) write_bytes(snapshot.images_dir, "not a folder");
    const auto& a = add_image("a.jpg", std::nullopt);
    const auto& b = add_image("d/b.jpg", std::nullopt);
    EXPECT_TRUE(look_up().empty()) << c.name;
    const validator::ImageIdSet both{a.id, b.id};
    EXPECT_EQ(facts.missing_images, c.folder_is_file ? validator::ImageIdSet{} : both) << c.name;
    EXPECT_EQ(facts.host_facts.unreadable_images, c.folder_is_file ? both : validator::ImageIdSet{}) << c.name;
  }
}

// A cached hash is kept if its stamp matches or if there is no stamp to compare; any difference in
// time or length means reading the file again. Without a cached hash the file is read even when
// the stamp matches.
TEST_F(ScanPhases, CachedHashAndStampDecideWhatIsHashedAgain) {
  struct Case {
    const char* name;
    bool cached;
    enum { NoStamp, Same, OneNanosecond, OneByteLonger } stamp;
    bool hashed;
    bool new_stamp;
  };
  const Case cases[] = {
      {"no cached hash", false, Case::Same, true, true},
      {"cached, no stamp", true, Case::NoStamp, false, true},
      {"cached, same stamp", true, Case::Same, false, false},
      {"cached, a nanosecond off", true, Case::OneNanosecond, true, true},
      {"cached, one byte longer", true, Case::OneByteLonger, true, true},
  };
  for (const Case& c : cases) {
    snapshot.images.clear();
    snapshot.cached_hashes.clear();
    snapshot.file_stamps.clear();
    facts = {};
    const auto& image = add_image("a.jpg", "content");
    const fs::path path = snapshot.images_dir / "a.jpg";
    FileStamp stamp = stamp_of(path);
    // Wraps at one second so the value stays in range: 999999999 becomes 0, which still differs
    // from the real stamp.
    if (c.stamp == Case::OneNanosecond) stamp.modified->nanoseconds = (stamp.modified->nanoseconds + 1) % 1000000000;
    if (c.stamp == Case::OneByteLonger) ++stamp.len;
    if (c.cached) snapshot.cached_hashes[image.id] = "old";
    if (c.stamp != Case::NoStamp) snapshot.file_stamps[image.id] = stamp;
    calls.clear();
    EXPECT_EQ(look_up().size(), c.hashed ? 1u : 0u) << c.name;
    // The image counts as done whether or not it was read, so the report is 1 of 1 in all five
    // cases.
    EXPECT_EQ(calls, (std::vector<Call>{{"hashing", 1, 1}})) << c.name;
    const std::string digest = platform::Sha256::hex("content");
    EXPECT_EQ(facts.content_hashes.at(image.id), c.hashed ? digest : "old") << c.name;
    EXPECT_EQ(facts.new_hashes.contains(image.id), c.hashed) << c.name;
    // A cached hash without a stamp gets one here although nothing was read. Just the unchanged
    // file adds no new stamp.
    EXPECT_EQ(facts.new_stamps.contains(image.id), c.new_stamp) << c.name;
    if (c.new_stamp) {
      // What is recorded is the file's present stamp, not the altered one from the snapshot.
      EXPECT_EQ(facts.new_stamps.at(image.id), stamp_of(path)) << c.name;
    }
  }
}

TEST_F(ScanPhases, AFileThatCannotBeReadLosesItsCachedHash) {
  const auto& image = add_image("a.jpg", "content");
  snapshot.cached_hashes[image.id] = "old";
  // A length of 1 can't match the seven bytes of "content", so the cached hash is stale and the
  // file has to be read.
  snapshot.file_stamps[image.id] = FileStamp{1, std::nullopt};
  auto unreadable = [](int, const fs::path&) -> std::optional<std::string> { return std::nullopt; };
  ASSERT_EQ(look_up(std::nullopt, unreadable).size(), 1u);
  EXPECT_FALSE(facts.content_hashes.contains(image.id));
  EXPECT_TRUE(facts.host_facts.unreadable_images.contains(image.id));
  // No stamp is recorded without a digest: a stamp would make the file look settled although its
  // content was never hashed.
  EXPECT_TRUE(facts.new_stamps.empty());
}

TEST_F(ScanPhases, HashingProgressCountsTheImagesNotHashed) {
  for (int i = 0; i < 70; ++i) add_image("i" + std::to_string(i) + ".jpg", "x" + std::to_string(i));
  for (int i = 0; i < 10; ++i) {
    snapshot.cached_hashes[snapshot.images[i].id] = "kept";
    snapshot.file_stamps[snapshot.images[i].id] = stamp_of(snapshot.images_dir / snapshot.images[i].relative_path);
  }
  // On one thread the images are settled in order: the ten kept ones before the first digest.
  ASSERT_EQ(look_up(1).size(), 60u);
  // The reports fall at 25 and 50 digests and at the end, with the ten kept images added: 25 + 10
  // = 35, 50 + 10 = 60 and 60 + 10 = 70.
  EXPECT_EQ(calls, (std::vector<Call>{{"hashing", 35, 70}, {"hashing", 60, 70}, {"hashing", 70, 70}}));
  EXPECT_EQ(facts.new_hashes.size(), 60u);
  // On four, every 25 digests and the end, rising.
  calls.clear();
  // The snapshot still holds just the ten cached hashes, since a look-up writes to `facts` alone.
  // The second run therefore has the same 60 files to read.
  facts = {};
  ASSERT_EQ(look_up(4).size(), 60u);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_LE(calls[0].processed, calls[1].processed);
  // Other threads may still be settling kept images when a report is due, so the second report is
  // known to hold its 50 digests but not all ten kept ones.
  EXPECT_GE(calls[1].processed, 50u);
  EXPECT_EQ(calls[2], (Call{"hashing", 70, 70}));
}

TEST_F(ScanPhases, TheLookUpOnFourThreadsSortsLikeOne) {
  // Over two parts of the look-up, every kind of path, cached or not, with stamps kept or stale.
  for (int i = 0; i < 1100; ++i) {
    const std::string name = "d" + std::to_string(i % 7) + "/i" + std::to_string(i) + ".jpg";
    domain::ImageId id;
    switch (i % 6) {
      case 0: id = add_image(name, std::nullopt).id; break;
      case 1: id = add_image(name, "").id; break;
      case 2:
        id = add_image(name, std::nullopt).id;
        fs::create_directories(snapshot.images_dir / name);
        break;
      case 3: id = add_image("../up" + std::to_string(i) + ".jpg", std::nullopt).id; break;
      default: id = add_image(name, "bytes " + std::to_string(i)).id; break;
    }
    // Regular files have i % 6 of 4 or 5, so all of them are cached here. Of these, i = 4 ends up
    // with a stale stamp and is read again, i = 16 keeps a matching stamp, and i = 5 has none.
    if (i % 3 != 0) snapshot.cached_hashes[id] = "cached " + std::to_string(i);
    if (i % 4 == 0) snapshot.file_stamps[id] = stamp_of(snapshot.images_dir / name);
    // Comes after the line above on purpose: i % 8 == 4 also satisfies i % 4 == 0, so half of the
    // matching stamps are overwritten with stale ones.
    if (i % 8 == 4) snapshot.file_stamps[id] = FileStamp{1, std::nullopt};
  }
  // A hash whose image isn't in the project must be treated alike by both runs.
  snapshot.cached_hashes[domain::ImageId::generate()] = "of no image";
  auto one = look_up(1);
  // Takes the first result out and leaves empty facts, so nothing from the serial run can leak
  // into the parallel one.
  const ScanFacts serial = std::exchange(facts, {});
  auto four = look_up(4);
  // Four threads take the digests in no fixed order, so both lists are sorted before they are
  // compared.
  std::ranges::sort(four);
  std::ranges::sort(one);
  EXPECT_EQ(one, four);
  // Guards against a comparison that holds merely because neither run read anything.
  EXPECT_FALSE(one.empty());
  EXPECT_EQ(serial.new_hashes, facts.new_hashes);
  EXPECT_EQ(serial.content_hashes, facts.content_hashes);
  EXPECT_EQ(serial.missing_images, facts.missing_images);
  EXPECT_EQ(serial.host_facts.zero_byte_images, facts.host_facts.zero_byte_images);
  EXPECT_EQ(serial.new_stamps, facts.new_stamps);
  EXPECT_FALSE(serial.new_stamps.empty());
}

TEST_F(ScanPhases, ACancelSeenByAnyLookUpThreadStopsTheScan) {
  for (int i = 0; i < 1100; ++i) add_image("i" + std::to_string(i) + ".jpg", std::nullopt);
  cancel.store(true);
  for (std::size_t threads : {1u, 4u}) {
    facts = {};
    EXPECT_FALSE(look_up_files(snapshot, controls, facts, hash_open_file, threads)) << threads;
    // All 1100 files are missing, so an empty set shows that a cancelled look-up leaves no partial
    // result in `facts`.
    EXPECT_TRUE(facts.missing_images.empty()) << threads;
  }
}

// The descriptors this process holds.
std::size_t open_descriptors() {
  // Listing the folder takes a descriptor of its own, which is in the count. It is there in every
  // call, so two counts can still be compared.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST_F(ScanPhases, EachFileIsOpenedOnceForItsStatusAndItsDigest) {
  // New, changed since its digest, unchanged: the first two read, the third only looked at.
  const domain::ImageId fresh = add_image("new.jpg", "new bytes").id;
  const domain::ImageId changed = add_image("changed.jpg", "changed bytes").id;
  const domain::ImageId same = add_image("same.jpg", "same bytes").id;
  snapshot.cached_hashes[changed] = "old";
  snapshot.file_stamps[changed] = FileStamp{1, std::nullopt};
  snapshot.cached_hashes[same] = "kept";
  snapshot.file_stamps[same] = stamp_of(snapshot.images_dir / "same.jpg");
  // Taken before any look-up, as the level the count must return to after each round.
  const std::size_t held = open_descriptors();
  // Between the status and the read, another file takes each one's name: the digest must still
  // be of the file whose status was taken, which a second open by the path would not see.
  auto replacing = [&](int fd, const fs::path& path) {
    // The rename gives the name to a different file while `fd` still refers to the old one.
    // Writing to `path` directly would change the very file that is open.
    write_bytes(path.string() + ".other", "another file of another length");
    fs::rename(path.string() + ".other", path);
    return hash_descriptor(fd);
  };
  for (std::size_t threads : {1u, 4u}) {
    facts = {};
    // The previous round left other files under these names, so the contents are restored first.
    // The stamps are taken after that, as they change with each write.
    write_bytes(snapshot.images_dir / "new.jpg", "new bytes");
    write_bytes(snapshot.images_dir / "changed.jpg", "changed bytes");
    const FileStamp fresh_stamp = stamp_of(snapshot.images_dir / "new.jpg");
    const FileStamp changed_stamp = stamp_of(snapshot.images_dir / "changed.jpg");
    const auto hashed = look_up(threads, replacing);
    EXPECT_EQ(hashed.size(), 2u) << threads;
    EXPECT_EQ(facts.new_hashes, (HashMap{{fresh, platform::Sha256::hex("new bytes")},
                                         {changed, platform::Sha256::hex("changed bytes")}}))
        << threads;
    // The stamps must be those from before the swap, belonging to the same file as the digest. A
    // mismatched pair would let a later scan keep a wrong hash.
    EXPECT_EQ(facts.new_stamps, (StampMap{{fresh, fresh_stamp}, {changed, changed_stamp}})) << threads;
    EXPECT_EQ(facts.content_hashes.at(same), "kept") << threads;
    // Equal counts mean the look-up closed what it opened, including the unchanged file that was
    // never read.
    EXPECT_EQ(open_descriptors(), held) << threads;
  }
}

TEST(RunInParts, EveryItemOnceAndTheFirstFailureRethrown) {
  struct Case {
    std::size_t count, part, threads;
  };
  // Nine items in parts of 4 give parts of 4, 4 and 1, and 1000 in parts of 7 end with a part of
  // 6. No items at all must work too, and a part size of 0 is taken as 1.
  for (const Case c : {Case{0, 4, 4}, Case{1, 4, 4}, Case{8, 4, 4}, Case{9, 4, 2}, Case{1000, 7, 4}, Case{5, 0, 3}}) {
    // Parts may run at the same time, so the counters are atomic. They start at zero.
    std::vector<std::atomic<int>> seen(c.count);
    run_in_parts(c.count, c.part, c.threads, [&](std::size_t begin, std::size_t end) {
      EXPECT_LE(end - begin, std::max<std::size_t>(c.part, 1));
      for (std::size_t i = begin; i < end; ++i) ++seen[i];
    });
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(seen[i].load(), 1) << c.count << " item " << i;
  }
  for (std::size_t threads : {1u, 4u}) {
    std::atomic<int> parts{0};
    EXPECT_THROW(run_in_parts(100, 1, threads,
                              [&](std::size_t begin, std::size_t) {
                                ++parts;
                                if (begin == 10) throw std::runtime_error("part 10");
                              }),
                 std::runtime_error)
        << threads;
    // Nothing is handed out after the failure.
    if (threads == 1) {
      EXPECT_EQ(parts.load(), 11);
    }
  }
}

TEST_F(ScanPhases, MasksAreCheckedWithoutTouchingBadIds) {
  const auto masks = root.path() / ".kestrova" / "workspace" / "masks";
  // Five bytes of text in place of a tile, so the mask exists but can't be loaded.
  write_bytes(masks / "damaged" / "0_0.bin", "short");
  fs::create_directories(masks / "no-tiles");
  // Ids that are empty or contain a slash count as unloadable. An absent folder or one without
  // tiles is an empty mask, not an error. The cached entries have no folder on disk and are
  // settled by their stored flag.
  const std::vector<MaskToCheck> list = {
      {MaskToCheck::Load{"a/b", 64, 64}},       {MaskToCheck::Load{"", 64, 64}},
      {MaskToCheck::Load{"missing", 64, 64}},   {MaskToCheck::Load{"no-tiles", 64, 64}},
      {MaskToCheck::Load{"damaged", 64, 64}},   {MaskToCheck::Cached{"cached-empty", true}},
      {MaskToCheck::Cached{"cached-full", false}}};
  ASSERT_TRUE(check_masks(root.path(), list, controls, facts));
  EXPECT_EQ(facts.host_facts.unloadable_masks, (validator::MaskIdSet{"a/b", "", "damaged"}));
  EXPECT_EQ(facts.empty_masks, (validator::MaskIdSet{"missing", "no-tiles", "cached-empty"}));
  // Cached and rejected masks count towards progress like the loaded ones.
  EXPECT_EQ(calls, (std::vector<Call>{{"masks", 7, 7}}));
}

TEST_F(ScanPhases, AnEmptyProjectReportsOnlyTheRules) {
  // The scan consumes the snapshot, so it must not be used after this call.
  auto result = std::move(snapshot).run(controls);
  ASSERT_TRUE(result);
  // With no images and no masks, those phases send no report at all instead of one of 0 of 0.
  EXPECT_EQ(calls, (std::vector<Call>{{"rules", 0, 1}, {"rules", 1, 1}}));
}

TEST_F(ScanPhases, CancelStopsAtEachPollBeforeTheRules) {
  add_image("a.jpg", "content");
  cancel.store(true);
  auto result = std::move(snapshot).run(controls);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, kCancelledCode);
  // The flag is seen before the first file is finished, so not even a hashing report is sent.
  EXPECT_TRUE(calls.empty());
}

TEST_F(ScanPhases, ACancelWhileTheRulesRunStopsTheScan) {
  add_image("a.jpg", "content");
  // Set once the rules have begun, after every poll before them.
  controls.on_progress = [this](const platform::work::Progress& p) {
    calls.push_back({std::string(p.phase), p.done, p.total});
    if (p.phase == kPhaseRules) cancel.store(true);
  };
  auto result = std::move(snapshot).run(controls);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, kCancelledCode);
  EXPECT_EQ(result.error().message, kCancelledMessage);
  // The closing report of 1 of 1 must not follow: a cancel during the rules discards their
  // findings and gives the error instead.
  EXPECT_EQ(calls.back(), (Call{"rules", 0, 1}));
}

}  // namespace
}  // namespace kestrova::validator::scan
