// Input no one expects: label lines of megabytes, file names that are not text, folders deeper
// than any path can name, and ids of megabytes in a project's own files. Each is refused or left
// out with a remark, in bounded memory and with short answers, and the rest is imported.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "commands/project/close.hpp"
#include "commands/project/open.hpp"
#include "kestrova/formats/import/dispatch.hpp"
#include "kestrova/formats/import/yolo_import.hpp"
#include "kestrova/formats/testing/import_dataset.hpp"
#include "kestrova/platform/quote.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/discovery.hpp"
#include "project_commands/fixture.hpp"
#include "support/outsized_id.hpp"

namespace kestrova::desktop {
namespace {
namespace fs = std::filesystem;
using formats::import::import_with_progress;
using formats::import::kNameNotTextMessage;
using formats::import::kTooDeepMessage;
using formats::diagnostics::ImportDiagnostic;
using formats::diagnostics::ImportSeverity;
using formats::testing::Dataset;
using formats::testing::paths;
using formats::testing::Recorder;

// Imports the dataset as YOLO detection under a newly generated user id. A failed import is
// recorded with its message but does not stop the test: the caller gets an empty result, so its
// own checks fail on missing images instead of reading a value that is not there.
formats::ImportResult import(const Dataset& d) {
  Recorder rec;
  auto result = import_with_progress(d.root(), Dataset::source("yolo_detection"), domain::UserId::generate(),
                                     rec.controls());
  EXPECT_TRUE(result) << result.error().message;
  return result ? std::move(*result) : formats::ImportResult{};
}

// A detection line padded with spaces to `length` bytes, which it still is once parsed.
std::string padded_line(std::size_t length) {
  // These 17 bytes are the whole label, so a `length` below 17 would cut it off instead of padding
  // it.
  std::string line = "0 0.5 0.5 0.2 0.2";
  line.resize(length, ' ');
  return line;
}

TEST(OutsizedLabels, TheLongestLineIsReadAndALongerOneIsRefusedAlone) {
  const std::size_t most = formats::yolo::line_rules::kMaxLineBytes;
  Dataset d;
  d.file("data.yaml", "names: [thing]\n");
  d.image("a.jpg", 40, 30,
          padded_line(most) + "\n" + padded_line(most + 1) + "\r\n" + padded_line(most) + "\r\n" +
              padded_line(most + 1));
  const auto result = import(d);
  ASSERT_EQ(paths(result), std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(result.annotations.size(), 2u);  // lines 1 and 3
  EXPECT_EQ(result.diagnostics,
            (std::vector<ImportDiagnostic>{
                {ImportSeverity::Error, "line is longer than 65536 bytes", "a.txt", 2},
                {ImportSeverity::Error, "line is longer than 65536 bytes", "a.txt", 4}}));
}

// The peak of a fresh process: this same test, started again with the dataset to import.
constexpr const char* kPeakDataset = "KESTROVA_PEAK_DATASET";
// The child answers through a file at this path, because its standard output is thrown away.
constexpr const char* kPeakReport = "KESTROVA_PEAK_REPORT";

// Gives the number from the first status line that starts with `key`, or 0 when there is none. The
// key has to include the colon, since parsing begins right after it: "VmRSS:   1234 kB" gives
// 1234, as stoull skips the blanks and stops at the unit.
std::uint64_t status_kib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key)) return std::stoull(line.substr(key.size()));
  return 0;
}

// The body plays two parts. Without the dataset variable it is the parent: it builds the folder,
// starts its own program again and judges the report. With the variable set it is the child, which
// imports and writes down what it measured. A separate process is needed because the peak covers a
// process's whole life, so earlier tests in the same run could have raised it already.
TEST(OutsizedLabels, AOneLineLabelFileOf200MegabytesIsReadInBoundedMemory) {
  if (const char* dataset = std::getenv(kPeakDataset)) {
    // Taken before the import, so that the program's own size can be subtracted from the peak.
    const std::uint64_t before = status_kib("VmRSS:");
    Recorder rec;
    auto result = import_with_progress(dataset, Dataset::source("yolo_detection"), domain::UserId::generate(),
                                       rec.controls());
    // One line: peak, start, images, remarks, then the first message. The message comes last
    // because it contains spaces; "-" holds its place when there is none.
    std::ofstream report(std::getenv(kPeakReport));
    report << status_kib("VmHWM:") << " " << before << " "
           << (result ? result->images.size() : 0) << " " << (result ? result->diagnostics.size() : 0) << " "
           << (result && !result->diagnostics.empty() ? result->diagnostics[0].message : "-") << "\n";
    // Without this return the child would go on to build a dataset and start a child of its own.
    return;
  }
  Dataset d;
  d.file("data.yaml", "names: [thing]\n");
  d.image("a.jpg", 40, 30);
  {
    // Each piece is 18 bytes, and 58,255 of them are the first to reach 1 MiB, giving 1,048,590
    // bytes. Written 200 times that is 209,718,000 bytes, just above the 209,715,200 checked
    // below. No newline is ever written, so the file is one single line.
    std::string block;
    while (block.size() < (1u << 20)) block += "0 0.5 0.5 0.2 0.2 ";
    fs::create_directories(d.root() / "labels");
    // The enclosing block closes this stream, so all bytes are on disk before the size is read.
    std::ofstream label(d.root() / "labels" / "a.txt", std::ios::binary);
    for (int i = 0; i < 200; ++i) label.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  ASSERT_GT(fs::file_size(d.root() / "labels" / "a.txt"), 200u << 20);
  const fs::path report = d.root() / "peak.txt";
  // The child runs this test alone: its own peak, and no share of a sharded run.
  std::vector<std::string> env_text{std::string(kPeakDataset) + "=" + d.root().native(),
                                    std::string(kPeakReport) + "=" + report.native()};
  // The rest of the environment is passed on. Settings of the test framework are dropped, since
  // they could shard or filter the child or make it write over the parent's results, and old
  // copies of the two variables are dropped so that the ones set above are the only ones.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("GTEST_") && !entry.starts_with(kPeakDataset) && !entry.starts_with(kPeakReport))
      env_text.emplace_back(entry);
  }
  // The pointers lead into the strings of `env_text`, so they are collected only once that vector
  // has stopped growing; growth may move the strings.
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string self = "desktop_tests";
  // Must match this test's suite and name exactly. After a rename the child would run nothing and
  // leave no report.
  std::string filter = "--gtest_filter=OutsizedLabels.AOneLineLabelFileOf200MegabytesIsReadInBoundedMemory";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  ::posix_spawn_file_actions_init(&quiet);
  ::posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  // The program started is the running binary itself, wherever it lies; "desktop_tests" is only
  // the name it sees as its first argument.
  const int spawned = ::posix_spawn(&child, "/proc/self/exe", &quiet, nullptr, argv, env.data());
  ::posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that was killed, for instance for want of memory, is told apart here from one that
  // finished with bad numbers.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(report);
  // With no report these stay 0. A peak of 0 would pass the memory limits, so it is the counts of
  // images and remarks that catch this.
  std::uint64_t peak = 0, before = 0, images = 0, remarks = 0;
  std::string message;
  in >> peak >> before >> images >> remarks;
  std::getline(in >> std::ws, message);
  EXPECT_EQ(images, 1u);
  EXPECT_EQ(remarks, 1u);
  EXPECT_EQ(message, "line is longer than 65536 bytes");
  // Reading the file whole would take 200 MB more than the start; held line by line it is bounded.
  EXPECT_LT(peak, 600u * 1024) << "peak " << peak << " KiB, " << before << " KiB before the import";
  EXPECT_LT(peak - before, 100u * 1024) << "peak " << peak << " KiB, " << before << " KiB before the import";
}

TEST(OutsizedNames, AFileNameThatIsNotTextIsLeftOutWithARemark) {
  Dataset d;
  d.file("data.yaml", "names: [thing]\n");
  d.image("train/ok.jpg", 40, 30, "0 0.5 0.5 0.2 0.2\n");
  // The bytes FF and FE occur in no UTF-8 text. The remark shows each of them as the replacement
  // character, EF BF BD, so the name can still be printed.
  d.image("train/\xFF\xFE.jpg", 40, 30, "0 0.5 0.5 0.2 0.2\n");
  const auto result = import(d);
  EXPECT_EQ(paths(result), std::vector<std::string>{"train/ok.jpg"});
  EXPECT_EQ(result.annotations.size(), 1u);
  EXPECT_EQ(result.diagnostics,
            (std::vector<ImportDiagnostic>{{ImportSeverity::Error, std::string(kNameNotTextMessage),
                                            "train/\xEF\xBF\xBD\xEF\xBF\xBD.jpg", std::nullopt}}));
}

// A chain of folders "d" inside `at`, made and removed one descriptor at a time: its paths are
// longer than any call may name.
class DeepFolder {
 public:
  // Each level is made and opened relative to the one above, whose descriptor is then closed, so
  // depth costs no descriptors. A failed step sets `fd` to -1, which ends the loop and leaves
  // `made_` false.
  DeepFolder(const fs::path& at, int levels) : at_(at), levels_(levels) {
    int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < levels && fd >= 0; ++i) {
      const int made = ::mkdirat(fd, "d", 0777);
      const int next = made == 0 ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
      ::close(fd);
      fd = next;
    }
    made_ = fd >= 0;
    if (fd >= 0) ::close(fd);
  }
  // Walks down until there is no further "d" and counts the levels really found, so a chain that
  // was only partly built is removed too.
  ~DeepFolder() {
    int fd = ::open(at_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int depth = 0;
    for (int next; fd >= 0 && (next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0; ++depth) {
      ::close(fd);
      fd = next;
    }
    // Back up by "..", removing the folder just left.
    for (; fd >= 0 && depth > 0; --depth) {
      // Only an empty folder can be removed, hence the order from the bottom up. With two levels
      // the walk stops in at/d/d, steps to at/d and removes its "d", then steps to `at` and
      // removes the last one.
      const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      if (parent >= 0) ::unlinkat(parent, "d", AT_REMOVEDIR);
      fd = parent;
    }
    if (fd >= 0) ::close(fd);
  }
  bool made() const { return made_; }

 private:
  fs::path at_;
  int levels_;
  bool made_ = false;
};

TEST(OutsizedFolders, AFolderDeeperThanAnyPathHidesNoImageBesideIt) {
  Dataset d;
  d.file("data.yaml", "names: [thing]\n");
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "sub/e.jpg"}) d.image(name, 40, 30, "0 0.5 0.5 0.2 0.2\n");
  // 2100 levels of "d/" take about 4200 bytes, more than the 4096 that Linux accepts in a path.
  // Declared after `d`, the chain is taken down first, while the dataset's folder still exists.
  const DeepFolder deep(d.root() / "images", 2100);
  ASSERT_TRUE(deep.made());
  const auto candidates = project_store::discovery::scan_directory(d.root());
  ASSERT_FALSE(candidates.empty());
  // The scan for datasets has to get past the deep folder too, and still count the images beside
  // it.
  EXPECT_EQ(candidates[0].image_count, 4u);

  const auto result = import(d);
  EXPECT_EQ(paths(result), (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg", "sub/e.jpg"}));
  ASSERT_EQ(result.diagnostics.size(), 1u);
  EXPECT_EQ(result.diagnostics[0].message, kTooDeepMessage);
  EXPECT_TRUE(result.diagnostics[0].file.starts_with("d/d/d/"));
  EXPECT_TRUE(result.diagnostics[0].file.ends_with(platform::quote::kCutMark));
  // The quoted path is cut to `kMost` characters, and the cut mark adds one more.
  EXPECT_EQ(platform::utf8::count_code_points(result.diagnostics[0].file), platform::quote::kMost + 1);

  // Set up as a project, the same four images.
  commands::project::testing::ProjectEnv env;
  const auto summary = env.initialize(d);
  EXPECT_EQ(summary.image_count, 4u);
}

TEST(OutsizedIds, AMegabyteIdInAProjectsOwnFilesIsQuotedShortWhenOpening) {
  commands::project::testing::ProjectEnv env;
  Dataset d;
  d.image("a.jpg", 20, 10, "0 0.5 0.5 0.2 0.2\n");
  env.initialize(d);
  // Closed first, so the id is changed in the files while no project is open, and the open below
  // has to read it from there.
  ASSERT_TRUE(commands::project::close_project(*env.state, false));
  ASSERT_TRUE(test::commit_outsized_image_id(d.root(), test::outsized_image_id()));

  auto opened = commands::project::project_open_from(d.root().string(), *env.state, [] { return false; });
  ASSERT_FALSE(opened);
  // Code and message are checked as one text, so the id may not appear at length in either.
  test::expect_quoted_short(opened.error().code + ": " + opened.error().message);
}

}  // namespace
}  // namespace kestrova::desktop
