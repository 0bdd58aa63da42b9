#include "kestrova/platform/ulid.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

using kestrova::platform::Ulid;

TEST(Ulid, TextRoundTripsAndIsUpperCase) {
  auto u = Ulid::from_parts(1700000000123ULL, 0xBEEF, 0x0123456789ABCDEFULL);
  std::string text = u.to_string();
  ASSERT_EQ(text.size(), 26u);
  EXPECT_EQ(Ulid::parse(text), u);
  std::string lower = text;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Ulid::parse(lower), u);
  EXPECT_EQ(u.timestamp_ms(), 1700000000123ULL);
}

TEST(Ulid, ExtremesEncodeAtBothEnds) {
  EXPECT_EQ(Ulid(0, 0).to_string(), "00000000000000000000000000");
  EXPECT_EQ(Ulid(~0ULL, ~0ULL).to_string(), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  EXPECT_EQ(Ulid::parse("7ZZZZZZZZZZZZZZZZZZZZZZZZZ"), Ulid(~0ULL, ~0ULL));
}

TEST(Ulid, ParseRefusesMalformedText) {
  const char* bad[] = {
      "",
      "0000000000000000000000000",    // 25
      "000000000000000000000000000",  // 27
      "8ZZZZZZZZZZZZZZZZZZZZZZZZZ",   // above 128 bits
      "0000000000000000000000000I", "0000000000000000000000000L", "0000000000000000000000000O",
      "0000000000000000000000000U", "0000000000000000000000000u", "000000000000000000000000-0",
  };
  for (const char* text : bad) EXPECT_FALSE(Ulid::parse(text).has_value()) << text;
}

// The random bits of one id: the 80 bits below the time.
std::pair<std::uint64_t, std::uint64_t> random_part(const Ulid& u) { return {u.high() & 0xFFFF, u.low()}; }

TEST(Ulid, GeneratedValuesDifferWithinOneMillisecondAndAcrossRandomRefills) {
  // Many more ids than one block of buffered random bits holds.
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  for (int i = 0; i < 20000; ++i) seen.insert(random_part(Ulid::generate()));
  EXPECT_EQ(seen.size(), 20000u);
}

TEST(Ulid, ThreadsDrawDifferentBits) {
  std::vector<std::vector<Ulid>> made(4);
  std::vector<std::thread> threads;
  for (auto& list : made)
    threads.emplace_back([&list] {
      for (int i = 0; i < 2000; ++i) list.push_back(Ulid::generate());
    });
  for (auto& t : threads) t.join();
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  for (const auto& list : made)
    for (const Ulid& u : list) seen.insert(random_part(u));
  EXPECT_EQ(seen.size(), 8000u);
}

TEST(Ulid, AForkedChildDoesNotRepeatItsParentsNextBits) {
  (void)Ulid::generate();  // the parent now holds buffered bits that a child would inherit
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Ulid u = Ulid::generate();
    const std::uint64_t words[2] = {u.high(), u.low()};
    const bool sent = ::write(fds[1], words, sizeof words) == static_cast<ssize_t>(sizeof words);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  const Ulid parent_next = Ulid::generate();
  std::uint64_t words[2] = {0, 0};
  const ssize_t got = ::read(fds[0], words, sizeof words);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof words));
  EXPECT_NE(random_part(Ulid(words[0], words[1])), random_part(parent_next));
}
