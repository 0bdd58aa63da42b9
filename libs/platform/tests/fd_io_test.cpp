/*
 * Checks the full-length read helpers and the owning descriptor type against real files and pipes.
 * Ownership is observed from outside: fcntl with F_GETFD on the raw number tells whether the
 * kernel still has it open, so the tests keep raw numbers beside their owners.
 */
#include "kestrova/platform/fd_io.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::platform::fd_io {
namespace {

std::string text_of(std::span<const std::byte> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(FdIo, PreadFullReadsFromTheOffsetUpToTheEndAndLeavesThePositionAlone) {
  test_support::TempDir dir;
  test_support::write_bytes(dir / "f", "0123456789");
  UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  std::byte buf[4];
  auto got = pread_full(fd.get(), 3, buf);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(text_of(std::span(buf, *got)), "3456");
  // Offset 8 of a 10-byte file leaves two bytes; a short count at the end is a result, not an
  // error.
  got = pread_full(fd.get(), 8, buf);  // the file ends first
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(text_of(std::span(buf, *got)), "89");
  got = read_full(fd.get(), buf);  // still at the start
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(text_of(std::span(buf, *got)), "0123");
}

TEST(FdIo, AMovedDescriptorIsClosedOnceByItsNewOwner) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd writer(ends[1]);
  {
    UniqueFd reader(ends[0]);
    UniqueFd taken(std::move(reader));
    EXPECT_FALSE(reader.valid());
    EXPECT_EQ(taken.get(), ends[0]);
    // Assignment is tried as well as construction, here into an owner that holds nothing.
    UniqueFd other(-1);
    other = std::move(taken);
    EXPECT_FALSE(taken.valid());
    // 0 means open with no close-on-exec flag, as plain pipe() leaves it; a closed number gives
    // -1.
    EXPECT_EQ(::fcntl(ends[0], F_GETFD), 0) << "still open";
  }
  EXPECT_EQ(::fcntl(ends[0], F_GETFD), -1);  // closed when its last owner went
  EXPECT_EQ(::fcntl(ends[1], F_GETFD), 0);
}

TEST(FdIo, ReadFullKeepsReadingAcrossShortReadsOfAPipe) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd reader(ends[0]);
  // The thread closes the write end itself: six bytes never fill the 16-byte buffer, so only the
  // end of the pipe lets read_full return.
  std::thread writer([w = ends[1]] {
    for (const char* part : {"ab", "cd", "ef"}) {
      (void)!::write(w, part, 2);
      std::this_thread::yield();
    }
    ::close(w);
  });
  std::byte buf[16];
  auto got = read_full(reader.get(), buf);
  writer.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(text_of(std::span(buf, *got)), "abcdef");
}

TEST(FdIo, FailuresGiveTheErrno) {
  std::byte buf[4];
  EXPECT_EQ(read_full(-1, buf).error(), EBADF);
  EXPECT_EQ(pread_full(-1, 0, buf).error(), EBADF);
  test_support::TempDir dir;
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  // A folder can be opened for reading but not read, so this error comes from the read on a valid
  // descriptor.
  EXPECT_EQ(read_full(folder.get(), buf).error(), EISDIR);
}

TEST(FdIo, UniqueFdClosesOnceAndReleaseHandsOver) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd a(ends[0]);
  EXPECT_EQ(a.close(), 0);
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(a.close(), 0);  // nothing left to close
  int raw = -1;
  {
    UniqueFd b(ends[1]);
    // b's destructor then has nothing to close, and closing `raw` is left to the test.
    raw = b.release();
  }
  EXPECT_NE(::fcntl(raw, F_GETFD), -1);  // still open after the owner went
  ::close(raw);
}

}  // namespace
}  // namespace kestrova::platform::fd_io
