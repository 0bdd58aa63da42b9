// A dataset's project folder as another device may leave it on a share: one of its folders (or
// the folder itself) a link to a folder of this computer. Every write (a replacement, an
// exclusive create, an append, a folder, a removal) is refused naming the link, and nothing is
// made, changed or removed outside; a link that stays inside the dataset is still followed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "kestrova/platform/beneath.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/events.hpp"
#include "kestrova/project_store/leases.hpp"
#include "kestrova/project_store/presence.hpp"
#include "kestrova/project_store/review_sets.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "support/corpus.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store {
namespace {

namespace fs = std::filesystem;
using testing::list_names;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using ::testing::HasSubstr;

const std::string kLeadsOut(platform::beneath::kLeadsOutMessage);

// Every file and folder below `folder`, as paths relative to it.
std::vector<std::string> everything_below(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) out.push_back(fs::relative(entry.path(), folder));
  std::sort(out.begin(), out.end());
  return out;
}

class LinkedOut : public ::testing::Test {
 protected:
  fs::path root() const { return dir / "dataset"; }
  fs::path kestrova() const { return root() / ".kestrova"; }
  // `folder` (below the dataset) made a link to a folder outside that holds one file of this
  // computer.
  void link_out(const fs::path& folder) {
    fs::create_directories((root() / folder).parent_path());
    fs::remove_all(root() / folder);
    fs::create_directories(outside);
    write_bytes(outside / "mine.txt", "this computer's");
    fs::create_symlink(outside, root() / folder);
  }
  void expect_outside_untouched() { EXPECT_EQ(everything_below(outside), std::vector<std::string>{"mine.txt"}); }

  TempDir dir;
  const fs::path outside = dir / "outside";
};

// Each way of writing, at a place below each folder a share's project folder holds.
TEST_F(LinkedOut, EveryWriteBelowALinkOutIsRefusedNamingTheLink) {
  const std::vector<fs::path> folders = {".kestrova",           ".kestrova/leases",
                                         ".kestrova/presence",  ".kestrova/changes",
                                         ".kestrova/workspace", ".kestrova/workspace/generations",
                                         ".kestrova/workspace/claims", ".kestrova/workspace/masks"};
  struct Write {
    const char* what;
    std::function<std::string(const fs::path& file)> run;  // the error's text, or "written"
  };
  const std::vector<Write> writes = {
      {"replace", [](const fs::path& f) {
         auto r = atomic::write_replacing(f, "x", atomic::Durability::durable);
         return r ? std::string("written") : r.error().to_string();
       }},
      {"exclusive create", [](const fs::path& f) {
         auto r = atomic::create_exclusive(f, "x");
         return r ? std::string("written") : r.error().to_string();
       }},
      {"append", [](const fs::path& f) {
         auto r = atomic::append_jsonl_line(f, "{}");
         return r ? std::string("written") : r.error().to_string();
       }},
      {"folder", [](const fs::path& f) {
         auto r = atomic::create_dir_all(f);
         return r ? std::string("written") : r.error().text();
       }},
  };
  for (const fs::path& folder : folders) {
    SCOPED_TRACE(folder.string());
    fs::remove_all(root());
    fs::remove_all(outside);
    link_out(folder);
    for (const Write& write : writes) {
      SCOPED_TRACE(write.what);
      const std::string said = write.run(root() / folder / "deeper" / "file");
      EXPECT_THAT(said, HasSubstr((root() / folder).string()));
      EXPECT_THAT(said, HasSubstr(kLeadsOut));
      expect_outside_untouched();
    }
    // Nor is a file removed or moved through it.
    EXPECT_FALSE(atomic::remove_file(root() / folder / "mine.txt"));
    EXPECT_FALSE(atomic::rename_in_folder(root() / folder / "mine.txt", root() / folder / "moved.txt"));
    expect_outside_untouched();
  }
}

TEST_F(LinkedOut, ALinkThatStaysInsideTheDatasetIsWrittenThrough) {
  fs::create_directories(root() / "kept/leases");
  fs::create_directories(kestrova());
  fs::create_symlink("../kept/leases", kestrova() / "leases");
  ASSERT_TRUE(atomic::write_replacing(kestrova() / "leases/a.json", "a", atomic::Durability::durable));
  ASSERT_TRUE(atomic::append_jsonl_line(kestrova() / "leases/log.jsonl", "{}"));
  EXPECT_EQ(read_bytes(root() / "kept/leases/a.json"), "a");
  EXPECT_EQ(read_bytes(root() / "kept/leases/log.jsonl"), "{}\n");
}

// A file that is itself a link out: a replacement replaces the link, an exclusive create finds
// it taken, an append refuses it; the file it names is never written.
TEST_F(LinkedOut, AFileThatIsALinkOutIsNeverWrittenThrough) {
  fs::create_directories(kestrova() / "changes");
  fs::create_directories(outside);
  write_bytes(outside / "mine.txt", "this computer's");
  const fs::path log = kestrova() / "changes/events-dev.jsonl";
  fs::create_symlink(outside / "mine.txt", log);
  auto appended = atomic::append_jsonl_line(log, "{}");
  ASSERT_FALSE(appended);
  EXPECT_THAT(appended.error().to_string(), HasSubstr(kLeadsOut));
  auto created = atomic::create_exclusive(log, "x");
  ASSERT_TRUE(created);
  EXPECT_FALSE(*created);
  ASSERT_TRUE(atomic::write_replacing(log, "replaced", atomic::Durability::durable));
  EXPECT_FALSE(fs::is_symlink(log));
  EXPECT_EQ(read_bytes(log), "replaced");
  EXPECT_EQ(read_bytes(outside / "mine.txt"), "this computer's");
}

// An append never waits on a pipe where the log belongs.
TEST_F(LinkedOut, AnAppendToAPipeFailsAtOnce) {
  fs::create_directories(kestrova() / "changes");
  const fs::path log = kestrova() / "changes/events-dev.jsonl";
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  auto appended = atomic::append_jsonl_line(log, "{}");
  ASSERT_FALSE(appended);
  EXPECT_THAT(appended.error().to_string(), HasSubstr("it is not a regular file"));
}

// Two devices on a share whose leases folder is a link out: the read refuses the link, so the
// write must too, or each device would be granted the lease the other holds.
TEST_F(LinkedOut, ALeaseThatCannotBeWrittenInsideIsGrantedToNoDevice) {
  link_out(".kestrova/leases");
  const auto me = domain::DeviceId::generate(), other = domain::DeviceId::generate();
  for (const std::string_view key : {std::string_view(leases::kProjectLeaseKey), std::string_view("img_01J00000000000000000000000")}) {
    SCOPED_TRACE(key);
    for (const auto& device : {me, other}) {
      const auto outcome = leases::acquire(root(), key, domain::UserId::generate(), device, "someone");
      ASSERT_TRUE(std::holds_alternative<leases::Refused>(outcome));
      EXPECT_THAT(std::get<leases::Refused>(outcome).reason, HasSubstr(kLeadsOut));
      EXPECT_FALSE(leases::current_holder(root(), key));
    }
  }
  expect_outside_untouched();
}

TEST_F(LinkedOut, PresenceAReviewSetAndAGenerationAreNotWrittenOutside) {
  const auto device = domain::DeviceId::generate();
  link_out(".kestrova/presence");
  auto heartbeat = presence::heartbeat(root(), domain::UserId::generate(), device, "someone", std::nullopt);
  ASSERT_FALSE(heartbeat);
  EXPECT_THAT(heartbeat.error().to_string(), HasSubstr(kLeadsOut));
  expect_outside_untouched();

  fs::remove_all(outside);
  link_out(".kestrova");
  auto sets = review_sets::write_review_sets(root(), {}, 0);
  ASSERT_FALSE(sets);
  EXPECT_THAT(sets.error().to_string(), HasSubstr(kLeadsOut));
  expect_outside_untouched();

  fs::remove_all(root());
  fs::remove_all(outside);
  const auto sample = testing::sample_corpus(2, 1);
  auto first = workspace::write_materialized(root(), sample.images, sample.annotations);
  ASSERT_TRUE(first);
  link_out(".kestrova/workspace/generations");
  auto next = workspace::write_materialized_over(root(), sample.images, sample.annotations, *first);
  ASSERT_FALSE(next);
  EXPECT_THAT(next.error().to_string(), HasSubstr(kLeadsOut));
  EXPECT_EQ((*workspace::read_generation_manifest(root()))->generation_id, *first);
  expect_outside_untouched();
}

}  // namespace
}  // namespace kestrova::project_store
