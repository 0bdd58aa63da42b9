// What other devices, or people with access to the share, can leave in a shared project's
// .kestrova folder: claims of sends that never finished, a folder linked to one of this
// computer, a change log or review-set file of a gibibyte. None of it locks the share for good,
// takes a write out of it, or is read and copied whole. A folder on this machine stands for the
// share; each device has its own app-data folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/collaboration/leases.hpp"
#include "commands/collaboration/presence.hpp"
#include "commands/project/close.hpp"
#include "commands/project/open.hpp"
#include "commands/review_sets/commands.hpp"
#include "commands/workspace/commit.hpp"
#include "kestrova/platform/beneath.hpp"
#include "kestrova/project_store/events.hpp"
#include "kestrova/project_store/review_sets.hpp"
#include "support/sync_exchange.hpp"

namespace kestrova::desktop::commands::sync {
namespace {
namespace fs = std::filesystem;
namespace ws = project_store::workspace;
namespace leases = project_store::leases;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

// Every file and folder below `folder`, relative to it.
std::vector<std::string> below(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) out.push_back(fs::relative(entry.path(), folder));
  std::sort(out.begin(), out.end());
  return out;
}

// A claim of a send that stopped before its rename, left long ago.
void leave_claim(const fs::path& claims, const std::string& base, int slot) {
  const fs::path claim = claims / (base + "." + std::to_string(slot) + ".claim");
  testing::write_text(claim, "01J0000000000000000000000B\n");
  struct stat st {};
  ASSERT_EQ(::stat(claim.c_str(), &st), 0);
  const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec - 600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, claim.c_str(), times, 0), 0);
}

class LeftBehind : public fixtures::ExchangeFixture {
 protected:
  void SetUp() override {
    make_share();
    snapshot({"share", "app"});
  }
  fs::path claims() const { return ws::workspace_folder(remote()) / "claims"; }
  std::string shared_generation() { return (*ws::read_generation_manifest(remote()))->generation_id; }
  // A device with the share open in place.
  std::shared_ptr<state::AppState> open_directly(const std::string& name) {
    auto on = device(name);
    auto opened = project::project_open_from(remote().string(), *on, [] { return false; });
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
    return on;
  }
};

// Sixteen sends killed before their rename, or sixteen claims planted: the next send, and a commit
// in the share opened in place, still go through.
TEST_F(LeftBehind, SixteenClaimsLeftBehindLockNeitherASendNorACommit) {
  for (int slot = 1; slot <= 16; ++slot) leave_claim(claims(), shared_generation(), slot);
  change(local(), 1, 41);
  const Json sent = push();
  ASSERT_EQ(sent["type"], "pushed") << sent.dump();
  EXPECT_EQ(corpus(remote()).images[1].width, 41u);

  auto on = open_directly("direct");
  for (int slot = 1; slot <= 16; ++slot) leave_claim(claims(), shared_generation(), slot);
  {
    auto open = on->open_project.lock_recover();
    editing::OpenProject& p = **open;
    p.record(p.image_records[2].id)->width = 42;
    p.touch_image(p.image_records[2].id);
    p.has_uncommitted_changes = true;
  }
  auto committed = workspace::commit(*on);
  ASSERT_TRUE(committed) << committed.error().message;
  EXPECT_EQ(corpus(remote()).images[2].width, 42u);
  ASSERT_TRUE(project::close_project(*on, true));
}

// Each folder of the share's .kestrova (and the folder itself) a link to a folder of this
// computer: no lease, presence record, review set or send is written through it, no device is
// granted the lease, and nothing is made or changed there.
TEST_F(LeftBehind, AFolderLinkedOutOfTheShareTakesNoWriteOutOfIt) {
  const std::vector<std::string> folders = {".kestrova/leases", ".kestrova/presence", ".kestrova/changes",
                                            ".kestrova/workspace/generations", ".kestrova/workspace/claims",
                                            ".kestrova/workspace/masks", ".kestrova"};
  const std::string kLeadsOut(platform::beneath::kLeadsOutMessage);
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    restore({"share", "app"});
    fs::remove_all(app_data("first"));
    fs::remove_all(app_data("second"));
    devices.erase("first");
    devices.erase("second");
    auto first = open_directly("first");
    auto second = open_directly("second");
    // This device's send carries a mask: its tiles go to the share's masks folder.
    auto painted = corpus(local());
    const std::string mask = "m" + std::to_string(painted.annotations.size());
    painted.annotations.push_back(testing::mask_on(images[1].id, mask));
    painted.images[1].revision += 1;
    testing::write_text(local() / ".kestrova/workspace/masks" / mask / "0_0.bin", "tile");
    ASSERT_TRUE(ws::write_materialized(local(), painted.images, painted.annotations));
    // The share's own files moved out with the folder, a link to them left in its place.
    const fs::path outside = dir.path() / "outside" / fs::path(folder).filename();
    fs::remove_all(outside);
    fs::create_directories(outside.parent_path());
    fs::create_directories(remote() / folder);
    fs::rename(remote() / folder, outside);
    fs::create_symlink(outside, remote() / folder);
    const auto before = below(outside);

    const std::string key = images[0].id.to_string();
    for (const auto& on : {first, second}) {
      for (const std::string_view lease_key : {std::string_view(key), std::string_view(leases::kProjectLeaseKey)}) {
        auto granted = collaboration::lease_acquire(*on, lease_key);
        if (folder == ".kestrova/leases" || folder == ".kestrova") {
          ASSERT_FALSE(granted) << "granted through the link";
          EXPECT_EQ(granted.error().code, collaboration::kLeaseRefusedCode);
          EXPECT_THAT(granted.error().message, HasSubstr(kLeadsOut));
        }
      }
      auto beat = collaboration::presence_heartbeat(*on, std::nullopt);
      if (folder == ".kestrova/presence" || folder == ".kestrova") {
        ASSERT_FALSE(beat);
        EXPECT_THAT(beat.error().message, HasSubstr(kLeadsOut));
      }
    }
    auto current = review_sets::reload(*first);
    auto saved = review_sets::save(*first, {}, current ? current->revision : 0);
    if (folder == ".kestrova") {
      EXPECT_FALSE(saved);
    }
    const Json sent = push();
    if (folder == ".kestrova/workspace/generations" || folder == ".kestrova/workspace/claims" ||
        folder == ".kestrova/workspace/masks" || folder == ".kestrova") {
      EXPECT_NE(sent["type"], "pushed") << sent.dump();
    }
    EXPECT_EQ(below(outside), before) << "written through the link";
    for (const auto& on : {first, second}) ASSERT_TRUE(project::close_project(*on, true));
  }
}

// A change log and a review-set file of a gibibyte on the share (sparse: they take no disk):
// a refresh and a send still end, read neither whole and copy neither into the local copy.
TEST_F(LeftBehind, AGibibyteChangeLogOrReviewSetFileIsNeitherReadWholeNorCopied) {
  const auto other = domain::DeviceId::generate();
  const fs::path log = project_store::events::device_events_path(remote(), other);
  const fs::path sets = project_store::review_sets::review_sets_path(remote());
  for (const fs::path& planted : {log, sets}) {
    testing::write_text(planted, "");
    fs::resize_file(planted, std::uintmax_t{1} << 30);
  }
  change(remote(), 1, 44);
  const Json fetched = refresh();
  ASSERT_EQ(fetched["type"], "refreshed") << fetched.dump();
  EXPECT_EQ(fetched["outcome"]["reviewSetsUpdated"], false);
  EXPECT_EQ(corpus(local()).images[1].width, 44u);
  EXPECT_FALSE(fs::exists(project_store::events::device_events_path(local(), other)));
  EXPECT_FALSE(fs::exists(project_store::review_sets::review_sets_path(local())));
  change(local(), 2, 45);
  const Json sent = push();
  ASSERT_EQ(sent["type"], "pushed") << sent.dump();
  EXPECT_EQ(corpus(remote()).images[2].width, 45u);
  EXPECT_EQ(fs::file_size(sets), std::uintmax_t{1} << 30) << "the share's file was not replaced";
}

}  // namespace
}  // namespace kestrova::desktop::commands::sync
