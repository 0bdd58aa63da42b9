// A dataset's own files as another device may leave them on a share: a pipe, a folder or a link
// out of the dataset where a file belongs, a file far larger than any real one, an id of
// megabytes. Every reader answers at once, names the file and opens nothing outside.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../src/file_io.hpp"
#include "kestrova/platform/beneath.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/sha256.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/events.hpp"
#include "kestrova/project_store/exports.hpp"
#include "kestrova/project_store/leases.hpp"
#include "kestrova/project_store/presence.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/review_sets.hpp"
#include "kestrova/project_store/settings.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "kestrova/testing/hostile_files.hpp"
#include "support/shared_project.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store {
namespace {

namespace fs = std::filesystem;
namespace ws = workspace;
using namespace std::chrono_literals;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using ::testing::HasSubstr;

constexpr std::string_view kNotRegular = "it is not a regular file";

const domain::UserId kUser = domain::UserId::generate();
const domain::DeviceId kDevice = domain::DeviceId::generate();

// A project of two images, committed, with a lease, a presence record, review sets, an export
// history and project settings beside it, as a share holds them.
fs::path make_dataset(const fs::path& root) {
  const auto project = testing::shared_project({"a.jpg", "b.jpg"});
  testing::write_shared(root, project);
  (void)leases::acquire(root, leases::kProjectLeaseKey, kUser, kDevice, "peer");
  EXPECT_TRUE(presence::heartbeat(root, kUser, kDevice, "peer", std::nullopt));
  write_bytes(review_sets::review_sets_path(root), platform::json::to_pretty(review_sets::ReviewSets::empty()));
  write_bytes(exports::export_history_path(root), platform::json::to_pretty(exports::ExportHistory::empty()));
  EXPECT_TRUE(settings::save_project_settings(root, settings::ProjectSettings{}));
  return root;
}

fs::path generation_file(const fs::path& root, bool images) {
  const auto manifest = ws::read_generation_manifest(root);
  EXPECT_TRUE(manifest && *manifest);
  return ws::workspace_folder(root) / (images ? (*manifest)->images.path : (*manifest)->annotations.path);
}

// One position of a dataset's files, and what reading it gives: the error's text, or "none"
// (a reader that answers with nothing), or "read" for a reader that still succeeds.
struct Position {
  const char* what;
  std::function<fs::path(const fs::path& root)> path;
  std::function<std::string(const fs::path& root)> read;
};

template <class T>
std::string text_of(const std::expected<T, ProjectStoreError>& r) {
  return r ? std::string("read") : r.error().to_string();
}

std::vector<Position> positions() {
  return {
      {"the project file", [](const fs::path& r) { return project::project_file_path(r); },
       [](const fs::path& r) { return text_of(project::open_project(r)); }},
      {"the manifest", [](const fs::path& r) { return ws::manifest_path(r); },
       [](const fs::path& r) { return text_of(ws::read_generation_manifest(r)); }},
      {"the images file", [](const fs::path& r) { return generation_file(r, true); },
       [](const fs::path& r) { return text_of(ws::read_materialized(r)); }},
      {"the annotations file, through the copies", [](const fs::path& r) { return generation_file(r, false); },
       [](const fs::path& r) {
         // A fresh copy folder each time, so that the file itself is read.
         static int reads = 0;
         return text_of(ws::read_materialized_cached(r, r.parent_path() / ("copies-" + std::to_string(++reads))));
       }},
      {"the review sets", [](const fs::path& r) { return review_sets::review_sets_path(r); },
       [](const fs::path& r) { return text_of(review_sets::read_review_sets(r)); }},
      {"the export history", [](const fs::path& r) { return exports::export_history_path(r); },
       [](const fs::path& r) { return text_of(exports::read_export_history(r)); }},
      {"the lease", [](const fs::path& r) { return *leases::lease_path(r, leases::kProjectLeaseKey); },
       [](const fs::path& r) { return leases::current_holder(r, leases::kProjectLeaseKey) ? "read" : "none"; }},
      {"the presence record", [](const fs::path& r) { return presence::presence_path(r, kDevice); },
       [](const fs::path& r) {
         return presence::read_presence(r, kDevice) || !presence::list_active_presence(r).empty() ? "read" : "none";
       }},
      {"the project settings", [](const fs::path& r) { return settings::project_settings_path(r); },
       [](const fs::path& r) {
         (void)settings::load_project_settings(r);
         return std::string("none");
       }},
  };
}

TEST(DatasetReads, APipeWhereAFileBelongsIsRefusedAtOnceAndNamed) {
  for (const Position& p : positions()) {
    SCOPED_TRACE(p.what);
    TempDir dir;
    const fs::path root = make_dataset(dir / "share");
    ASSERT_EQ(p.read(root), p.path(root).filename() == "project-settings.json" ? "none" : "read");
    const fs::path at = p.path(root);
    fs::remove(at);
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    const auto text = test_support::answered_within<std::string>([&] { return p.read(root); }, {at});
    ASSERT_TRUE(text) << "the read waited on the pipe";
    if (*text == "none") continue;
    EXPECT_THAT(*text, HasSubstr(at.string() + ": " + std::string(kNotRegular)));
  }
}

TEST(DatasetReads, AFolderWhereTheProjectFileOrTheManifestBelongsIsAnErrorNotNothing) {
  for (const bool manifest : {false, true}) {
    TempDir dir;
    const fs::path root = make_dataset(dir / "share");
    const fs::path at = manifest ? ws::manifest_path(root) : project::project_file_path(root);
    fs::remove(at);
    fs::create_directories(at);
    const std::string text = manifest ? text_of(ws::read_generation_manifest(root)) : text_of(project::open_project(root));
    EXPECT_EQ(text, "failed to read " + at.string() + ": " + std::string(kNotRegular));
  }
}

TEST(DatasetReads, ALinkOutOfTheDatasetIsRefusedWithoutOpeningWhatItNames) {
  for (const bool relative : {false, true}) {
    for (const Position& p : positions()) {
      SCOPED_TRACE(std::string(p.what) + (relative ? ", linked relatively" : ""));
      TempDir dir;
      const fs::path root = make_dataset(dir / "share");
      const fs::path at = p.path(root);
      // The file moved out of the dataset, the same bytes, and a link to it left in its place.
      const fs::path outside = dir / "outside" / at.filename();
      fs::create_directories(outside.parent_path());
      fs::rename(at, outside);
      fs::create_symlink(relative ? fs::relative(outside, at.parent_path()) : outside, at);
      test_support::OpenWatch watch(outside.parent_path());
      ASSERT_TRUE(watch.watching());
      const std::string text = p.read(root);
      EXPECT_EQ(watch.seen(), std::vector<std::string>{});
      if (text == "none") continue;
      EXPECT_THAT(text, HasSubstr(at.string() + ": " + std::string(platform::beneath::kLeadsOutMessage)));
    }
  }
}

TEST(DatasetReads, AProjectFolderOrWorkspaceThatIsALinkOutIsNotReadThrough) {
  for (const char* linked : {".kestrova", ".kestrova/workspace"}) {
    SCOPED_TRACE(linked);
    TempDir dir;
    const fs::path root = make_dataset(dir / "share");
    const fs::path outside = dir / "outside" / fs::path(linked).filename();
    fs::create_directories(outside.parent_path());
    fs::rename(root / linked, outside);
    fs::create_symlink(outside, root / linked);
    test_support::OpenWatch watch(outside);
    ASSERT_TRUE(watch.watching());
    for (const auto& text : {text_of(ws::read_generation_manifest(root)), text_of(ws::read_materialized(root))})
      EXPECT_THAT(text, HasSubstr(platform::beneath::kLeadsOutMessage));
    if (std::string_view(linked) == ".kestrova") {
      EXPECT_THAT(text_of(project::open_project(root)), HasSubstr(platform::beneath::kLeadsOutMessage));
      EXPECT_FALSE(leases::current_holder(root, leases::kProjectLeaseKey));
    }
    EXPECT_EQ(watch.seen(), std::vector<std::string>{});
  }
}

TEST(DatasetReads, ALinkInsideTheDatasetIsStillFollowed) {
  TempDir dir;
  const fs::path root = make_dataset(dir / "share");
  const fs::path file = project::project_file_path(root);
  fs::rename(file, root / "kept-project.json");
  fs::create_symlink("../kept-project.json", file);
  auto opened = project::open_project(root);
  ASSERT_TRUE(opened && *opened) << text_of(opened);
}

// A file of the given size: `text` followed by spaces, which every JSON reader passes over.
void write_padded(const fs::path& path, const std::string& text, std::size_t size) {
  ASSERT_LE(text.size(), size);
  write_bytes(path, text + std::string(size - text.size(), ' '));
}

// A sparse file of a gibibyte: read whole it would take that much memory.
void write_huge(const fs::path& path) {
  fs::remove(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
  ::close(fd);
}

TEST(DatasetReads, ItsRecordsAreRefusedAboveTheirLimitBeforeTheyAreRead) {
  const struct {
    const char* what;
    std::function<fs::path(const fs::path&)> path;
    std::size_t limit;
    const char* shown;
    std::function<std::string(const fs::path&)> read;
  } cases[] = {
      {"the project file", [](const fs::path& r) { return project::project_file_path(r); },
       project::kMaxProjectFileBytes, "16 MiB", [](const fs::path& r) { return text_of(project::open_project(r)); }},
      {"the manifest", [](const fs::path& r) { return ws::manifest_path(r); }, ws::kMaxManifestBytes, "1 MiB",
       [](const fs::path& r) { return text_of(ws::read_generation_manifest(r)); }},
      {"the review sets", [](const fs::path& r) { return review_sets::review_sets_path(r); },
       review_sets::kMaxFileBytes, "64 MiB", [](const fs::path& r) { return text_of(review_sets::read_review_sets(r)); }},
      {"the export history", [](const fs::path& r) { return exports::export_history_path(r); }, exports::kMaxFileBytes,
       "16 MiB", [](const fs::path& r) { return text_of(exports::read_export_history(r)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path root = make_dataset(dir / "share");
    const fs::path at = c.path(root);
    const std::string real = read_bytes(at);
    const std::string refused = "failed to read " + at.string() + ": it is larger than " + c.shown;
    write_padded(at, real, c.limit);
    EXPECT_EQ(c.read(root), "read");
    write_padded(at, real, c.limit + 1);
    EXPECT_EQ(c.read(root), refused);
    write_huge(at);
    EXPECT_EQ(c.read(root), refused);
  }
}

// A generation file of a gibibyte of junk is refused by its digest, taken as it is read, before
// anything of it is held or parsed.
TEST(DatasetReads, AGenerationFileOfJunkIsRefusedByItsDigest) {
  for (const bool images : {true, false}) {
    SCOPED_TRACE(images ? "images" : "annotations");
    TempDir dir;
    const fs::path root = make_dataset(dir / "share");
    const fs::path file = generation_file(root, images);
    write_huge(file);
    const std::string read = text_of(ws::read_materialized(root));
    EXPECT_THAT(read, HasSubstr("checksum mismatch for " + file.string()));
  }
}

// A file that reads longer than its size says, as /proc's files do: the limit holds on the bytes
// read, not only on the size.
TEST(DatasetReads, TheLimitHoldsOnTheBytesReadNotOnlyOnTheReportedSize) {
  const auto read = detail::read_file("/proc/self/status", 64);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "it is larger than 64 bytes");
  EXPECT_TRUE(detail::read_file("/proc/self/status", 1 << 20));
}

// Digests and paths of megabytes would reach every message that names the file.
TEST(DatasetReads, AManifestsDigestsAndPathsAreOfTheSizesTheyCanBe) {
  const struct {
    const char* what;
    std::function<void(ws::GenerationManifest&)> change;
    const char* refused;  // nullptr: read
  } cases[] = {
      {"an upper-case digest", [](auto& m) { m.images.sha256 = std::string(64, 'A'); }, nullptr},
      {"a digest one short", [](auto& m) { m.images.sha256.pop_back(); }, "invalid sha256"},
      {"a digest of 100 KiB", [](auto& m) { m.annotations.sha256 = std::string(100 << 10, 'Q'); }, "invalid sha256"},
      {"a path of 4096 bytes", [](auto& m) { m.images.path = std::string(4096, 'Q'); }, nullptr},
      {"a path of 4097 bytes", [](auto& m) { m.images.path = std::string(4097, 'Q'); }, "invalid path"},
      {"a path of 100 KiB", [](auto& m) { m.annotations.path = std::string(100 << 10, 'Q'); }, "invalid path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path root = make_dataset(dir / "share");
    auto manifest = **ws::read_generation_manifest(root);
    c.change(manifest);
    ASSERT_TRUE(atomic::write_atomic_json(ws::manifest_path(root), manifest));
    const auto read = ws::read_generation_manifest(root);
    if (c.refused == nullptr) {
      EXPECT_TRUE(read && *read) << text_of(read);
      continue;
    }
    ASSERT_FALSE(read);
    const std::string text = read.error().to_string();
    EXPECT_THAT(text, HasSubstr(c.refused));
    EXPECT_LT(text.size(), 600u);
  }
}

TEST(DatasetReads, AManifestTakesOnlyAUlidForItsGenerationId) {
  const std::string ulid = platform::Ulid::generate().to_string();
  std::string lower = ulid;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const struct {
    std::string id;
    bool taken;
  } cases[] = {
      {ulid, true},
      {lower, true},
      {ulid.substr(1), false},
      {ulid + "0", false},
      {"", false},
      {"../" + ulid.substr(3), false},
      {"8" + ulid.substr(1), false},  // beyond a ULID's range
      {std::string(std::size_t{1} << 19, 'Q'), false},  // half the manifest's limit: the id is what is refused
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.substr(0, 40));
    TempDir dir;
    const fs::path root = make_dataset(dir / "share");
    auto manifest = **ws::read_generation_manifest(root);
    manifest.generation_id = c.id;
    ASSERT_TRUE(atomic::write_atomic_json(ws::manifest_path(root), manifest));
    const auto read = ws::read_generation_manifest(root);
    if (c.taken) {
      ASSERT_TRUE(read && *read) << text_of(read);
      EXPECT_EQ((*read)->generation_id, c.id);
      continue;
    }
    ASSERT_FALSE(read);
    const std::string text = read.error().to_string();
    EXPECT_THAT(text, HasSubstr("invalid generation id"));
    EXPECT_LT(text.size(), 600u);
    EXPECT_EQ(text.find(std::string(201, 'Q')), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrova::project_store
