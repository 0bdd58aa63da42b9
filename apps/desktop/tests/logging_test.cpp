/*
 * Exercises the desktop logging from its pure helpers (file names, timestamps, level filter, JSON
 * lines) up through the daily file writer and a full init with both outputs. Each test works in
 * its own temporary folder, and LogClock fixes the time where the file name matters, except in the
 * death test, which runs on the default clock. The init tests keep a guard alive while they log.
 * Before reading a file back they either replace that guard with an empty one or wait on
 * write_queued, since lines may still be queued until then.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kestrova/platform/log.hpp"
#include "kestrova/platform/time.hpp"
#include "logging/daily_file.hpp"
#include "logging/filter.hpp"
#include "logging/format.hpp"
#include "logging/logging.hpp"
#include "logging/panic.hpp"
#include "logging/span.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace lg = kestrova::desktop::logging;
namespace klog = kestrova::platform::log;
namespace ktime = kestrova::platform::time;
using kestrova::desktop::test::TempDir;
using ::testing::HasSubstr;

namespace {

// Dereferences the parse result without a check, so the text must be a valid RFC 3339 time. An
// offset such as +02:00 is accepted.
ktime::Timestamp at(std::string_view rfc3339) { return *ktime::parse_rfc3339(rfc3339); }

// A missing file gives an empty vector, not an error, so a wrong file name shows up as a failed
// size or content check. The newline is stripped from each line.
std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Returns every entry of the folder, logs or not. Directory iteration has no defined order, hence
// the sort.
std::vector<std::string> log_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The temporary stream closes at the end of the statement, so the file is complete on return. An
// existing file is truncated.
void touch(const fs::path& p) { std::ofstream(p) << "x\n"; }

// A clock the test moves by hand.
struct LogClock {
  // Shared with every closure from clock(), so a later set() is seen by writers that already hold
  // one, and a closure outlives its LogClock, as with the temporary LogClock{} below.
  std::shared_ptr<ktime::Timestamp> now = std::make_shared<ktime::Timestamp>();
  lg::Clock clock() const {
    return [now = now] { return *now; };
  }
  void set(std::string_view t) { *now = at(t); }
};

// The stream was last written to, so it must be flushed and repositioned before it can be read. It
// is left at its end afterwards.
std::string read_all(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  return out;
}

}  // namespace

// The offset case is 01:30 minus two hours, which is 23:30 UTC on the day before. A fraction just
// short of midnight must not round up into the next day.
TEST(LogFileName, IsThePrefixAndTheUtcDate) {
  struct Case {
    std::string_view time;
    std::string_view name;
  } cases[] = {
      {"2026-12-14T00:00:00Z", "kestrova.log.2026-12-14"},
      {"2026-12-14T23:59:59.999999Z", "kestrova.log.2026-12-14"},
      {"2026-12-15T01:30:00+02:00", "kestrova.log.2026-12-14"},  // still the 14th in UTC
      {"1999-01-01T12:00:00Z", "kestrova.log.1999-01-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(lg::log_file_name(at(c.time)), c.name) << c.time;
}

// Digits past the sixth are cut, not rounded: .123456789 gives .123456, where rounding would give
// .123457.
TEST(LogTimestamp, AlwaysSixFractionDigitsAndZ) {
  EXPECT_EQ(lg::format_timestamp(at("2026-12-14T17:05:09.123456789Z")), "2026-12-14T17:05:09.123456Z");
  EXPECT_EQ(lg::format_timestamp(at("2026-12-14T17:05:09Z")), "2026-12-14T17:05:09.000000Z");
}

// By default creation order and date order agree here, so a test that must tell them apart has to
// recreate files itself.
class Retention : public ::testing::Test {
 protected:
  // Fourteen old daily files, created oldest first, and two files that are not logs.
  void SetUp() override {
    for (int day = 1; day <= 14; ++day) {
      touch(dir.path() / fmt::format("kestrova.log.2026-11-{:02}", day));
      // Distinct creation times even on file systems with coarse clocks.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    touch(dir.path() / "notes.txt");
    // Contains the log prefix but does not start with it, so pruning that matched anywhere in the
    // name would count or delete it.
    touch(dir.path() / "app.kestrova.log");
  }
  std::size_t count_logs() {
    std::size_t n = 0;
    for (const auto& f : log_files(dir.path())) n += f.starts_with("kestrova.log") ? 1 : 0;
    return n;
  }
  TempDir dir;
  LogClock clock;
};

// Pruning leaves room for today's file: the 14 old ones go down to 13, and the new one makes 14
// again. Only 2026-11-01 may go, and the two other files stay.
TEST_F(Retention, NewDayDropsTheOldestAndKeepsFourteen) {
  clock.set("2026-12-14T08:00:00Z");
  {
    // The inner scope destroys the writer before the folder is listed.
    auto w = lg::DailyFileWriter::open(dir.path(), clock.clock());
    ASSERT_TRUE(w) << w.error();
    (*w)->write("{}\n");
  }
  auto files = log_files(dir.path());
  EXPECT_EQ(count_logs(), 14u);
  EXPECT_THAT(files, ::testing::Not(::testing::Contains("kestrova.log.2026-11-01")));
  EXPECT_THAT(files, ::testing::Contains("kestrova.log.2026-11-02"));
  EXPECT_THAT(files, ::testing::Contains("kestrova.log.2026-12-14"));
  EXPECT_THAT(files, ::testing::Contains("notes.txt"));
  EXPECT_THAT(files, ::testing::Contains("app.kestrova.log"));

  // A restart the same day prunes again before appending to today's file: 13 remain.
  { auto w = lg::DailyFileWriter::open(dir.path(), clock.clock()); }
  EXPECT_EQ(count_logs(), 13u);
  EXPECT_THAT(log_files(dir.path()), ::testing::Not(::testing::Contains("kestrova.log.2026-11-02")));
  EXPECT_THAT(log_files(dir.path()), ::testing::Contains("kestrova.log.2026-12-14"));
}

TEST_F(Retention, OldestIsByCreationTimeNotByName) {
  // The file named for the latest date was created first.
  fs::remove(dir.path() / "kestrova.log.2026-11-01");
  fs::remove(dir.path() / "kestrova.log.2026-11-02");
  // Keeps the recreated files clearly younger than the one for 2026-11-14, which was made last in
  // SetUp.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  touch(dir.path() / "kestrova.log.2026-11-01");
  touch(dir.path() / "kestrova.log.2026-11-02");
  // There are still 14 logs and the limit is 14, so pruning to 13 removes one. Going by name it
  // would be 2026-11-01, going by creation time it is 2026-11-03.
  lg::apply_retention(dir.path(), 14);
  auto files = log_files(dir.path());
  EXPECT_THAT(files, ::testing::Not(::testing::Contains("kestrova.log.2026-11-03")));  // created first now
  EXPECT_THAT(files, ::testing::Contains("kestrova.log.2026-11-01"));
}

// One writer stays open while the clock moves 2 ms across midnight, so the date has to be checked
// at each write and not just in open.
TEST(DailyFileWriter, ALineJustAfterMidnightGoesToTheNewDay) {
  TempDir dir;
  LogClock clock;
  clock.set("2026-12-14T23:59:59.999Z");
  auto w = lg::DailyFileWriter::open(dir.path(), clock.clock());
  ASSERT_TRUE(w);
  (*w)->write("before\n");
  clock.set("2026-12-15T00:00:00.001Z");
  (*w)->write("after\n");
  // The writer is still alive here, so a line must reach its file without waiting for the writer
  // to close.
  EXPECT_EQ(lines_of(dir.path() / "kestrova.log.2026-12-14"), std::vector<std::string>{"before"});
  EXPECT_EQ(lines_of(dir.path() / "kestrova.log.2026-12-15"), std::vector<std::string>{"after"});
}

// A regular file sits where the folder should be. The failure comes back as an empty result, not
// as an exception.
TEST(DailyFileWriter, AFolderThatIsAFileCannotBeOpened) {
  TempDir dir;
  touch(dir.path() / "logs");
  EXPECT_FALSE(lg::DailyFileWriter::open(dir.path() / "logs", LogClock{}.clock()));
}

// A target covers itself and what lies below it, at a "::" or "." boundary: project_store matches
// project_store::index but not project_store_extra. A directive for desktop::scheduler overrides
// the one for desktop, and spaces around directives are ignored. A target with no matching
// directive and no bare level logs nothing.
TEST(LevelFilter, DirectivesAndTheirFallback) {
  using L = klog::Level;
  struct Case {
    std::optional<std::string> value;
    std::string_view target;
    L level;
    bool enabled;
  } cases[] = {
      {std::nullopt, "desktop::run", L::Info, true},
      {std::nullopt, "desktop::run", L::Debug, false},
      {"debug", "desktop::run", L::Debug, true},
      {"DEBUG", "desktop::run", L::Trace, false},
      {"warn", "desktop::run", L::Info, false},
      {"off", "desktop::run", L::Error, false},
      {"info,project_store=debug", "project_store::index", L::Debug, true},
      {"info,project_store=debug", "project_store_extra", L::Debug, false},
      {"info,project_store=debug", "desktop::run", L::Debug, false},
      {"project_store=trace", "desktop::run", L::Error, false},  // no bare level: nothing else
      {"error, desktop=trace , desktop::scheduler=warn", "desktop::scheduler", L::Info, false},
      {"error, desktop=trace , desktop::scheduler=warn", "desktop::state", L::Trace, true},
      {"kestrova=debug", "kestrova.panic", L::Debug, true},
      // Any malformed directive discards the whole value: "info" applies.
      {"debug,verbose", "desktop::run", L::Debug, false},
      {"debug,verbose", "desktop::run", L::Info, true},
      {"debug,", "desktop::run", L::Debug, false},
      {"=debug", "desktop::run", L::Info, true},
      {"project store=debug", "project store", L::Debug, false},
      {"project_store", "project_store", L::Debug, false},
      {"", "desktop::run", L::Info, true},
      {"debug\xff", "desktop::run", L::Debug, false},  // not valid text
  };
  for (const auto& c : cases) {
    auto f = lg::LevelFilter::from_variable(c.value);
    EXPECT_EQ(f.enabled(c.target, c.level), c.enabled)
        << (c.value ? *c.value : "(unset)") << " / " << c.target << " / " << klog::level_name(c.level);
  }
  // The result is the loosest level of all directives, not the bare one: warn for everything else,
  // but trace for desktop.
  EXPECT_EQ(lg::LevelFilter::from_variable("warn,desktop=trace").most_verbose(), L::Trace);
}

// "span" repeats the innermost span, the last of the vector, while "spans" lists them from the
// outermost in. The message comes first among the fields, and the others keep the order they were
// given in.
TEST(JsonLine, KeysInOrderWithSpans) {
  klog::Event e{klog::Level::Warn, "desktop::run", "said \"hi\"", {{"count", 3}, {"ok", true}, {"name", "é"}}};
  std::vector<lg::SpanRecord> spans{{"outer", {}}, {"app_get_health", {{"image_id", "img_1"}}}};
  std::string line = lg::json_line(e, spans, at("2026-12-14T17:05:09.5Z"));
  ASSERT_EQ(line.back(), '\n');
  // Compared as text because parsing into nlohmann::json sorts the keys and would hide a wrong
  // order.
  EXPECT_EQ(line,
            R"({"timestamp":"2026-12-14T17:05:09.500000Z","level":"WARN","fields":{"message":"said \"hi\"","count":3,)"
            R"("ok":true,"name":"é"},"target":"desktop::run","span":{"name":"app_get_health","image_id":"img_1"},)"
            R"("spans":[{"name":"outer"},{"name":"app_get_health","image_id":"img_1"}]})"
            "\n");
  // Without spans both keys are left out altogether, not written as null or an empty array.
  std::string bare = lg::json_line(e, {}, at("2026-12-14T17:05:09Z"));
  EXPECT_EQ(nlohmann::json::parse(bare).contains("span"), false);
  EXPECT_EQ(nlohmann::json::parse(bare).contains("spans"), false);
}

class LoggingInit : public ::testing::Test {
 protected:
  // A guard is a local of the test body, so it is already destroyed when the console stream is
  // closed here. The check covers tests that closed it themselves.
  void TearDown() override {
    if (console) std::fclose(console);
  }
  // Each call opens a new temporary stream as the console. The panic hook stays off so that the
  // test process keeps its own termination handling; the death test installs it in a child
  // instead.
  lg::InitOptions options(std::optional<std::string> filter) {
    console = std::tmpfile();
    lg::InitOptions o;
    o.console = console;
    o.filter = filter;
    o.clock = clock.clock();
    o.install_panic_hook = false;
    return o;
  }
  TempDir dir;
  LogClock clock;
  std::FILE* console = nullptr;
};

TEST_F(LoggingInit, FilterAppliesToBothOutputs) {
  struct Case {
    std::optional<std::string> filter;
    bool debug_shown;
  } cases[] = {{std::nullopt, false}, {"debug", true}, {"debug,nonsense", false}};
  for (const auto& c : cases) {
    clock.set("2026-12-14T10:00:00Z");
    // A fresh folder per case: all cases share one date, so in a common folder the debug line of
    // the second case would still be in the file for the third.
    TempDir logs;
    auto guard = lg::init(logs.path() / "nested" / "logs", options(c.filter));
    ASSERT_TRUE(guard) << guard.error();
    klog::debug("desktop::test", "a debug event");
    klog::info("desktop::test", "an info event");
    auto file = logs.path() / "nested" / "logs" / "kestrova.log.2026-12-14";
    *guard = lg::WriterGuard(nullptr);  // flushes and uninstalls
    std::string all;
    for (const auto& l : lines_of(file)) all += l + "\n";
    std::string human = read_all(console);
    // options() overwrites the pointer in the next round, so the stream is closed first. Null
    // stops TearDown from closing it a second time.
    std::fclose(console);
    console = nullptr;
    const std::string label = c.filter ? *c.filter : "(unset)";
    EXPECT_THAT(all, HasSubstr("an info event")) << label;
    EXPECT_THAT(human, HasSubstr("an info event")) << label;
    EXPECT_EQ(all.find("a debug event") != std::string::npos, c.debug_shown) << label;
    EXPECT_EQ(human.find("a debug event") != std::string::npos, c.debug_shown) << label;
    // init logs this line itself at a level that passes all three filters. It is the extra line in
    // the counts of the tests below.
    EXPECT_THAT(all, HasSubstr(R"("fields":{"message":"structured logging initialized","log_dir":)"));
  }
}

TEST_F(LoggingInit, SpansOfTheEmittingThreadAreRecorded) {
  clock.set("2026-12-14T10:00:00Z");
  auto guard = lg::init(dir.path(), options("info"));
  ASSERT_TRUE(guard);
  {
    // The span ends with this block, so the event after it must carry none.
    lg::Span span("app_get_health", {{"image_id", "img_7"}});
    klog::info("desktop::test", "inside");
  }
  klog::info("desktop::test", "outside");
  guard = lg::WriterGuard(nullptr);
  auto lines = lines_of(dir.path() / "kestrova.log.2026-12-14");
  ASSERT_EQ(lines.size(), 3u);
  auto inside = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(inside["span"]["name"], "app_get_health");
  EXPECT_EQ(inside["span"]["image_id"], "img_7");
  EXPECT_EQ(inside["spans"].size(), 1u);
  EXPECT_FALSE(nlohmann::json::parse(lines[2]).contains("span"));
}

TEST_F(LoggingInit, HumanCopyIsColouredAndNoColorChangesNothing) {
  clock.set("2026-12-14T10:00:00Z");
  // Set before init, so it is in place whether it is read at startup or per event. The environment
  // belongs to the whole process, so it is unset again for later tests.
  setenv("NO_COLOR", "1", 1);
  auto guard = lg::init(dir.path(), options("info"));
  ASSERT_TRUE(guard);
  klog::warn("desktop::test", "careful", {{"path", "/x"}});
  guard = lg::WriterGuard(nullptr);
  unsetenv("NO_COLOR");
  std::string human = read_all(console);
  // ESC followed by a bracket starts an ANSI colour sequence. The console copy must have one, the
  // file none.
  EXPECT_THAT(human, HasSubstr("\x1b["));
  EXPECT_THAT(human, HasSubstr("careful"));
  EXPECT_THAT(human, HasSubstr("path"));
  for (const auto& l : lines_of(dir.path() / "kestrova.log.2026-12-14")) EXPECT_EQ(l.find('\x1b'), std::string::npos);
}

// A process that must end without tearing the writer down (work still runs) has what it logged
// written all the same, the last line included.
TEST_F(LoggingInit, QueuedLinesAreWrittenWhileTheWriterRunsOn) {
  clock.set("2026-12-14T10:00:00Z");
  auto guard = lg::init(dir.path(), options("info"));
  ASSERT_TRUE(guard);
  for (int i = 0; i < 1000; ++i) klog::info("desktop::test", "busy", {{"n", i}});
  klog::warn("desktop::test", "the last line");
  // Waits up to 30 seconds for the queue to be written while the guard stays in place. The file
  // then holds 1000 busy lines, the last line and the one from init, 1002 in all.
  ASSERT_TRUE(guard->write_queued(std::chrono::seconds(30)));
  const auto lines = lines_of(dir.path() / "kestrova.log.2026-12-14");
  ASSERT_EQ(lines.size(), 1002u);
  EXPECT_THAT(lines.back(), HasSubstr("the last line"));
  klog::info("desktop::test", "still logging");
  guard = lg::WriterGuard(nullptr);
  EXPECT_EQ(lines_of(dir.path() / "kestrova.log.2026-12-14").size(), 1003u);
}

TEST_F(LoggingInit, SecondInstallIsRefusedAndAnUnusableFolderFails) {
  clock.set("2026-12-14T10:00:00Z");
  auto first = lg::init(dir.path() / "a", options("info"));
  ASSERT_TRUE(first);
  auto second = lg::init(dir.path() / "b", options("info"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), lg::kAlreadyInstalled);
  // Released first, or the next init would be refused as a second install and never get to the
  // unusable folder.
  first = lg::WriterGuard(nullptr);

  touch(dir.path() / "file");
  auto bad = lg::init(dir.path() / "file", options("info"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), HasSubstr(std::string(lg::kRetentionFailure)));
  EXPECT_TRUE(lg::init(dir.path() / "c", options("info")));  // the refusal left nothing installed
}

// An exception that leaves a thread ends in std::terminate, which kills the child. The options
// leave the panic hook and the clock at their defaults, so the file is named for the real date.
TEST(PanicHook, UncaughtExceptionIsLoggedWithItsTargetAndText) {
  // Forked without re-running the test, so the child writes into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  EXPECT_DEATH(
      {
        lg::InitOptions o;
        o.console = nullptr;
        o.filter = std::optional<std::string>("info");
        auto guard = lg::init(dir.path(), std::move(o));
        std::thread([] { throw std::runtime_error("boom in a worker"); }).join();
      },
      "boom in a worker");
  // A run across midnight writes into two days' files.
  auto files = log_files(dir.path());
  ASSERT_GE(files.size(), 1u);
  ASSERT_LE(files.size(), 2u);
  bool found = false;
  std::vector<std::string> lines;
  for (const auto& f : files)
    for (auto& l : lines_of(dir.path() / f)) lines.push_back(std::move(l));
  for (const auto& l : lines) {
    // Throws on a line that is not complete JSON, so a torn line fails the test too.
    auto j = nlohmann::json::parse(l);
    if (j["target"] != lg::kPanicTarget) continue;
    found = true;
    EXPECT_EQ(j["level"], "ERROR");
    EXPECT_EQ(j["fields"]["message"], lg::kPanicMessage);
    EXPECT_THAT(j["fields"]["panic"].get<std::string>(), HasSubstr("boom in a worker"));
  }
  // Terminating skips the guard's destructor in the child, so the entry must have reached the file
  // without it.
  EXPECT_TRUE(found);
}
