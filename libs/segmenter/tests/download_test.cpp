/*
 * Tests downloading and installing models end to end, with a real HTTP server on the loopback
 * address and temporary folders. The server's mode, part of the address, picks how it behaves:
 * whole, cut short, stalled, compressed and so on. The tests then look at three things: the files
 * left on disk, the progress reports, and the server's request log, which shows the byte range
 * asked for. The install tests at the end use small local files and no server.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "kestrova/platform/sha256.hpp"
#include "kestrova/segmenter/download.hpp"
#include "kestrova/segmenter/http_fetcher.hpp"
#include "kestrova/testing/build_paths.hpp"
#include "kestrova/testing/loopback_http.hpp"
#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::segmenter::download {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::LoopbackServer;

constexpr std::uint64_t kMiB = 1048576;
// Large enough for several progress reports, even when a download resumes at 10 MiB.
constexpr std::uint64_t kSize = 16 * kMiB;

// A linear congruential generator that wraps at 32 bits. The top byte is used because the low bits
// repeat after a short period. The same size and seed give the same bytes, and data without a
// short repeat shows up a block written at the wrong offset.
std::string pattern(std::uint64_t size, std::uint32_t seed = 1) {
  std::string out(size, '\0');
  std::uint32_t x = seed;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

std::string digest_of(std::string_view bytes) {
  platform::Sha256 s;
  s.update(bytes);
  return s.finish_hex();
}

// One entry per request in order, "-" when no range was asked for. A log that does not exist gives
// an empty list, so the length is the number of requests.
std::vector<std::string> logged_ranges(const fs::path& log) {
  std::vector<std::string> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);
    out.push_back(j["range"].is_null() ? "-" : j["range"].get<std::string>());
  }
  return out;
}

class Download : public ::testing::Test {
 protected:
  // The content is generated and written once for the whole suite; the tests only read it.
  static void SetUpTestSuite() {
    served_ = new TempDir("kestrova-served");
    content_ = new std::string(pattern(kSize));
    test_support::write_bytes(*served_ / "big.bin", *content_);
    test_support::write_bytes(*served_ / "small.bin", content_->substr(0, 300000));
  }
  static void TearDownTestSuite() {
    delete served_;
    delete content_;
  }

  // A server for each test, with its log in that test's own folder, so requests of other tests do
  // not show up.
  void SetUp() override { server_ = std::make_unique<LoopbackServer>(kestrova::test_support::source_dir(), served_->path(), log_path()); }

  fs::path log_path() const { return logs_ / "requests.jsonl"; }
  // "m" is the id that the specs below carry; the two must agree.
  fs::path folder() const { return models_ / "m"; }
  fs::path part() const { return folder() / "big.bin.part"; }

  // A one-file model served as `mode`.
  registry::ModelSpec model(const std::string& mode, const std::string& query = "") {
    // The spec's file list is a span over file_, so these are members and not locals. A second
    // call rewrites file_, and with it what an earlier spec describes.
    url_ = server_->url(mode, "big.bin", query);
    sha_ = digest_of(*content_);
    file_ = registry::ModelFile{url_, "big.bin", sha_, kSize};
    registry::ModelSpec s;
    s.id = "m";
    s.files = std::span<const registry::ModelFile>(&file_, 1);
    return s;
  }

  std::expected<void, SegmenterError> run(const registry::ModelSpec& s, HttpOptions options = {}) {
    reports_.clear();
    // Gives the fetcher the same flag that download_model gets below, so a cancel reaches a
    // transfer that is waiting for data as well as the loop around it.
    if (options.cancel == nullptr) options.cancel = &cancel_;
    HttpFetcher fetcher(std::move(options));
    return download_model(
        fetcher, models_.path(), s,
        [this](std::uint64_t d, std::uint64_t t) {
          // Records each report, and can raise the cancel flag from inside the download at a
          // chosen byte count. A cancel_at_ of 0 turns that off.
          reports_.emplace_back(d, t);
          if (cancel_at_ && d >= cancel_at_) cancel_.store(true);
        },
        cancel_);
  }

  // Leaves the state of an interrupted download: a true prefix of the content under the partial
  // name.
  void keep_part(std::uint64_t bytes) {
    fs::create_directories(folder());
    test_support::write_bytes(part(), content_->substr(0, bytes));
  }

  static inline TempDir* served_ = nullptr;
  static inline std::string* content_ = nullptr;
  TempDir models_{"kestrova-models"};
  TempDir logs_{"kestrova-log"};
  std::unique_ptr<LoopbackServer> server_;
  std::string url_, sha_;
  registry::ModelFile file_;
  // Bytes done and bytes in total, for each report of the latest run.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports_;
  std::atomic<bool> cancel_{false};
  std::uint64_t cancel_at_ = 0;
};

TEST_F(Download, WholeFileThenFinalName) {
  auto s = model("range");
  ASSERT_TRUE(run(s).has_value());
  EXPECT_EQ(test_support::read_bytes(folder() / "big.bin"), *content_);
  EXPECT_FALSE(fs::exists(part()));
  ASSERT_FALSE(reports_.empty());
  // The last report must reach the total.
  EXPECT_EQ(reports_.back(), std::make_pair(kSize, kSize));
  // Exactly one request, without a range.
  EXPECT_EQ(logged_ranges(log_path()), std::vector<std::string>{"-"});
}

TEST_F(Download, FilesInPlaceNeedNoRequest) {
  auto s = model("range");
  fs::create_directories(folder());
  // The bytes are wrong on purpose: success shows that no digest is taken of a file already in
  // place.
  test_support::write_bytes(folder() / "big.bin", std::string(kSize, 'x'));  // sizes only are compared
  ASSERT_TRUE(run(s).has_value());
  EXPECT_EQ(reports_, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{kSize, kSize}}));
  // No request was made, so the log was never created.
  EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(Download, ResumesWithARangeAndDigestsTheKeptPrefix) {
  auto s = model("range");
  keep_part(10 * kMiB);
  ASSERT_TRUE(run(s).has_value());
  // 10 * 1048576 = 10485760, the first byte still missing.
  EXPECT_EQ(logged_ranges(log_path()), std::vector<std::string>{"bytes=10485760-"});
  ASSERT_GE(reports_.size(), 2u);
  // Progress includes the kept 10 MiB. The first report comes once 2 MiB more have arrived, and
  // may overshoot by less than one block.
  EXPECT_GE(reports_.front().first, 12 * kMiB);
  EXPECT_LT(reports_.front().first, 12 * kMiB + kBlockBytes);
  // The run succeeded against the digest of the whole file, so the kept prefix was digested as
  // well.
  EXPECT_EQ(test_support::read_bytes(folder() / "big.bin"), *content_);
}

TEST_F(Download, AServerThatIgnoresTheRangeSendsItAll) {
  auto s = model("norange");
  keep_part(10 * kMiB);
  ASSERT_TRUE(run(s).has_value());
  EXPECT_EQ(logged_ranges(log_path()), std::vector<std::string>{"bytes=10485760-"});
  // The reply starts at byte 0 although a range was asked for. Appending it to the kept 10 MiB
  // would give the wrong content, so the partial file must be started over.
  EXPECT_EQ(test_support::read_bytes(folder() / "big.bin"), *content_);
}

TEST_F(Download, APartialFileAsLongAsTheFileIsStartedAgain) {
  // One partial file of the full length and one 5 bytes longer. In neither is there a rest to ask
  // for, so the request must carry no range.
  for (std::uint64_t kept : {kSize, kSize + 5}) {
    fs::remove(log_path());
    fs::remove_all(folder());
    auto s = model("range");
    keep_part(std::min(kept, kSize));
    // "extra" is the 5 bytes beyond kSize; keep_part can write no more than the content itself.
    if (kept > kSize) std::ofstream(part(), std::ios::app) << "extra";
    ASSERT_TRUE(run(s).has_value()) << kept;
    EXPECT_EQ(logged_ranges(log_path()), std::vector<std::string>{"-"}) << kept;
  }
}

TEST_F(Download, AFinalFileOfTheWrongLengthIsReplaced) {
  auto s = model("range");
  fs::create_directories(folder());
  // 5 bytes in place of 16 MiB: a final name alone does not count as installed.
  test_support::write_bytes(folder() / "big.bin", "short");
  ASSERT_TRUE(run(s).has_value());
  EXPECT_EQ(test_support::read_bytes(folder() / "big.bin"), *content_);
}

TEST_F(Download, FailuresAndWhatTheyLeave) {
  using error::DownloadFailure;
  // part_kept tells whether the partial file survives. It goes when the size or digest is wrong,
  // as adding to it could not help, and stays when the transfer broke off or was refused.
  struct Case {
    std::string mode, query, code;
    bool part_kept;
    std::optional<DownloadFailure> failure = std::nullopt;
    long status = 0;
  } cases[] = {
      {"short", "", "segmenter.size_mismatch", false},
      {"cut", "at=3000000", "segmenter.download_failed", true, DownloadFailure::BrokenOff},
      {"flip", "at=777", "segmenter.checksum_mismatch", false},
      {"404", "", "segmenter.download_failed", true, DownloadFailure::Refused, 404},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder());
    // A refused request writes nothing itself, so a partial file is put there to see that it is
    // kept.
    if (c.mode == "404") keep_part(1000);
    auto r = run(model(c.mode, c.query));
    ASSERT_FALSE(r.has_value()) << c.mode;
    EXPECT_EQ(r.error().code(), c.code) << c.mode << ": " << r.error().message();
    if (c.failure) {
      // std::get throws if the error is of another kind, which fails the test as well.
      const auto& e = std::get<error::DownloadFailed>(r.error().value());
      EXPECT_EQ(e.failure, *c.failure) << c.mode;
      EXPECT_EQ(e.status, c.status) << c.mode;
    }
    EXPECT_EQ(fs::exists(part()), c.part_kept) << c.mode;
    // In no case may the final name appear.
    EXPECT_FALSE(fs::exists(folder() / "big.bin")) << c.mode;
    if (c.mode == "404") {
      EXPECT_NE(r.error().message().find("big.bin"), std::string::npos);
    }
    if (c.mode == "cut") {
      // What had arrived before the cut is all on disk, and the next run asks for the rest from
      // exactly that byte.
      EXPECT_EQ(fs::file_size(part()), 3000000u);
      fs::remove(log_path());
      ASSERT_TRUE(run(model("range")).has_value());
      EXPECT_EQ(logged_ranges(log_path()), std::vector<std::string>{"bytes=3000000-"});
      EXPECT_EQ(test_support::read_bytes(folder() / "big.bin"), *content_);
    }
  }
}

// Size and digest describe the plain file, so the gzip body must be counted and digested after
// decoding. The redirect must be followed to the content.
TEST_F(Download, GzipAndRedirect) {
  for (std::string mode : {"gzip", "redirect"}) {
    fs::remove_all(folder());
    ASSERT_TRUE(run(model(mode)).has_value()) << mode;
    EXPECT_EQ(test_support::read_bytes(folder() / "big.bin"), *content_) << mode;
  }
}

TEST_F(Download, CancelKeepsThePartialFileAndResumes) {
  auto s = model("slow", "ms=2");
  cancel_at_ = 1;  // at the first report, after 2 MiB
  auto r = run(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "segmenter.cancelled");
  const auto kept = fs::file_size(part());
  // Cancelled at the first report, after 2 MiB; a block or two may still be written before the
  // flag is seen.
  EXPECT_GE(kept, 2 * kMiB);
  EXPECT_LE(kept, 2 * kMiB + 2 * kBlockBytes);
  // Both are reset, or the second run would be cancelled as well.
  cancel_at_ = 0;
  cancel_ = false;
  fs::remove(log_path());
  ASSERT_TRUE(run(model("range")).has_value());
  EXPECT_EQ(logged_ranges(log_path()), std::vector<std::string>{"bytes=" + std::to_string(kept) + "-"});
}

// A body that stalls, or trickles, never fills a read's buffer: the cancel must not wait for it to.
TEST_F(Download, CancelWhileTheBodyWaitsEndsAtOnce) {
  // The first body stops after 100000 bytes. The second sends 512 bytes every 50 ms, about 5 KiB
  // before the cancel at 500 ms.
  for (std::string query : {"at=100000", "ms=50&chunk=512"}) {
    fs::remove_all(folder());
    cancel_ = false;
    auto s = model(query.starts_with("at=") ? "stall" : "slow", query);
    // Cancelled from another thread, because so few bytes bring no progress report that could do
    // it.
    std::thread canceller([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      cancel_.store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = run(s);
    // Joined before the assertions: one that fails returns at once, and destroying a thread not
    // yet joined ends the process.
    canceller.join();
    ASSERT_FALSE(r.has_value()) << query;
    EXPECT_EQ(r.error().code(), "segmenter.cancelled") << query;
    // A wide margin over the 500 ms, so a slow machine does not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << query;
    // The bytes that did arrive are kept, though they fill less than one block.
    EXPECT_GT(fs::file_size(part()), 0u) << query;
    EXPECT_LT(fs::file_size(part()), kBlockBytes) << query;
  }
}

// A server that does not answer, named directly or as the proxy, is unreachable, not a refusal.
TEST_F(Download, NoAnswerIsUnreachable) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(kestrova::test_support::closed_port());
  for (bool as_proxy : {false, true}) {
    HttpOptions options;
    if (as_proxy) {
      // The lookup holds `closed` by reference, which lives longer than each run.
      options.env = [&](std::string_view name) -> std::optional<std::string> {
        if (name == "ALL_PROXY") return closed;
        return std::nullopt;
      };
    }
    // In the proxy case the host in the address is never contacted; the failure comes from the
    // connection to the proxy.
    url_ = as_proxy ? "https://models.example/big.bin" : closed + "/big.bin";
    sha_ = digest_of(*content_);
    file_ = registry::ModelFile{url_, "big.bin", sha_, kSize};
    registry::ModelSpec s;
    s.id = "m";
    s.files = std::span<const registry::ModelFile>(&file_, 1);
    auto r = run(s, std::move(options));
    ASSERT_FALSE(r.has_value()) << as_proxy;
    ASSERT_EQ(r.error().code(), "segmenter.download_failed") << as_proxy;
    const auto& e = std::get<error::DownloadFailed>(r.error().value());
    EXPECT_EQ(e.failure, error::DownloadFailure::Unreachable) << as_proxy << ": " << e.cause;
    // No HTTP reply came, so there is no status to give.
    EXPECT_EQ(e.status, 0) << as_proxy;
  }
}

TEST_F(Download, AStalledTransferFailsAfterTheLimit) {
  HttpOptions options;
  // A short limit keeps the test quick: the server goes silent after 100000 bytes and the transfer
  // must give up by itself.
  options.stall_time = std::chrono::seconds(1);
  auto r = run(model("stall", "at=100000"), std::move(options));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "segmenter.download_failed");
  // A stall keeps what has arrived, so a later run can resume.
  EXPECT_EQ(fs::file_size(part()), 100000u);
}

TEST_F(Download, AnEndlessBodyStopsPastTheSize) {
  auto s = model("endless");
  auto r = run(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "segmenter.size_mismatch");
  const auto& e = std::get<error::SizeMismatch>(r.error().value());
  // The download must stop within one block past the expected size, and not read on for as long as
  // the server sends. The partial file is removed.
  EXPECT_GT(e.actual, kSize);
  EXPECT_LE(e.actual, kSize + kBlockBytes);
  EXPECT_FALSE(fs::exists(part()));
}

TEST_F(Download, AGzipBodyThatInflatesPastTheSizeStopsThere) {
  auto r = run(model("inflating"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "segmenter.size_mismatch") << r.error().message();
  const auto& e = std::get<error::SizeMismatch>(r.error().value());
  EXPECT_EQ(e.expected, kSize);
  // The limit applies to the inflated bytes, so a small compressed body cannot fill the disk.
  EXPECT_GT(e.actual, kSize);
  EXPECT_LE(e.actual, kSize + kBlockBytes);
  EXPECT_FALSE(fs::exists(part()));
}

TEST_F(Download, TheFirstProxyVariableWins) {
  // The second server has its own log, so the logs tell which proxy was used.
  TempDir other_log;
  LoopbackServer second(kestrova::test_support::source_dir(), served_->path(), other_log / "requests.jsonl");
  HttpOptions options;
  const std::string first_proxy = "http://127.0.0.1:" + std::to_string(server_->port());
  const std::string second_proxy = "http://127.0.0.1:" + std::to_string(second.port());
  options.env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "ALL_PROXY") return first_proxy;
    if (name == "HTTPS_PROXY" || name == "HTTP_PROXY") return second_proxy;
    return std::nullopt;
  };
  sha_ = digest_of(*content_);
  // The host need not exist: with a proxy set, the request goes to the loopback server, which
  // takes the mode from the path.
  file_ = registry::ModelFile{"http://models.example/range/big.bin", "big.bin", sha_, kSize};
  registry::ModelSpec s;
  s.id = "m";
  s.files = std::span<const registry::ModelFile>(&file_, 1);
  ASSERT_TRUE(run(s, std::move(options)).has_value());
  EXPECT_EQ(logged_ranges(log_path()).size(), 1u);
  // The second server was never asked, so it has no log.
  EXPECT_FALSE(fs::exists(other_log / "requests.jsonl"));
}

TEST(ProxyEnvironment, OrderAndBypassList) {
  auto env_of = [](std::map<std::string, std::string> vars) -> EnvLookup {
    // Captured by value, because the map is gone once env_of returns.
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(proxy_from_environment(env_of({})), "");
  // ALL_PROXY comes before HTTPS_PROXY, whatever the order in the map.
  EXPECT_EQ(proxy_from_environment(env_of({{"HTTPS_PROXY", "http://b:2"}, {"ALL_PROXY", "http://a:1"}})),
            "http://a:1");
  // A value that is no valid address, here with an open bracket, is passed over and the next
  // variable is tried.
  EXPECT_EQ(proxy_from_environment(env_of({{"ALL_PROXY", "http://[bad"}, {"http_proxy", "http://c:3"}})),
            "http://c:3");
  // The same for a byte that is not valid UTF-8. An address without a scheme is accepted and
  // returned as written.
  EXPECT_EQ(proxy_from_environment(env_of({{"all_proxy", std::string("http://\xff:1")}, {"https_proxy", "d:4"}})),
            "d:4");
  // Spaces around entries are trimmed; the empty entry and the one with a space inside are
  // dropped.
  EXPECT_EQ(no_proxy_from_environment(env_of({{"NO_PROXY", "localhost, 10.0.0.0/8,bad host,,*.lan"}})),
            "localhost,10.0.0.0/8,*.lan");
  EXPECT_EQ(no_proxy_from_environment(env_of({{"no_proxy", "a.example"}})), "a.example");
  EXPECT_EQ(no_proxy_from_environment(env_of({})), "");
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    // Four small files of 1000 to 1003 bytes, each from its own seed, so that no two share a size
    // or digest.
    for (int i = 0; i < 4; ++i) {
      contents_[i] = pattern(1000 + i, i + 7);
      digests_[i] = digest_of(contents_[i]);
      files_[i] = registry::ModelFile{"https://unused.example/", names_[i], digests_[i], contents_[i].size()};
    }
    spec_.id = "m";
    // A span over files_, valid as long as the fixture.
    spec_.files = files_;
  }
  // Writes file i with its right content into a folder of the caller's choice, and returns its
  // path.
  fs::path source(int i, const std::string& folder = "a") {
    fs::path p = given_ / folder / names_[i];
    fs::create_directories(p.parent_path());
    test_support::write_bytes(p, contents_[i]);
    return p;
  }

  // Also the order of installation, which the two failure tests below rely on.
  const char* names_[4] = {"e.onnx", "e.onnx_data", "d.onnx", "d.onnx_data"};
  std::string contents_[4], digests_[4];
  registry::ModelFile files_[4];
  registry::ModelSpec spec_;
  TempDir models_{"kestrova-models"};
  TempDir given_{"kestrova-given"};
};

TEST_F(Install, MatchesByLastComponentAndTakesTheFirstOfTwo) {
  fs::path decoy = given_ / "z" / "e.onnx";
  fs::create_directories(decoy.parent_path());
  test_support::write_bytes(decoy, "not this one");
  // The paths are out of order and in different folders, so only the file name can match them. The
  // decoy shares the name e.onnx but comes after the real one, and the first must win.
  std::vector<fs::path> paths = {source(3, "x"), source(0, "y/deep"), decoy, source(2), source(1, "q")};
  ASSERT_TRUE(install_from_files(models_.path(), spec_, paths).has_value());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(test_support::read_bytes(models_ / "m" / names_[i]), contents_[i]);
  EXPECT_TRUE(is_installed(models_.path(), spec_));
}

TEST_F(Install, AMissingFileAfterThreeInstalled) {
  auto r = install_from_files(models_.path(), spec_, {source(0), source(1), source(2)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "segmenter.download_failed");
  EXPECT_EQ(r.error().message(), "download of d.onnx_data failed: no file named d.onnx_data was provided");
  // Files installed before the missing one stay in place, but the model counts as installed only
  // when all four are there.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(models_ / "m" / names_[i]));
  EXPECT_FALSE(is_installed(models_.path(), spec_));
}

TEST_F(Install, AChangedFileIsRefusedAndLeavesNoPartialFile) {
  std::vector<fs::path> paths = {source(0), source(1), source(2), source(3)};
  // The third file is changed after it was listed, so the first two are installed before the
  // mismatch is found.
  test_support::write_bytes(paths[2], "changed");
  auto r = install_from_files(models_.path(), spec_, paths);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "segmenter.checksum_mismatch");
  // The message names the digest that was found.
  EXPECT_NE(r.error().message().find(digest_of("changed")), std::string::npos);
  EXPECT_FALSE(fs::exists(models_ / "m" / "d.onnx.part"));
  EXPECT_TRUE(fs::exists(models_ / "m" / "e.onnx_data"));
}

}  // namespace
}  // namespace kestrova::segmenter::download
