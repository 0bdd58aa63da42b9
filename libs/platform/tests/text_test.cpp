/*
 * Covers the text helpers: hashing, UTF-8 checking, cutting for messages, trimming, lower-casing
 * and the wording of system errors. Most tests are tables of input and expected output, with bytes
 * spelled out so that the encoding of the source file does not matter. The reader for text
 * arriving in pieces is held against the check of the whole text, so the two must agree on every
 * sample.
 */
#include "kestrova/platform/os_error.hpp"
#include "kestrova/platform/sha256.hpp"
#include "kestrova/platform/quote.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/platform/utf8_pieces.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace quote = kestrova::platform::quote;
namespace utf8 = kestrova::platform::utf8;
using kestrova::platform::Sha256;

TEST(Sha256, MatchesKnownVectorsAndStreams) {
  EXPECT_EQ(Sha256::hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256::hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding "a" and then "bc" must equal hashing "abc" at once: update boundaries leave no trace
  // in the digest.
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.finish_hex(), Sha256::hex("abc"));
}

TEST(Utf8, ValidatesAndCounts) {
  EXPECT_TRUE(utf8::is_valid("plain"));
  EXPECT_TRUE(utf8::is_valid("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  // In order: a lead byte without its continuation, an overlong form of "/", the surrogate U+D800,
  // U+110000 just past the last code point, a byte that UTF-8 does not use, and a continuation
  // byte without a lead.
  const char* invalid[] = {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "a\x80"};
  for (const char* s : invalid) EXPECT_FALSE(utf8::is_valid(s)) << s;
  EXPECT_EQ(utf8::count_code_points("\xC3\xA9t\xC3\xA9"), 3u);
  // The bad byte becomes U+FFFD. The literal is split because "b" would otherwise be read as
  // another hex digit of the escape.
  EXPECT_EQ(utf8::lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Utf8, CutQuotesAtMostTheGivenNumberOfCharacters) {
  const std::string mark(quote::kCutMark);
  // The default limit is 200 characters: 200 come back unchanged, 201 lose one and gain the mark.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abc", "abc"},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + mark},
      {std::string(1 << 20, 'a'), std::string(200, 'a') + mark},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(quote::cut(text), shown) << text.size();
  // Characters, not bytes: a sequence is never split, and a bad byte counts as one.
  EXPECT_EQ(quote::cut("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9" + mark);
  EXPECT_EQ(quote::cut("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80" + mark);
  EXPECT_EQ(quote::cut("\xFF\xFFz", 2), "\xFF\xFF" + mark);
  EXPECT_EQ(quote::cut("ab", 2), "ab");
}

// Every way of cutting a text in two, and byte by byte: the same verdict as the whole text, and
// the runs put back together are the text, none of them cutting a sequence.
TEST(Utf8, PiecesCutAnywhereAreJudgedAndHandedOnAsTheWholeText) {
  const std::vector<std::string> texts = {
      "", "plain", "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC\xF0\x9F\x98\x80!", "a\xF0\x9F\x98\x80",
      "\xC3", "a\xE2\x82", "\xFFx", "\xED\xA0\x80", "\x80" "abc", "ab\xF0\x9F\x98", "\xF8\x88\x80\x80\x80"};
  for (const std::string& text : texts) {
    // The first entry is the text byte by byte, the others are its two-part cuts. "plain" has 5
    // bytes and so gets 6 such cuts; those at either end include an empty piece.
    std::vector<std::vector<std::string>> cuts{{}};
    for (char c : text) cuts[0].emplace_back(1, c);
    for (std::size_t at = 0; at <= text.size(); ++at) cuts.push_back({text.substr(0, at), text.substr(at)});
    for (const auto& pieces : cuts) {
      utf8::Pieces reader;
      std::string joined;
      bool runs_whole = true;
      for (const std::string& piece : pieces)
        reader.feed(piece, [&](std::string_view run) {
          joined += run;
          // For a valid text each run must be valid by itself, so a sequence split between pieces
          // has to be held back until it is complete.
          runs_whole = runs_whole && (!utf8::is_valid(text) || utf8::is_valid(run));
        });
      SCOPED_TRACE(::testing::PrintToString(pieces));
      // A text that stops inside a sequence, such as a lone C3, can be judged only here, since
      // more bytes might have followed.
      EXPECT_EQ(reader.finish(), utf8::is_valid(text));
      if (utf8::is_valid(text)) {
        EXPECT_EQ(joined, text);
      }
      EXPECT_TRUE(runs_whole);
    }
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  // The no-break space U+00A0 and the ideographic space U+3000 are trimmed just like ASCII blanks.
  EXPECT_EQ(utf8::trim(" \t\xC2\xA0" "tag\xE3\x80\x80\n"), "tag");
  EXPECT_EQ(utf8::trim("\xC2\xA0"), "");
  EXPECT_TRUE(utf8::is_blank("\xE2\x80\xA8 \r"));
  EXPECT_FALSE(utf8::is_blank("\xE2\x80\x8B"));  // zero-width space is not White_Space
  EXPECT_EQ(utf8::trim("a b"), "a b");
}

// Expected values from python3's str.lower() (Unicode 14.0).
TEST(Utf8, LowerCaseIsTheFullUnicodeMapping) {
  // A capital sigma becomes the final form U+03C2 when a letter comes before it and none after,
  // and U+03C3 otherwise. Apostrophes and combining accents are skipped in that search, so "AΣ"
  // plus an accent is final until a "B" follows; a digit before it does not count as a letter.
  // U+0130 turns into two code points, so the result can have more characters than the input.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ABC xyz", "abc xyz"},
      {"\u0130stanbul", "i\u0307stanbul"},
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2"},
      {"\u039F\u0394\u039F\u03A3 \u039F\u0394\u039F\u03A3.", "\u03BF\u03B4\u03BF\u03C2 \u03BF\u03B4\u03BF\u03C2."},
      {"\u03A3", "\u03C3"},
      {"A\u03A3", "a\u03C2"},
      {"A\u03A3\u0301", "a\u03C2\u0301"},
      {"A\u03A3\u0301B", "a\u03C3\u0301b"},
      {"\u00C0\u00C9\u00CE\u00D8\u00DE", "\u00E0\u00E9\u00EE\u00F8\u00FE"},
      {"\u1E9E", "\u00DF"},
      {"\u01C4\u01C5", "\u01C6\u01C6"},
      {"\u2126\u212A\u212B", "\u03C9k\u00E5"},
      {"\u0414\u041E\u041C", "\u0434\u043E\u043C"},
      {"\u10A0\u10C5", "\u2D00\u2D25"},
      {"\U00010400", "\U00010428"},
      {"\uFF21\uFF3A", "\uFF41\uFF5A"},
      {"\u0100\u0101\u0178", "\u0101\u0101\u00FF"},
      {"\u03A3\u03A3", "\u03C3\u03C2"},
      {"A'\u03A3'", "a'\u03C2'"},
      {"1\u03A3", "1\u03C3"},
      {"\u00E9\u03A3", "\u00E9\u03C2"},
  };
  for (const auto& [text, lower] : cases) EXPECT_EQ(kestrova::platform::utf8::to_lower(text), lower) << text;
}

TEST(OsError, NamesTheCauseAndTheNumber) {
  EXPECT_EQ(kestrova::platform::os_error_text(ENOENT), "No such file or directory (os error 2)");
}
