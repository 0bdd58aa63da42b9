/*
 * Checks that the total reported with a page always fits the state of the index the page was read
 * from, whether it was counted or taken from ScopeTotalCache. The fixture tests go through
 * ProjectIndex::list_images_page and the cache shared by the process, and tell a cached answer
 * from a counted one by the hit counter. The later tests use the cache, HeldFile and
 * scope_total_key directly. A kept total is found by path, file identity, revision and scope key,
 * so a change in one of them has to lead to a miss.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "index_fixtures.hpp"
#include "kestrova/project_store/index_total_cache.hpp"

namespace kestrova::project_store::index {
namespace {

using domain::WorkflowStatus;
using testing::BuiltIndex;
using testing::image_at_path;
namespace fs = std::filesystem;

// Every test starts from an empty process cache, so hits and misses are its own.
class TotalCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { cache().clear(); }
  static ScopeTotalCache& cache() { return ScopeTotalCache::process(); }

  // One item is enough by default because the total covers the whole scope, not the page. A failed
  // listing is recorded and gives an empty page, so the caller carries on with a total of 0.
  static IndexedImagePage page(const BuiltIndex& idx, const ImageScope& scope, std::uint64_t limit = 1) {
    auto p = ProjectIndex::list_images_page(idx.path, std::nullopt, std::nullopt, limit, scope);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().to_string());
    return p.value_or(IndexedImagePage{});
  }
  // The total a page reports, checked against a count of the scope on a fresh connection.
  static std::uint64_t checked_total(const BuiltIndex& idx, const ImageScope& scope) {
    // The page is read first and the count follows on another connection. The two are separate
    // snapshots, so this comparison holds only while nothing writes to the index; the test with a
    // concurrent writer compares in another way.
    const std::uint64_t total = page(idx, scope).total;
    auto db = ProjectIndex::connect(idx.path);
    EXPECT_TRUE(db.has_value());
    const ScopeClauses clauses = scope_clauses(scope);
    auto st = db->prepare("SELECT COUNT(*) FROM images" + where_sql(clauses.clauses));
    EXPECT_TRUE(st.has_value());
    int i = 1;
    // The scopes used here bind only text. A scope that bound an integer would make std::get
    // throw.
    for (const auto& v : clauses.values) (void)st->bind(i++, std::string_view(std::get<std::string>(v)));
    EXPECT_TRUE(st->step().value_or(false));
    // A failed read becomes -1, which no total equals, so it shows up as a mismatch.
    EXPECT_EQ(static_cast<std::int64_t>(total), st->column_i64(0).value_or(-1));
    return total;
  }
  // Counts over the whole cache, so the tests compare it before and after a step.
  static std::uint64_t hits() { return cache().stats().hits; }
};

ImageScope with_status(WorkflowStatus status) {
  ImageScope s;
  s.status = status;
  return s;
}

// Two unreviewed images, one approved and one skipped. The records are kept as members because a
// projection takes a whole record: a case copies one, changes a field and sends it back. They are
// initialised before the constructor body runs, so build sees them complete.
struct Four : BuiltIndex {
  domain::ImageRecord a = image_at_path("a.jpg");
  domain::ImageRecord b = image_at_path("b.jpg", WorkflowStatus::Approved, 1000);
  domain::ImageRecord c = image_at_path("c.jpg");
  domain::ImageRecord d = image_at_path("d.jpg", WorkflowStatus::Skipped);
  Four() { build({a, b, c, d}); }
};

TEST_F(TotalCacheTest, EveryKindOfWriteBetweenTwoPagesChangesTheReportedTotal) {
  const domain::ReviewSetId set = domain::ReviewSetId::generate();
  struct Case {
    const char* name;
    ImageScope scope;
    // The return type is void because a failed ASSERT returns from the function it stands in. It
    // leaves only the lambda, and the check of the change after it still runs.
    std::function<void(Four&)> write;
    std::int64_t change;
  };
  ImageScope in_set;
  in_set.review_set_id = set;
  ImageScope tagged;
  tagged.qc = QcFilter{QcFilter::Any{}};
  // The totals go from 4 to 5 for all images, from 1 to 2 for approved, and from 0 to 1 for
  // tagged. The membership write moves two images in one call, from 0 to 2.
  const std::vector<Case> cases = {
      {"an image added", ImageScope{},
       [](Four& f) {
         std::vector<ImageProjection> one = {{image_at_path("e.jpg"), {}}};
         ASSERT_TRUE(ProjectIndex::update_images_projection(f.path, one));
       },
       +1},
      {"a status set", with_status(WorkflowStatus::Approved),
       [](Four& f) {
         auto approved = f.a;
         approved.workflow_status = WorkflowStatus::Approved;
         std::vector<ImageProjection> one = {{approved, {}}};
         ASSERT_TRUE(ProjectIndex::update_images_projection(f.path, one));
       },
       +1},
      {"a tag set", tagged,
       [](Four& f) {
         auto blurry = f.c;
         blurry.qc_tags = {domain::QcTag(domain::QcTag::Kind::Blurry)};
         std::vector<ImageProjection> one = {{blurry, {}}};
         ASSERT_TRUE(ProjectIndex::update_images_projection(f.path, one));
       },
       +1},
      {"review-set membership", in_set,
       [&](Four& f) {
         ASSERT_TRUE(ProjectIndex::set_review_set_membership(f.path, {{f.a.id, set}, {f.d.id, set}}));
       },
       +2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Four f;
    const std::uint64_t before = checked_total(f, tc.scope);
    // Taken after the first page, which had to count because this index file is new. The next page
    // then adds exactly one hit.
    const std::uint64_t hits_before = hits();
    EXPECT_EQ(checked_total(f, tc.scope), before);
    EXPECT_EQ(hits(), hits_before + 1) << "the second page of an unchanged scope is answered from the cache";
    tc.write(f);
    const std::uint64_t after = checked_total(f, tc.scope);
    EXPECT_EQ(static_cast<std::int64_t>(after) - static_cast<std::int64_t>(before), tc.change);
    // Still one hit more than before the write: the page after it was counted afresh, not answered
    // with the old total.
    EXPECT_EQ(hits(), hits_before + 1);
  }
}

TEST_F(TotalCacheTest, ARebuiltOrSwappedIndexNeverReportsAStaleTotal) {
  struct Case {
    const char* name;
    // Replaces the index of three images with one of five.
    std::function<void(BuiltIndex&, const std::vector<domain::ImageRecord>&)> replace;
    // When the new file comes back at the old revision, path, revision and scope all match the
    // kept entry, and only the file's identity tells the two apart.
    bool revision_repeats;
  };
  const std::vector<Case> cases = {
      {"rebuilt from a new generation and swapped in",
       [](BuiltIndex& idx, const auto& five) { idx.build(five, {}, testing::three_classes(), "gen-2"); },
       false},
      {"deleted and built again at the same revision",
       [](BuiltIndex& idx, const auto& five) {
         // The write-ahead log and its shared memory file belong to the database beside them, so
         // they go together with it. Removing one that does not exist is no error.
         for (const auto* suffix : {"", "-wal", "-shm"}) fs::remove(sidecar(idx.path, suffix));
         idx.build(five);
       },
       true},
      {"damaged in place, quarantined and built again at revision 1",
       [](BuiltIndex& idx, const auto& five) {
         // This overwrites the database header, so the listing has to fail. Answering with the
         // kept total of 3 would hide the damage.
         testing::write_bytes(idx.path, std::string(8192, 'x'));
         EXPECT_FALSE(ProjectIndex::list_images_page(idx.path, std::nullopt, std::nullopt, 1, ImageScope{}));
         idx.build(five);
       },
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    BuiltIndex idx;
    std::vector<domain::ImageRecord> images;
    for (int i = 0; i < 5; ++i) images.push_back(image_at_path("i" + std::to_string(i) + ".jpg"));
    idx.build({images.begin(), images.begin() + 3});
    const std::uint64_t old_revision = idx.revision();
    EXPECT_EQ(checked_total(idx, ImageScope{}), 3u);
    // The second read finds the total kept by the first, so an old entry is in place when the file
    // is replaced.
    EXPECT_EQ(checked_total(idx, ImageScope{}), 3u);
    // The word struct is needed because stat is also the name of the function called below.
    struct stat old_file {};
    ASSERT_EQ(::stat(idx.path.c_str(), &old_file), 0);

    tc.replace(idx, images);
    struct stat new_file {};
    ASSERT_EQ(::stat(idx.path.c_str(), &new_file), 0);
    // A file system may give a freed inode number to the next file. With the same number and a
    // repeated revision, the old total of 3 could be found for the new file.
    EXPECT_NE(new_file.st_ino, old_file.st_ino) << "the cache keeps the old file's inode from being reused";
    EXPECT_EQ(idx.revision() == old_revision, tc.revision_repeats);
    EXPECT_EQ(checked_total(idx, ImageScope{}), 5u);
    // The cache is not cleared between the cases, so a count of 1 also shows that nothing is still
    // held from the index of an earlier case.
    EXPECT_EQ(cache().held_files(), 1u) << "the file that left the path is no longer held";
  }
}

TEST_F(TotalCacheTest, ScopesAtOneRevisionKeepTheirOwnTotals) {
  BuiltIndex idx;
  auto blurry = image_at_path("t/blurry.jpg");
  blurry.qc_tags = {domain::QcTag(domain::QcTag::Kind::Blurry)};
  auto dark = image_at_path("t/dark.jpg", WorkflowStatus::Approved, 5);
  dark.qc_tags = {domain::QcTag::other("dark")};
  dark.split = domain::DatasetSplit::Train;
  auto plain = image_at_path("plain.jpg", WorkflowStatus::Approved, 7);
  plain.split = domain::DatasetSplit::Train;
  idx.build({blurry, dark, plain, image_at_path("other.jpg", WorkflowStatus::Skipped)});
  const domain::ReviewSetId set = domain::ReviewSetId::generate();
  // Done before the first page is read, so both rounds below see one and the same revision.
  ASSERT_TRUE(ProjectIndex::set_review_set_membership(idx.path, {{plain.id, set}}));

  auto scope = [](std::function<void(ImageScope&)> fill) {
    ImageScope s;
    fill(s);
    return s;
  };
  auto ids = [](std::vector<domain::ImageId> list) {
    return std::make_shared<const std::vector<domain::ImageId>>(std::move(list));
  };
  // The Unassigned split covers the blurry and the skipped image. An empty tag list or id list is
  // a filter that matches nothing, not a missing filter, so both give 0 and not 4. The random
  // review set gives 0 as well, although another set has a member.
  const std::vector<std::pair<ImageScope, std::uint64_t>> cases = {
      {ImageScope{}, 4},
      {with_status(WorkflowStatus::Approved), 2},
      {with_status(WorkflowStatus::Unreviewed), 1},
      {with_status(WorkflowStatus::Conflict), 0},
      {scope([](ImageScope& s) { s.split = domain::DatasetSplit::Train; }), 2},
      {scope([](ImageScope& s) { s.split = domain::DatasetSplit::Unassigned; }), 2},
      {scope([&](ImageScope& s) { s.review_set_id = set; }), 1},
      {scope([](ImageScope& s) { s.review_set_id = domain::ReviewSetId::generate(); }), 0},
      {scope([](ImageScope& s) { s.qc = QcFilter{QcFilter::Any{}}; }), 2},
      {scope([](ImageScope& s) { s.qc = QcFilter{QcFilter::None{}}; }), 2},
      {scope([](ImageScope& s) { s.qc = QcFilter{QcFilter::Tags{{"blurry"}}}; }), 1},
      {scope([](ImageScope& s) { s.qc = QcFilter{QcFilter::Tags{{"blurry", "other:dark"}}}; }), 2},
      {scope([](ImageScope& s) { s.qc = QcFilter{QcFilter::Tags{{}}}; }), 0},
      {scope([&](ImageScope& s) { s.ids = ids({blurry.id}); }), 1},
      {scope([&](ImageScope& s) { s.ids = ids({blurry.id, dark.id}); }), 2},
      {scope([&](ImageScope& s) { s.ids = ids({}); }), 0},
      {scope([](ImageScope& s) {
         // Approved and Train leave two images; asking for no tags drops the one tagged dark, so 1
         // remains.
         s.status = WorkflowStatus::Approved;
         s.split = domain::DatasetSplit::Train;
         s.qc = QcFilter{QcFilter::None{}};
       }),
       1},
  };
  // Twice round: the second round is answered from the cache, each scope with its own total.
  for (int round = 0; round < 2; ++round) {
    const std::uint64_t hits_before = hits();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(checked_total(idx, cases[i].first), cases[i].second);
    }
    // No hit in the first round proves that the keys are all different: two scopes with one key
    // would give a hit there, and the later one would report the other's total.
    EXPECT_EQ(hits() - hits_before, round == 0 ? 0u : cases.size());
  }
  // The order is not a condition: the same filter in the other order shares its total.
  ImageScope approved_desc = with_status(WorkflowStatus::Approved);
  approved_desc.order = ImageOrder::ApprovedDesc;
  const std::uint64_t hits_before = hits();
  EXPECT_EQ(checked_total(idx, approved_desc), 2u);
  EXPECT_EQ(hits(), hits_before + 1);
}

TEST_F(TotalCacheTest, ConcurrentReadersAlwaysReportTheirSnapshotsTotal) {
  BuiltIndex idx;
  idx.build({image_at_path("a.jpg"), image_at_path("b.jpg", WorkflowStatus::Skipped)});
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int i = 0; i < 30; ++i) {
      std::vector<ImageProjection> one = {{image_at_path("w/" + std::to_string(i) + ".jpg"), {}}};
      // Leaving the loop on a failed write still reaches the line that sets done, so the readers
      // are not kept waiting.
      if (!ProjectIndex::update_images_projection(idx.path, one)) break;
    }
    done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> mismatches = 0;
  for (int r = 0; r < 4; ++r) {
    // r is captured by value because the loop changes it while the threads run. The rest may be
    // captured by reference, since every thread is joined before these variables go out of scope.
    readers.emplace_back([&, r] {
      const ImageScope scope = r % 2 == 0 ? ImageScope{} : with_status(WorkflowStatus::Unreviewed);
      // At least 60 pages each, and on until the writer has finished, so reads and writes overlap
      // on slow machines too. The limit further down ends the loop in any case.
      for (int i = 0; i < 60 || !done; ++i) {
        auto p = ProjectIndex::list_images_page(idx.path, std::nullopt, std::nullopt, 1000, scope);
        // There are at most 32 images and the page takes 1000, so the items are the whole scope,
        // read with the total. This needs no second count, which could see a later state. A failed
        // listing counts as a mismatch too.
        if (!p || p->total != p->items.size()) ++mismatches;
        if (i > 10000) break;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  // The readers ask for at least 240 pages, while 30 writes and two scopes give no more than 62
  // different states, so pages repeat. Without this check the test would also pass with a cache
  // that never answers.
  EXPECT_GT(hits(), 0u);
}

// ---- the cache on its own ----------------------------------------------------------------------

struct Files {
  testing::TempDir dir;
  fs::path at(std::string_view name) const {
    const fs::path p = dir / name;
    // The cache tests never open the file as a database, so one byte will do. An existing file is
    // left alone, which keeps its identity when the same name is asked for again.
    if (!fs::exists(p)) testing::write_bytes(p, "x");
    return p;
  }
  // Each call opens the file anew, and the caller owns the result. Several holds on one file
  // report the same identity.
  static HeldFile hold(const fs::path& p) {
    auto held = HeldFile::open(p);
    EXPECT_TRUE(held.has_value());
    return std::move(*held);
  }
};

TEST(ScopeTotalCache, KeepsAtMostItsCapacityDroppingTheLeastRecentlyUsed) {
  Files files;
  const fs::path p = files.at("a.sqlite");
  ScopeTotalCache cache(3);
  const FileIdentity id = Files::hold(p).identity();
  for (std::uint64_t k = 0; k < 3; ++k) cache.insert(p, Files::hold(p), 7, "k" + std::to_string(k), k);
  EXPECT_EQ(cache.find(p, id, 7, "k0"), 0u);  // k0 is now the most recent; k1 the oldest
  cache.insert(p, Files::hold(p), 7, "k3", 3);
  EXPECT_EQ(cache.size(), 3u);
  // A lookup counts as use: k0 was read just before k3 came in, so k1 had gone unused the longest
  // and made room.
  EXPECT_EQ(cache.find(p, id, 7, "k1"), std::nullopt);
  EXPECT_EQ(cache.find(p, id, 7, "k0"), 0u);
  EXPECT_EQ(cache.find(p, id, 7, "k3"), 3u);
  EXPECT_EQ(cache.find(p, id, 8, "k3"), std::nullopt) << "another revision is another state";
  // Four inserts each brought a hold of their own, but the entries are for one file and one hold
  // is enough for them.
  EXPECT_EQ(cache.held_files(), 1u);
}

TEST(ScopeTotalCache, ANewFileAtThePathOrANewerRevisionRetiresWhatWasKept) {
  Files files;
  const fs::path p = files.at("a.sqlite");
  const fs::path other = files.at("b.sqlite");
  ScopeTotalCache cache;
  HeldFile first = Files::hold(p);
  // Read before the hold is moved into the cache on the next line; afterwards it can no longer be
  // asked.
  const FileIdentity first_id = first.identity();
  cache.insert(p, std::move(first), 1, "all", 10);
  cache.insert(other, Files::hold(other), 1, "all", 99);
  // The key differs from the first one, so nothing is overwritten. It is the higher revision that
  // removes the entry for revision 1.
  cache.insert(p, Files::hold(p), 2, "approved", 4);
  EXPECT_EQ(cache.find(p, first_id, 1, "all"), std::nullopt) << "older revisions of a file are dropped";
  EXPECT_EQ(cache.find(p, first_id, 2, "approved"), 4u);

  // Another file takes the path (a swap): what was kept for the old one goes, hold included.
  ASSERT_EQ(std::rename(other.c_str(), p.c_str()), 0);
  const FileIdentity swapped = Files::hold(p).identity();
  ASSERT_NE(swapped, first_id);
  // The lookup itself does the clearing: seeing a new identity at this path, it drops the entry
  // and the hold of the old file, as the two counts below show.
  EXPECT_EQ(cache.find(p, swapped, 2, "approved"), std::nullopt);
  EXPECT_EQ(cache.size(), 1u);  // other's entry, kept under its own path until that file goes
  EXPECT_EQ(cache.held_files(), 1u);
  cache.insert(p, Files::hold(p), 2, "approved", 5);
  EXPECT_EQ(cache.size(), 2u);  // one file under two names: two harmless entries
  EXPECT_EQ(cache.find(p, swapped, 2, "approved"), 5u);

  const ScopeTotalCache::Stats stats = cache.stats();
  // The hits are the totals 4 and 5. The misses are the dropped revision 1 and the first lookup
  // after the swap. Inserts count as neither.
  EXPECT_EQ(stats.hits, 2u);
  EXPECT_EQ(stats.misses, 2u);
}

TEST(ScopeTotalCache, AKeyPastTheByteBudgetIsNotKept) {
  Files files;
  const fs::path p = files.at("a.sqlite");
  ScopeTotalCache cache;
  // One byte over the limit, the shortest key that is refused.
  const std::string huge(ScopeTotalCache::kMaxKeyBytes + 1, 'k');
  cache.insert(p, Files::hold(p), 1, huge, 1);
  EXPECT_EQ(cache.size(), 0u);
  // The hold passed in with a refused entry has to go as well, or the file would stay open with no
  // entry left to release it.
  EXPECT_EQ(cache.held_files(), 0u);
}

TEST(HeldFile, TellsWhetherThePathStillNamesIt) {
  Files files;
  const fs::path p = files.at("a.sqlite");
  const fs::path replacement = files.at("b.sqlite");
  const HeldFile held = Files::hold(p);
  EXPECT_TRUE(held.still_at(p));
  EXPECT_FALSE(held.unlinked());
  // The rename takes away the old file's only name. The file lives on through the open hold, so it
  // is both absent from the path and unlinked.
  ASSERT_EQ(std::rename(replacement.c_str(), p.c_str()), 0);
  EXPECT_FALSE(held.still_at(p));
  EXPECT_TRUE(held.unlinked());
  EXPECT_FALSE(HeldFile::open(files.dir / "missing.sqlite").has_value());
  EXPECT_FALSE(HeldFile::open(files.dir.path()).has_value()) << "a folder is not an index file";
}

TEST(ScopeTotalKey, DiffersWheneverTheConditionsOrValuesDiffer) {
  // Neighbouring scopes differ in one respect that a careless key would lose: where one value ends
  // and the next begins ("xy" and "z" against "x" and "yz"), how the conditions are divided, and
  // whether a 1 is a number or text. A shared key would give one scope the total of another.
  const std::vector<ScopeClauses> scopes = {
      {},
      {{"a = ?", "b = ?"}, {std::string("xy"), std::string("z")}},
      {{"a = ?", "b = ?"}, {std::string("x"), std::string("yz")}},
      {{"a = ? AND b = ?"}, {std::string("x"), std::string("yz")}},
      {{"a = ?"}, {std::int64_t{1}}},
      {{"a = ?"}, {std::string("1")}},
      {{"a = ?"}, {std::string("i1;")}},
  };
  // Each scope is also compared with itself, which shows that building a key twice gives the same
  // key.
  for (std::size_t i = 0; i < scopes.size(); ++i)
    for (std::size_t j = 0; j < scopes.size(); ++j)
      EXPECT_EQ(scope_total_key(scopes[i]) == scope_total_key(scopes[j]), i == j) << i << " vs " << j;
}

}  // namespace
}  // namespace kestrova::project_store::index
