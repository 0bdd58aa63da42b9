/*
 * Pins the exact wording of the project store's error messages and the way bad UTF-8 is located
 * and shown. Two tables pair an error value with its full text and compare to_string() against it,
 * so changing a single word of a message fails a test here. The remaining tests work on raw bytes:
 * how a path with an invalid byte is displayed, and which index and length the UTF-8 check
 * reports.
 */
#include "kestrova/project_store/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace kestrova::project_store::error {
namespace {

using atomic::AtomicWriteError;

TEST(ProjectStoreErrorText, EveryVariantNamesItsFileAndCause) {
  // An error built from errno shows the system's message and its number, so the expected strings
  // below rely on ENOENT being 2, EISDIR 21 and on English system messages. Errors from
  // IoError::custom carry no "(os error N)" suffix.
  const IoError missing = IoError::from_errno(ENOENT);
  // Kept in a variable because it serves twice: as a table row, where it converts implicitly to
  // ProjectStoreError, and in the last check.
  const AtomicWriteError atomic_error = AtomicWriteError::Rename{"/d/.a.X.tmp", "/d/a", IoError::from_errno(EISDIR)};
  const struct {
    ProjectStoreError error;
    const char* text;
  } cases[] = {
      {ProjectStoreError::CreateDir{"/app", missing}, "failed to create directory /app: No such file or directory (os error 2)"},
      {ProjectStoreError::Read{"/p.json", IoError::custom(std::string(kNotUtf8Message))},
       "failed to read /p.json: stream did not contain valid UTF-8"},
      {ProjectStoreError::ParseJson{"/p.json", platform::json::Error("expected value", 1, 1)},
       "failed to parse JSON in /p.json: expected value at line 1 column 1"},
      {ProjectStoreError::ParseJson{"/p.json", platform::json::Error("missing field `createdBy`")},
       "failed to parse JSON in /p.json: missing field `createdBy`"},
      {ProjectStoreError::InvalidUtf8{"/i.jsonl", Utf8Error{3, 1}},
       "invalid UTF-8 in /i.jsonl: invalid utf-8 sequence of 1 bytes from index 3"},
      {ProjectStoreError::ChecksumMismatch{"/i.jsonl", "aa", "bb"}, "checksum mismatch for /i.jsonl: expected aa, got bb"},
      {ProjectStoreError::UnsupportedGenerationSchema{2, 1},
       "unsupported workspace generation schema version 2 (expected 1)"},
      {ProjectStoreError::UnsupportedProjectSchema{2, 1},
       "unsupported project schema version 2 (this build supports up to 1)"},
      {atomic_error, "failed to rename /d/.a.X.tmp to /d/a: Is a directory (os error 21)"},
      {ProjectStoreError::SerializeJson{"bad"}, "failed to serialize JSON: bad"},
      {ProjectStoreError::Index{"database is locked"}, "local project index failed: database is locked"},
      {ProjectStoreError::MirrorMismatch{"prj_1", "/a", "/b"},
       "the local copy of project prj_1 mirrors /a, not /b; two dataset folders share a project id"},
      {ProjectStoreError::MirrorIncomplete{"prj_1"},
       "the local copy of project prj_1 is incomplete; finish or restart its download"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  // Wrapping an atomic write error must add no prefix of its own; both types print the same text.
  EXPECT_EQ(ProjectStoreError(atomic_error).to_string(), atomic_error.to_string());
}

TEST(AtomicWriteErrorText, EveryStep) {
  const IoError e = IoError::from_errno(EACCES);
  // SyncTemp says "temp file" whatever path it holds, even for the log file in its row.
  const struct {
    AtomicWriteError error;
    const char* text;
  } cases[] = {
      {AtomicWriteError::CreateParent{"/a", e}, "failed to create parent directory /a: Permission denied (os error 13)"},
      {AtomicWriteError::CreateTemp{"/a", e}, "failed to create temp file in /a: Permission denied (os error 13)"},
      {AtomicWriteError::WriteTemp{"/a/.f.X.tmp", IoError::custom(std::string(kWriteZeroMessage))},
       "failed to write contents to temp file /a/.f.X.tmp: failed to write whole buffer"},
      {AtomicWriteError::SyncTemp{"/a/log.jsonl", e}, "failed to sync temp file /a/log.jsonl: Permission denied (os error 13)"},
      {AtomicWriteError::AppendLog{"/a/log.jsonl", e}, "failed to append to log /a/log.jsonl: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(DisplayPath, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split because a hex escape takes every hex digit after it, and "c" is one. The
  // single bad byte turns into the three bytes of U+FFFD, while its neighbours stay as they are.
  EXPECT_EQ(display_path(std::filesystem::path(std::string("/a/b\xff" "c"))), "/a/b\xEF\xBF\xBD" "c");
}

TEST(Utf8ErrorCheck, FindsFirstBadSequenceAndItsLength) {
  // The first number is the index where valid text ends, the second the length of the bad
  // sequence. In "a\xe2\x82(" two bytes start a character that "(" cannot continue, giving {1, 2}.
  // For "\xe0\x80\x80" the second byte is already ruled out, so the length is 1. When the input
  // simply ends inside a character, as in "ok\xe2\x82", the length is nullopt.
  const struct {
    std::string bytes;
    std::optional<Utf8Error> expected;
  } cases[] = {
      {"plain é ✓ 😀", std::nullopt},
      {"ab\xff", Utf8Error{2, 1}},
      {"a\xc3(", Utf8Error{1, 1}},
      {"a\xe2\x82(", Utf8Error{1, 2}},
      {"\xf0\x9f\x98(", Utf8Error{0, 3}},
      {"\xe0\x80\x80", Utf8Error{0, 1}},   // overlong
      {"\xed\xa0\x80", Utf8Error{0, 1}},   // surrogate
      {"\xf4\x90\x80\x80", Utf8Error{0, 1}},  // above U+10FFFF
      {"ok\xe2\x82", Utf8Error{2, std::nullopt}},
      {"\xc0\xaf", Utf8Error{0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8Error::check(c.bytes), c.expected) << c.bytes;
  // The parentheses around the braces matter: the macro would otherwise split its arguments at the
  // comma inside them. A missing length selects the "incomplete" wording.
  EXPECT_EQ(Utf8Error({2, std::nullopt}).text(), "incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(Utf8Error({5, 2}).text(), "invalid utf-8 sequence of 2 bytes from index 5");
}

}  // namespace
}  // namespace kestrova::project_store::error
