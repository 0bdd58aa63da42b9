/*
 * Checks how a label file is read under a limit on line length: the text comes back with overlong
 * lines emptied, together with their numbers and whether the bytes were valid UTF-8. A table of
 * small files covers the limit and line endings, and a larger file covers lines and characters
 * split between reads. A file that cannot be opened gives its errno instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrova/formats/yolo/file_bytes.hpp"
#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::formats::yolo::file_bytes {
namespace {

using test_support::TempDir;
using test_support::write_bytes;

struct Case {
  std::string name;
  std::string bytes;
  std::string text;  // with every overlong line emptied
  // Counted from 1, with blank and emptied lines included, so that numbers match the file on disk.
  std::vector<std::uint64_t> overlong;
  // Covers the whole file, bytes of emptied lines included.
  bool utf8 = true;
};

TEST(LabelFile, LinesOverTheLimitAreEmptiedAndNumbered) {
  // The limit excludes the line ending: eight bytes plus CR LF fit. A CR without a following LF is
  // content, which makes nine bytes and empties the line.
  constexpr std::size_t kMost = 8;
  const std::string longest(kMost, 'x'), over(kMost + 1, 'x');
  const std::vector<Case> cases = {
      {"short lines", "a\nb c\n", "a\nb c\n", {}},
      {"the longest line", longest + "\n", longest + "\n", {}},
      {"one byte more", over + "\n", "\n", {1}},
      {"the longest with CR LF", longest + "\r\n", longest + "\r\n", {}},
      {"one more before CR LF", over + "\r\n", "\n", {1}},
      {"a last line without a line feed", "a\n" + over, "a\n", {2}},
      {"a CR at the very end counts", "a\n" + longest + "\r", "a\n", {2}},
      {"blank lines keep their numbers", "\n\n" + over + "\nz\n" + over + over + "\n", "\n\n\nz\n\n", {3, 5}},
      {"no bytes", "", "", {}},
      {"bad UTF-8 in a kept line", "a\xFF\n", "a\xFF\n", {}, false},
      {"bad UTF-8 in a left-out line", std::string(kMost + 4, 'y') + "\xFF\n", "\n", {1}, false},
      {"a sequence cut off by the end", "ok\n\xE3\x80", "ok\n\xE3\x80", {}, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir / "l.txt", c.bytes);
    auto read = read_label_file(dir / "l.txt", kMost);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->text, c.text);
    EXPECT_EQ(read->overlong_lines, c.overlong);
    EXPECT_EQ(read->utf8, c.utf8);
  }
  auto missing = read_label_file(dir / "none.txt", kMost);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ENOENT);
}

TEST(LabelFile, PiecesOfALineAndOfACharacterJoinAcrossReads) {
  // Reads are 64 KiB: a line and a three-byte character straddle the first edge.
  std::string bytes(64 * 1024 - 1, 'a');
  // The first byte of the character sits at offset 65535, the last of the first read, and its
  // other two bytes open the second.
  bytes += "\xE3\x80\x80tail\n";
  bytes += "next\n";
  TempDir dir;
  write_bytes(dir / "l.txt", bytes);
  auto kept = read_label_file(dir / "l.txt", bytes.size());
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->utf8);
  EXPECT_EQ(kept->text, bytes);
  // Now the first line is dropped while it spans both reads. It must still count as one line, and
  // the split character must still pass as valid UTF-8.
  auto cut = read_label_file(dir / "l.txt", 1024);
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cut->utf8);
  EXPECT_EQ(cut->text, "\nnext\n");
  EXPECT_EQ(cut->overlong_lines, std::vector<std::uint64_t>{1});
}

}  // namespace
}  // namespace kestrova::formats::yolo::file_bytes
