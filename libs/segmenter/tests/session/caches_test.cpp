// The embedding caches: the memory cache's budget and clock, encode claims, the disk file's
// format and its validation, the modification-time touch, pruning to the disk budget, the
// clears, and a write killed at every file step.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <fstream>

#include "kestrova/platform/fault_injection.hpp"
#include "kestrova/segmenter/session/disk_files.hpp"
#include "kestrova/segmenter/session/embedding_file.hpp"
#include "kestrova/segmenter/session/segmenter_state.hpp"
#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::segmenter::session {
namespace {

namespace fs = std::filesystem;
namespace fault = platform::fault::testing;
using segmenter::engine::Embeddings;
using segmenter::engine::SharedEmbeddings;
using segmenter::engine::Tensor;

// Gives the same id for the same n throughout the process, growing the list on demand. A forked
// child inherits the ids made before the fork, so parent and child agree on them.
domain::ImageId image(int n) {
  static std::vector<domain::ImageId> ids;
  while (static_cast<int>(ids.size()) <= n) ids.push_back(domain::ImageId::generate());
  return ids[static_cast<std::size_t>(n)];
}

// An embeddings value of `values` floats (4 × values bytes in the memory cache).
SharedEmbeddings of_values(std::size_t values, float fill = 1.0f) {
  auto e = std::make_shared<Embeddings>();
  e->tensors.push_back(Tensor{{static_cast<std::int64_t>(values)}, Tensor::Values(values, fill)});
  // The width, height and input side must not be 0, because reading a serialized value refuses
  // that; the disk tests write these values too.
  e->image_width = 640;
  e->image_height = 480;
  e->scaled_width = 1024.0f;
  e->scaled_height = 1024.0f;
  e->input_side = 1024;
  return e;
}

// Covers the shapes that are easy to get wrong: an ordinary rank 3 with 1 × 2 × 3 = 6 values, a
// rank 0 whose empty product still means one value, and a dimension of 0 that means no values. The
// offsets poked into the serialized bytes further down depend on the first tensor staying as it
// is.
Embeddings sample() {
  Embeddings e;
  e.tensors.push_back(Tensor{{1, 2, 3}, {1, 2, 3, 4, 5, 6}});
  e.tensors.push_back(Tensor{{}, {7.5f}});  // rank 0
  e.tensors.push_back(Tensor{{2, 0}, {}});
  e.image_width = 2000;
  e.image_height = 1000;
  e.scaled_width = 1024.0f;
  e.scaled_height = 1024.0f;
  e.input_side = 1024;
  return e;
}

bool same(const Embeddings& a, const Embeddings& b) {
  // Checked first so that the loop can index both lists with the same i.
  if (a.tensors.size() != b.tensors.size()) return false;
  for (std::size_t i = 0; i < a.tensors.size(); ++i)
    if (a.tensors[i].shape != b.tensors[i].shape || a.tensors[i].data != b.tensors[i].data) return false;
  return a.image_width == b.image_width && a.image_height == b.image_height && a.scaled_width == b.scaled_width &&
         a.scaled_height == b.scaled_height && a.input_side == b.input_side;
}

// The bytes decoded in memory and, written to a file, from the file: both readings must agree.
std::optional<Embeddings> decode(std::string_view bytes) {
  auto in_memory = parse_embeddings(bytes);
  test_support::TempDir dir;
  const fs::path file = dir.path() / "e.kvec";
  test_support::write_bytes(file, bytes);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  auto from_file = read_embeddings(fd, bytes.size());
  ::close(fd);
  // Both readers must accept or both refuse; the values are compared only when there are two
  // results, and the caller gets the one from memory.
  EXPECT_EQ(in_memory.has_value(), from_file.has_value());
  if (in_memory && from_file) {
    EXPECT_TRUE(same(*in_memory, *from_file));
  }
  return in_memory;
}

// Overwrites sizeof(T) bytes in the host's byte order. Callers name T explicitly because it sets
// the width written, and at + sizeof(T) must stay inside the string. The copy goes through memcpy
// since offsets such as 36 are not aligned for a 64-bit value.
template <class T>
void poke(std::string& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof(T));
}

// ---- memory cache -----------------------------------------------------------------------------

TEST(EmbeddingCache, ABudgetOfZeroKeepsOnlyTheLastInsert) {
  EmbeddingCache cache;
  cache.set_budget(0);
  // Each insert evicts the earlier entry but spares the one just added, so 10 floats × 4 = 40
  // bytes remain in use above a budget of 0.
  for (int i = 0; i < 3; ++i) cache.insert(image(i), "m", of_values(10));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains(image(2), "m"));
  EXPECT_EQ(cache.used(), 40u);
}

TEST(EmbeddingCache, AValueLargerThanTheBudgetStaysAloneUntilTheNextInsert) {
  EmbeddingCache cache;
  cache.set_budget(100);
  // 4000 bytes against a budget of 100: the value is kept because it is the newest. The next
  // insert takes that protection away, and its own 40 bytes fit.
  cache.insert(image(0), "m", of_values(1000));
  EXPECT_EQ(cache.size(), 1u);
  cache.insert(image(1), "m", of_values(10));
  EXPECT_FALSE(cache.contains(image(0), "m"));
  EXPECT_TRUE(cache.contains(image(1), "m"));
  EXPECT_EQ(cache.used(), 40u);
}

TEST(EmbeddingCache, ReplacingAKeyCountsOnlyTheNewValue) {
  EmbeddingCache cache;
  cache.insert(image(0), "m", of_values(10));
  cache.insert(image(1), "m", of_values(20));
  // The old 40 bytes of this key must be subtracted before the new 20 are added: 20 + 80 = 100.
  // Keeping the old weight would give 140.
  cache.insert(image(0), "m", of_values(5));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.used(), 100u);
}

TEST(EmbeddingCache, HitsAndMissesAdvanceTheClockAndAHitIsEvictedLast) {
  EmbeddingCache cache;
  cache.insert(image(0), "m", of_values(10));
  cache.insert(image(1), "m", of_values(10));
  cache.insert(image(2), "m", of_values(10));
  EXPECT_EQ(cache.current_clock(), 3u);
  // The three inserts brought the clock to 3; this hit makes it 4 and the two misses 6. The hit
  // also makes image 0 more recent than images 1 and 2, so 1 is now the oldest.
  EXPECT_TRUE(cache.lookup(image(0), "m"));
  EXPECT_FALSE(cache.lookup(image(3), "m"));
  EXPECT_FALSE(cache.lookup(image(0), "other model"));
  EXPECT_EQ(cache.current_clock(), 6u);
  // Lowering the budget removes the oldest first and stops once the rest fit.
  cache.set_budget(80);
  EXPECT_FALSE(cache.contains(image(1), "m"));
  EXPECT_TRUE(cache.contains(image(0), "m"));
  EXPECT_TRUE(cache.contains(image(2), "m"));
  // Image 2 goes although contains was asked about it after image 0, so contains must not count as
  // a use. A total equal to the budget fits, as 80 did above and 40 does here.
  cache.set_budget(40);
  EXPECT_FALSE(cache.contains(image(2), "m"));
  EXPECT_TRUE(cache.contains(image(0), "m"));
}

TEST(EmbeddingCache, ClearKeepsTheClockAndAHandedOutValue) {
  EmbeddingCache cache;
  cache.insert(image(0), "m", of_values(10));
  // The insert and this lookup bring the clock to 2, which clear must not reset. The shared
  // pointer keeps the value alive once the cache has dropped its own reference.
  SharedEmbeddings held = cache.lookup(image(0), "m");
  cache.clear();
  EXPECT_EQ(cache.used(), 0u);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.current_clock(), 2u);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->tensors[0].data.size(), 10u);
  cache.insert(image(1), "m", of_values(1));
  EXPECT_EQ(cache.current_clock(), 3u);
}

TEST(EncodeClaims, ASecondClaimAnswersTheFirstJobUntilReleased) {
  SegmenterState s("/nonexistent/models", "/nonexistent/embeddings");
  // A claim belongs to the pair of image and model. An empty answer means the caller now holds it;
  // otherwise the answer is the job that already does. The paths do not exist, as claims need no
  // files.
  EXPECT_EQ(s.claim_encode(image(0), "a", "job-1"), std::nullopt);
  EXPECT_EQ(s.claim_encode(image(0), "a", "job-2"), std::optional<std::string>("job-1"));
  EXPECT_EQ(s.claim_encode(image(0), "b", "job-3"), std::nullopt);  // another model: its own claim
  s.release_encode(image(0), "a");
  s.release_encode(image(5), "a");  // not claimed: nothing happens
  EXPECT_EQ(s.claim_encode(image(0), "a", "job-4"), std::nullopt);
  EXPECT_EQ(s.claim_encode(image(0), "b", "job-5"), std::optional<std::string>("job-3"));
}

// ---- the file ---------------------------------------------------------------------------------

TEST(EmbeddingFile, RoundTripsEveryRankAndHasItsExactSize) {
  const Embeddings e = sample();
  const std::string bytes = serialize_embeddings(e);
  // A header of 32 bytes, then for each tensor 4 bytes of rank, 8 per dimension, 4 for the value
  // count and 4 per value: 32 + 56 + 12 + 24 = 124.
  EXPECT_EQ(bytes.size(), 32u + (8 + 24 + 24) + (8 + 0 + 4) + (8 + 16 + 0));
  EXPECT_EQ(bytes.substr(0, 4), "KVEC");
  auto back = decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(same(*back, e));

  // With no tensors the file is the bare header, and that is valid.
  Embeddings none = e;
  none.tensors.clear();
  const std::string empty = serialize_embeddings(none);
  EXPECT_EQ(empty.size(), 32u);
  auto empty_back = decode(empty);
  ASSERT_TRUE(empty_back);
  EXPECT_TRUE(same(*empty_back, none));
}

TEST(EmbeddingFile, ReadsTheSameValuesFromBytesAtAnyAddress) {
  const std::string good = serialize_embeddings(sample());
  // Shifts of 0 to 3 move the start through every position relative to a float's 4-byte alignment,
  // so the in-memory parser cannot rely on aligned input.
  for (std::size_t shift = 0; shift < 4; ++shift) {
    const std::string padded = std::string(shift, '\0') + good;
    auto back = decode(std::string_view(padded).substr(shift));
    ASSERT_TRUE(back) << shift;
    EXPECT_TRUE(same(*back, sample())) << shift;
  }
}

TEST(EmbeddingFile, RefusesWhatCanNeverDecode) {
  const std::string good = serialize_embeddings(sample());
  // The offsets follow the layout: version at 4, width at 8, height at 12, input side at 24,
  // tensor count at 28, and the first tensor's rank at 32, dimensions from 36 and value count at
  // 60. Poking 2 at 52 turns the shape into 1 × 2 × 2 = 4 while the count still says 6. The huge
  // numbers claim far more data than the 124 bytes present and must be refused as well.
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"31 bytes", [](std::string& b) { b.resize(31); }},
      {"other magic", [](std::string& b) { b[0] = 'X'; }},
      {"version 1", [](std::string& b) { poke<std::uint32_t>(b, 4, 1); }},
      {"width 0", [](std::string& b) { poke<std::uint32_t>(b, 8, 0); }},
      {"height 0", [](std::string& b) { poke<std::uint32_t>(b, 12, 0); }},
      {"input side 0", [](std::string& b) { poke<std::uint32_t>(b, 24, 0); }},
      {"count above the dimensions' product", [](std::string& b) { poke<std::int64_t>(b, 32 + 4 + 16, 2); }},
      {"negative dimension", [](std::string& b) { poke<std::int64_t>(b, 32 + 4, -1); }},
      {"a billion tensors", [](std::string& b) { poke<std::uint32_t>(b, 28, 1000000000); }},
      {"a rank of 4 billion", [](std::string& b) { poke<std::uint32_t>(b, 32, 0xFFFFFFFFU); }},
      {"a value count of 4 billion", [](std::string& b) { poke<std::uint32_t>(b, 32 + 4 + 24, 0xFFFFFFFFU); }},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    EXPECT_FALSE(decode(bytes)) << c.name;
  }
}

TEST(EmbeddingFile, EveryTruncationFailsAndExtraBytesAreIgnored) {
  const std::string good = serialize_embeddings(sample());
  // Tries the lengths 0 to 123. The reader goes by the counts in the file rather than by its
  // length, which is why 8 bytes after the end do no harm below.
  for (std::size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(decode(good.substr(0, n))) << n;
  auto longer = decode(good + "trailing");
  ASSERT_TRUE(longer);
  EXPECT_TRUE(same(*longer, sample()));
}

// ---- the disk cache ---------------------------------------------------------------------------

class DiskCache : public ::testing::Test {
 protected:
  // Must stay the same path that state_ receives as its embeddings folder, since the tests place
  // and look for files here directly.
  fs::path root() const { return dir_.path() / "embeddings"; }
  std::int64_t mtime(const fs::path& p) const {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mtim.tv_sec;
  }
  std::int64_t atime(const fs::path& p) const {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_atim.tv_sec;
  }
  static void set_times(const fs::path& p, std::int64_t access, std::int64_t modified) {
    // utimensat expects the access time first and the modification time second. The helper can use
    // ASSERT_EQ because it returns void, but a failure leaves only the helper, not the calling
    // test.
    const struct timespec t[2] = {{access, 0}, {modified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
  }
  // A sparse file of `bytes` at `modified`.
  void sparse(const fs::path& p, std::uint64_t bytes, std::int64_t modified) {
    fs::create_directories(p.parent_path());
    { std::ofstream(p, std::ios::binary); }
    // The times are set last, because creating and resizing the file both move its modification
    // time.
    fs::resize_file(p, bytes);
    set_times(p, modified, modified);
  }

  // Declared before state_, whose initializer reads its path, and so destroyed after it.
  test_support::TempDir dir_;
  SegmenterState state_{dir_.path() / "models", dir_.path() / "embeddings"};
};

TEST_F(DiskCache, AWriteReadsBackFromDiskAndTouchesOnlyTheModificationTime) {
  const Embeddings e = sample();
  state_.cache_embeddings(image(0), "m", std::make_shared<const Embeddings>(e));
  const fs::path file = state_.disk_path(image(0), "m");
  EXPECT_EQ(file, root() / "m" / (image(0).to_string() + ".bin"));
  ASSERT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(fs::file_size(file), serialize_embeddings(e).size());
  // An access time ahead of every other time, which no relatime rule moves on a read.
  constexpr std::int64_t kLater = 4000000000;
  // A modification time of 2000 seconds is far in the past, so a touch with the current time is
  // sure to show as larger.
  set_times(file, kLater, 2000);
  // The write also filled the memory cache; without this clear the next call would be answered
  // from there and the file neither read nor touched.
  state_.memory.lock_recover()->clear();
  auto read = state_.cached(image(0), "m");
  ASSERT_TRUE(read);
  EXPECT_TRUE(same(*read, e));
  EXPECT_GT(mtime(file), 2000);
  EXPECT_EQ(atime(file), kLater);
  // Now in memory: a second lookup leaves the file alone.
  set_times(file, kLater, 3000);
  EXPECT_TRUE(state_.cached(image(0), "m"));
  EXPECT_EQ(mtime(file), 3000);
}

TEST_F(DiskCache, ADamagedFileGivesNothingAndStays) {
  const fs::path file = state_.disk_path(image(1), "m");
  fs::create_directories(file.parent_path());
  std::string bytes = serialize_embeddings(sample());
  poke<std::int64_t>(bytes, 32 + 4 + 16, 2);  // counts and dimensions disagree
  test_support::write_bytes(file, bytes);
  EXPECT_FALSE(state_.cached(image(1), "m"));
  EXPECT_TRUE(fs::exists(file));
  // A folder in the file's place cannot be read either.
  fs::create_directories(state_.disk_path(image(2), "m"));
  EXPECT_FALSE(state_.cached(image(2), "m"));
}

TEST_F(DiskCache, PruningDeletesTheOldestUntilTheTreeFits) {
  // Set while the tree is still empty, because the setter prunes by itself and would otherwise
  // delete a file before the call under test.
  state_.set_disk_cache_budget_gb(1);
  const std::uint64_t mib400 = 400ull << 20;
  sparse(root() / "a" / "one.bin", mib400, 1);
  sparse(root() / "b" / "two.bin", mib400, 2);
  sparse(root() / "a" / "three.bin", mib400, 3);
  {
    // Held in a named variable so that the disk lock lasts through the pruning call, and released
    // at the end of the block. Three files of 400 MiB come to 1258291200 bytes, over the budget,
    // and two to 838860800, under it, so one deletion is enough. The path passed in is the file to
    // spare.
    auto held = state_.disk_lock.lock_recover();
    state_.prune_disk_cache_locked(root() / "a" / "three.bin");
  }
  EXPECT_FALSE(fs::exists(root() / "a" / "one.bin"));
  EXPECT_TRUE(fs::exists(root() / "b" / "two.bin"));
  EXPECT_TRUE(fs::exists(root() / "a" / "three.bin"));
  EXPECT_TRUE(fs::is_directory(root() / "a"));
}

TEST_F(DiskCache, ABudgetOfZeroSparesOnlyTheFileJustWritten) {
  sparse(root() / "a" / "old.bin", 100, 1);
  sparse(root() / "a" / ".leftover.01ARZ3NDEKTSV4RRFFQ69G5FAV.tmp", 100, 2);  // an interrupted write
  *state_.disk_budget_bytes.lock_recover() = 0;
  // Assigning the budget field directly prunes nothing, so both old files are still there when
  // this write starts. The write then prunes to 0 and spares its own file; the leftover temporary
  // file counts like the others.
  state_.cache_embeddings(image(0), "m", of_values(4));
  std::vector<DiskFile> files;
  collect_disk_files(root(), files);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, state_.disk_path(image(0), "m"));
  // Setting the budget to 0 spares nothing.
  state_.set_disk_cache_budget_gb(0);
  // Emptied first so that the check below cannot see entries from the earlier call.
  files.clear();
  collect_disk_files(root(), files);
  EXPECT_TRUE(files.empty());
  EXPECT_TRUE(fs::is_directory(root() / "m"));
}

TEST_F(DiskCache, ClearsOneModelOrEverything) {
  state_.cache_embeddings(image(0), "a", of_values(4));
  state_.cache_embeddings(image(0), "b", of_values(4));
  ASSERT_TRUE(state_.clear_model_disk_cache("a"));
  EXPECT_FALSE(fs::exists(root() / "a"));
  EXPECT_TRUE(fs::exists(state_.disk_path(image(0), "b")));
  EXPECT_TRUE(state_.memory.lock_recover()->contains(image(0), "a"));  // the memory cache stays
  EXPECT_TRUE(state_.clear_model_disk_cache("never-written"));
  ASSERT_TRUE(state_.clear_disk_cache());
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_EQ(state_.memory.lock_recover()->size(), 0u);
  // Inserted straight into memory, so the embeddings folder stays missing for the second clear.
  state_.memory.lock_recover()->insert(image(1), "a", of_values(4));
  ASSERT_TRUE(state_.clear_disk_cache());  // a missing folder is success, and memory still empties
  EXPECT_EQ(state_.memory.lock_recover()->size(), 0u);
}

TEST_F(DiskCache, AModelIdThatIsNoFolderNameDeletesNothing) {
  // Gives the refused ids something to hit: .. would reach the temporary folder, an empty id or a
  // dot the whole cache, and the id with a zero byte, cut short as a C path, this model's folder.
  state_.cache_embeddings(image(0), "a", of_values(4));
  test_support::write_bytes(dir_.path() / "outside.txt", "keep");
  for (std::string_view id : {std::string_view(""), std::string_view("."), std::string_view(".."),
                              std::string_view("a/.."), std::string_view("..\\x"), std::string_view("a\0b", 3)}) {
    auto cleared = state_.clear_model_disk_cache(id);
    ASSERT_FALSE(cleared) << id;
    EXPECT_EQ(cleared.error().code(), "segmenter.io_failed");
  }
  EXPECT_TRUE(fs::exists(state_.disk_path(image(0), "a")));
  EXPECT_TRUE(fs::exists(dir_.path() / "outside.txt"));
}

// A write killed before any of its file steps leaves the old file or the whole new one; the
// temporary file it may leave is counted and pruned by the next write.
TEST_F(DiskCache, AWriteKilledAtAnyStepLeavesTheOldFileOrTheNewOne) {
  const auto older = std::make_shared<const Embeddings>(sample());
  Embeddings next_value = sample();
  // Keeps 6 values to match the shape 1 × 2 × 3, or the file would be refused on reading. Old and
  // new files are therefore equally long and differ only in content.
  next_value.tensors[0].data.assign(6, 9.0f);
  const auto newer = std::make_shared<const Embeddings>(next_value);
  const fs::path file = state_.disk_path(image(0), "m");
  // Runs one write in a forked child, so that a kill ends the child and not the test, and returns
  // the raw wait status, where 0 means a normal exit with code 0. Faults are armed after the fork
  // and leave the parent untouched. Changes to the child's memory cache do not reach the parent
  // either; the two share only the files.
  auto child = [&](fault::Action action, std::uint64_t step) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      fault::arm(action, step);
      state_.cache_embeddings(image(0), "m", newer);
      // Read before disarming and before the report is written, so that the count covers the cache
      // write alone.
      const std::uint64_t seen = fault::steps_seen();
      fault::disarm();
      // A file carries the count back to the parent. _exit then skips the destructors, which would
      // otherwise delete the temporary folder the parent still uses.
      test_support::write_bytes(dir_.path() / "steps", std::to_string(seen));
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  };
  // The counting run must replace an existing file, as the killed runs in the loop do, for the
  // step numbers to match.
  state_.cache_embeddings(image(0), "m", older);
  ASSERT_EQ(child(fault::Action::Count, 0), 0);
  const std::uint64_t steps = std::stoull(test_support::read_bytes(dir_.path() / "steps"));
  // Guards against a loop that runs no steps and so passes without testing anything.
  ASSERT_GE(steps, 3u);
  for (std::uint64_t step = 1; step <= steps; ++step) {
    // Starts from an empty tree so that a leftover of the previous step cannot reach this one.
    fs::remove_all(root());
    state_.cache_embeddings(image(0), "m", older);
    const int status = child(fault::Action::Kill, step);
    // A child that exits normally did not reach the step, so the round would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << step;
    // The parent's memory still holds the older value from its own write and would hide whatever
    // the child left on disk.
    state_.memory.lock_recover()->clear();
    auto read = state_.cached(image(0), "m");
    ASSERT_TRUE(read) << "step " << step;
    EXPECT_TRUE(same(*read, *older) || same(*read, *newer)) << "step " << step;
    std::vector<DiskFile> files;
    collect_disk_files(root(), files);
    // The read above touched the file, so all times go back to 1 and the next write is clearly the
    // newest.
    for (const DiskFile& f : files) set_times(f.path, 1, 1);
    // Below the file's own size: every other file goes, an empty leftover too.
    *state_.disk_budget_bytes.lock_recover() = fs::file_size(file) - 1;
    // With a file of 124 bytes the budget is 123. At exactly 124 an empty leftover would still fit
    // and stay. The written file is over the budget itself but is spared, so one file remains. The
    // default budget is put back afterwards, as the next child's write must run under the same
    // budget as the counting run.
    state_.cache_embeddings(image(0), "m", older);
    files.clear();
    collect_disk_files(root(), files);
    EXPECT_EQ(files.size(), 1u) << "step " << step;
    *state_.disk_budget_bytes.lock_recover() = kDefaultDiskBudgetBytes;
  }
}

}  // namespace
}  // namespace kestrova::segmenter::session
