/*
 * Exercises the answer path of the asset scheme: a file is registered under a key, the URL that
 * comes back is handed to respond() with an optional Range header, and status, headers and body
 * are compared with the bytes on disk. The fixture registers one hundred-byte file per test, so a
 * test can damage, replace or enlarge that file afterwards and see what the next request makes of
 * it. A body is either bytes in memory or an open file span, and body_of() flattens both so that
 * most checks need not care which. The last test calls the range parser directly.
 */
#include "assets/asset_scheme.hpp"

#include "assets/temp_dir.hpp"

#include <kestrova/platform/log.hpp>
#include <kestrova/platform/ulid.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace kestrova::desktop::assets {
namespace {

using testing::TempDir;
using testing::write_file;

// The whole body, reading a file span through the same call the shell uses.
std::string body_of(const AssetResponse& r) {
  // A body that is not in memory has to be a span, because std::get below throws for any other
  // alternative.
  if (const auto* bytes = std::get_if<std::vector<std::byte>>(&r.body))
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const auto& span = std::get<FileSpan>(r.body);
  std::string out;
  std::vector<std::byte> chunk(65536 + 7);  // an odd size, so chunks straddle
  // A read may fill less than the chunk, so the position moves by the count returned, and zero
  // means the end. A failed read is recorded and ends the loop; ASSERT is not possible in a
  // function that returns a value.
  for (std::uint64_t pos = 0;;) {
    const auto n = span.read_at(pos, chunk);
    EXPECT_TRUE(n) << (n ? "" : n.error());
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(chunk.data()), *n);
    pos += *n;
  }
  return out;
}

// Byte i is 'A' + i % 26, so neighbouring bytes differ and a range that is off by one gives other
// text.
std::string hundred_bytes() {
  std::string s;
  for (int i = 0; i < 100; ++i) s.push_back(static_cast<char>('A' + i % 26));
  return s;
}

class AssetScheme : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so the folder exists and content_ is filled.
  // The URL is kept because the token in it is what respond() looks up.
  AssetScheme() {
    file_ = dir_.path() / "a.jpg";
    write_file(file_, content_);
    url_ = registry_.register_asset(AssetEntry{"p:i:source:1", file_, "image/jpeg", 10, 10, 1, std::nullopt}).url;
  }
  AssetResponse get(std::optional<std::string_view> range = std::nullopt) {
    return respond(registry_, AssetRequest{url_, range});
  }

  TempDir dir_;
  AssetRegistry registry_;
  std::filesystem::path file_;
  std::string content_ = hundred_bytes();
  std::string url_;
};

// Both ends are inclusive. They are not read for rows that expect 200.
struct RangeCase {
  const char* header;
  int status;
  std::uint64_t first;  // for 206
  std::uint64_t last;
};

// A start inside the file gives 206 with the end clamped to 99. A start at 100 or later, a
// reversed pair, a suffix such as bytes=-5 and malformed text all fall back to 200 with the whole
// file, not to an error status. Of several ranges only the first is served, so 0-1,4-5 yields
// bytes 0 and 1. A plus sign before a number is accepted, while 18446744073709551616, one more
// than 64 bits can hold, gets the whole file.
TEST_F(AssetScheme, RangeHeaderOnAHundredByteFile) {
  const RangeCase cases[] = {
      {"bytes=0-", 206, 0, 99},
      {"bytes=5-99999999", 206, 5, 99},
      {"bytes=0-0", 206, 0, 0},
      {"bytes=99-", 206, 99, 99},
      {"bytes=+3-+5", 206, 3, 5},
      {"bytes=0-1,4-5", 206, 0, 1},
      {"bytes=0-18446744073709551615", 206, 0, 99},
      {"bytes=100-", 200, 0, 0},
      {"bytes=200-", 200, 0, 0},
      {"bytes=10-5", 200, 0, 0},
      {"bytes=-5", 200, 0, 0},
      {"bytes=a-5", 200, 0, 0},
      {"bytes=5", 200, 0, 0},
      {"Bytes=0-5", 200, 0, 0},
      {"bytes= 0-5", 200, 0, 0},
      {"bytes=+-5", 200, 0, 0},
      {"bytes=--5", 200, 0, 0},
      {"bytes=0-x", 200, 0, 0},
      {"bytes=0-5\t", 200, 0, 0},
      {"bytes=0-5\xc3\xa9", 200, 0, 0},
      {"bytes=18446744073709551616-", 200, 0, 0},
      {"bytes=", 200, 0, 0},
      {"", 200, 0, 0},
      {"items=0-5", 200, 0, 0},
      {"bytes=,0-5", 200, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const auto r = get(std::string_view(c.header));
    ASSERT_EQ(r.status, c.status);
    if (c.status == 206) {
      EXPECT_EQ(r.reason, "Partial Content");
      EXPECT_EQ(r.header("Content-Range"), fmt::format("bytes {}-{}/100", c.first, c.last));
      // The end is inclusive, hence the plus one: bytes=5-99999999 is clamped to 5-99, which is 99
      // - 5 + 1 = 95 bytes.
      EXPECT_EQ(body_of(r), content_.substr(c.first, c.last - c.first + 1));
    } else {
      EXPECT_EQ(r.reason, "OK");
      EXPECT_FALSE(r.header("Content-Range"));
      EXPECT_EQ(body_of(r), content_);
    }
  }
}

TEST_F(AssetScheme, HeadersInOrderForWholeFilesRangesAndErrors) {
  // Compared as a whole vector, so a missing, extra or reordered header fails the test.
  const std::vector<Header> common = {
      {"Content-Type", "image/jpeg"},
      {"Cache-Control", "private, max-age=31536000, immutable"},
      {"Accept-Ranges", "bytes"},
      {"Access-Control-Allow-Origin", "kestrova://localhost"},
      {"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"},
      {"X-Content-Type-Options", "nosniff"},
  };
  EXPECT_EQ(get().headers, common);

  // A partial answer has the same headers in the same order, with Content-Range added at the end.
  auto ranged = common;
  ranged.push_back({"Content-Range", "bytes 2-3/100"});
  EXPECT_EQ(get("bytes=2-3").headers, ranged);

  // An error answer has no Cache-Control, so the long immutable lifetime of a served file is not
  // sent with a 404.
  const std::vector<Header> error = {
      {"Content-Type", "text/plain"},
      {"Access-Control-Allow-Origin", "kestrova://localhost"},
      {"X-Content-Type-Options", "nosniff"},
  };
  const auto expired = response(kCapabilityExpired);
  EXPECT_EQ(expired.status, 404);
  EXPECT_EQ(expired.reason, "Not Found");
  EXPECT_EQ(expired.headers, error);
  EXPECT_EQ(body_of(expired), "asset capability expired");
}

// Scheme and host may be absent, leading slashes may repeat, and a query or fragment is cut off
// before the lookup.
TEST_F(AssetScheme, UriFormsNameTheSameToken) {
  const std::string token = url_.substr(kAssetUrlPrefix.size());
  const std::string forms[] = {url_,
                               url_ + "?v=2",
                               "kestrova-asset://localhost//" + token,
                               "/" + token,
                               "//" + token + "?x=1",
                               token,
                               "kestrova-asset://localhost/" + token + "#frag"};
  for (const auto& uri : forms) {
    SCOPED_TRACE(uri);
    const auto r = respond(registry_, AssetRequest{uri, std::nullopt});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), content_);
  }
  // Nothing but leading slashes is stripped: no decoding, inner "/" stays in the token.
  EXPECT_EQ(token_from_uri("kestrova-asset://localhost/a/b%41"), "a/b%41");
  // Without a path the token is empty, which the lookup treats like any unknown token.
  EXPECT_EQ(token_from_uri("kestrova-asset://localhost"), "");
  EXPECT_EQ(token_from_uri("kestrova-asset://localhost?x"), "");
  // A trailing slash stays part of the token, so the lookup finds nothing although the rest of the
  // URL is valid.
  EXPECT_EQ(respond(registry_, AssetRequest{"kestrova-asset://localhost/" + token + "/", std::nullopt}).status, 404);
}

TEST_F(AssetScheme, UnknownTokenIsExpiredWithoutALogLine) {
  // Set up before the requests, so that a line logged by any of them would be collected.
  platform::log::ScopedCapture capture;
  // A well-formed id that was not registered, an empty token and an empty URI end in the same
  // answer, even with a usable range.
  for (const std::string& uri : {"kestrova-asset://localhost/" + platform::Ulid::generate().to_string(),
                                std::string("kestrova-asset://localhost/"), std::string("")}) {
    const auto r = respond(registry_, AssetRequest{uri, "bytes=0-"});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(body_of(r), "asset capability expired");
  }
  EXPECT_TRUE(capture.events().empty());
}

// The token is still registered here, so the answer differs from an expired one: its own text, and
// one warning that carries the error and the key.
TEST_F(AssetScheme, UnreadableFileIsUnavailableAndWarnedOnce) {
  struct Case {
    const char* name;
    void (*damage)(const std::filesystem::path&);
  };
  const Case cases[] = {
      {"deleted", [](const std::filesystem::path& p) { std::filesystem::remove(p); }},
      {"folder in its place",
       [](const std::filesystem::path& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directories(p / "inside");
       }},
      {"fifo in its place",
       [](const std::filesystem::path& p) {
         // A plain blocking open of a fifo for reading waits for a writer. None ever comes here,
         // so a reader that opened it that way would hang the test.
         std::filesystem::remove(p);
         // A failed ASSERT leaves only this lambda; the loop that called it goes on.
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The case before may have left nothing, a folder with a child or a fifo at this path, and
    // remove_all clears each of them.
    std::filesystem::remove_all(file_, ec);
    write_file(file_, content_);
    c.damage(file_);
    // Opened per case and after the damage, so the count of one below belongs to this request
    // alone.
    platform::log::ScopedCapture capture;
    const auto r = get("bytes=0-5");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(body_of(r), "asset unavailable");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "kestrova://localhost");
    const auto warnings = capture.sink().find("asset protocol read failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, platform::log::Level::Warn);
    ASSERT_EQ(warnings[0].fields.size(), 2u);
    EXPECT_EQ(warnings[0].fields[0].first, "error");
    EXPECT_FALSE(warnings[0].fields[0].second.get<std::string>().empty());
    // The key given at registration is logged as the resource id, not the token from the URL.
    EXPECT_EQ(warnings[0].fields[1], (platform::log::Field{"resource_id", "p:i:source:1"}));
  }
}

// An empty file has no byte 0, so even 0-0 cannot be met and the header is ignored. The file is
// emptied after registration, which shows that its size is taken at request time.
TEST_F(AssetScheme, EmptyFileIsServedWholeEvenForARange) {
  write_file(file_, "");
  const auto r = get("bytes=0-0");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body_size(), 0u);
}

TEST_F(AssetScheme, ReRegisteredKeyServesTheNewFileUnderTheOldUrl) {
  const auto other = dir_.path() / "b.png";
  write_file(other, "new content");
  // Registering a key again keeps its token and swaps file and type, so a URL handed out earlier
  // shows the new content.
  const auto d = registry_.register_asset(AssetEntry{"p:i:source:1", other, "image/png", 1, 1, 2, std::nullopt});
  ASSERT_EQ(d.url, url_);
  const auto r = get();
  EXPECT_EQ(body_of(r), "new content");
  EXPECT_EQ(r.header("Content-Type"), "image/png");
}

// Large bodies stay on disk: the response holds an open span, never the whole file.
TEST_F(AssetScheme, LargeBodiesAreFileSpans) {
  const std::uint64_t size = kInlineBodyLimit * 2 + 12345;
  {
    const int fd = ::open(file_.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: cheap to make
    const std::string marker = "MARK";
    // The last four bytes hold the marker and everything before them reads as zeros, so a read at
    // the wrong place cannot match.
    ASSERT_EQ(::pwrite(fd, marker.data(), marker.size(), static_cast<off_t>(size - 4)), 4);
    ::close(fd);
  }
  struct Case {
    std::optional<std::string_view> range;
    int status;
    std::uint64_t offset;
    std::uint64_t length;
    bool span;
  };
  // The length of the answer decides, not the size of the file: 10-19 is ten bytes and stays in
  // memory. The limit itself is still inline: 0-8388607 is 8388608 bytes, equal to
  // kInlineBodyLimit, and one byte more makes it a span.
  const Case cases[] = {
      {std::nullopt, 200, 0, size, true},
      {"bytes=1-", 206, 1, size - 1, true},
      {"bytes=10-19", 206, 10, 10, false},
      {"bytes=0-8388607", 206, 0, kInlineBodyLimit, false},
      {"bytes=0-8388608", 206, 0, kInlineBodyLimit + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.value_or("none"));
    const auto r = get(c.range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body_size(), c.length);
    ASSERT_EQ(std::holds_alternative<FileSpan>(r.body), c.span);
    if (c.span) {
      EXPECT_EQ(std::get<FileSpan>(r.body).offset(), c.offset);
    }
  }

  // Kept in a variable because span refers into it and is used until the end of the test.
  auto whole = get();
  const auto& span = std::get<FileSpan>(whole.body);
  std::vector<std::byte> tail(16);
  // Sixteen bytes are asked for and four are left, so a short count near the end is a normal
  // result.
  const auto n = span.read_at(size - 4, tail);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tail.data()), 4), "MARK");
  // Reading exactly at the end gives 0 and no error; value_or(99) turns an error into a mismatch.
  EXPECT_EQ(span.read_at(size, tail).value_or(99), 0u);

  // A file that shrinks after the answer was built reads as an error, not as a short body.
  std::filesystem::resize_file(file_, 100);
  EXPECT_FALSE(span.read_at(size - 4, tail));
}

// The second argument is the file size, and the end is clamped to size - 1: 3-1000 of ten bytes
// gives 3 to 9. In the last row the start equals the size, one past the last byte, so there is no
// range even at the top of the 64-bit span.
TEST(ParseRange, LastIsClampedAndEmptyFilesHaveNoRange) {
  EXPECT_EQ(parse_range("bytes=0-", 0), std::nullopt);
  EXPECT_EQ(parse_range("bytes=0-0", 0), std::nullopt);
  EXPECT_EQ(parse_range("bytes=0-0", 1), (ByteRange{0, 0}));
  EXPECT_EQ(parse_range("bytes=3-1000", 10), (ByteRange{3, 9}));
  EXPECT_EQ(parse_range("bytes=18446744073709551615-", 18446744073709551615ULL), std::nullopt);
}

}  // namespace
}  // namespace kestrova::desktop::assets
