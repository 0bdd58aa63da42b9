#include "kestrova/platform/os_error.hpp"
#include "kestrova/platform/sha256.hpp"
#include "kestrova/platform/utf8.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace utf8 = kestrova::platform::utf8;
using kestrova::platform::Sha256;

TEST(Sha256, MatchesKnownVectorsAndStreams) {
  EXPECT_EQ(Sha256::hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256::hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.finish_hex(), Sha256::hex("abc"));
}

TEST(Utf8, ValidatesAndCounts) {
  EXPECT_TRUE(utf8::is_valid("plain"));
  EXPECT_TRUE(utf8::is_valid("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  const char* invalid[] = {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "a\x80"};
  for (const char* s : invalid) EXPECT_FALSE(utf8::is_valid(s)) << s;
  EXPECT_EQ(utf8::count_code_points("\xC3\xA9t\xC3\xA9"), 3u);
  EXPECT_EQ(utf8::lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(utf8::trim(" \t\xC2\xA0" "tag\xE3\x80\x80\n"), "tag");
  EXPECT_EQ(utf8::trim("\xC2\xA0"), "");
  EXPECT_TRUE(utf8::is_blank("\xE2\x80\xA8 \r"));
  EXPECT_FALSE(utf8::is_blank("\xE2\x80\x8B"));  // zero-width space is not White_Space
  EXPECT_EQ(utf8::trim("a b"), "a b");
}

TEST(OsError, NamesTheCauseAndTheNumber) {
  EXPECT_EQ(kestrova::platform::os_error_text(ENOENT), "No such file or directory (os error 2)");
}
