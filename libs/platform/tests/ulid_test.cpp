/*
 * Tests 128-bit ids that hold a millisecond time above 80 random bits and are written as 26
 * characters. Two ways of making them are covered: independent random draws, and an increasing
 * maker that adds one to the last id while the time has not moved on. Both are run on several
 * threads and across a fork, where copied state could produce the same id twice. The increasing
 * maker also runs on a clock and random source supplied by the test, so its exact results can be
 * stated.
 */
#include "kestrova/platform/ulid.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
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
  // 26 characters of 5 bits make 130 bits, two more than an id has, so the first character goes no
  // higher than 7.
  EXPECT_EQ(Ulid(~0ULL, ~0ULL).to_string(), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  EXPECT_EQ(Ulid::parse("7ZZZZZZZZZZZZZZZZZZZZZZZZZ"), Ulid(~0ULL, ~0ULL));
}

TEST(Ulid, ParseRefusesMalformedText) {
  // I, L, O and U are refused in either case and not read as similar digits. The last two entries
  // hold bytes above 0x7F, which would be a negative index where char is signed.
  const char* bad[] = {
      "",
      "0000000000000000000000000",    // 25
      "000000000000000000000000000",  // 27
      "8ZZZZZZZZZZZZZZZZZZZZZZZZZ",   // above 128 bits
      "0000000000000000000000000I", "0000000000000000000000000L", "0000000000000000000000000O",
      "0000000000000000000000000U", "0000000000000000000000000u", "000000000000000000000000-0",
      "0000000000000000000000000i", "0000000000000000000000000\xFF", "0000000000000000000000000\x80",
  };
  for (const char* text : bad) EXPECT_FALSE(Ulid::parse(text).has_value()) << text;
}

// The random bits of one id: the 80 bits below the time.
std::pair<std::uint64_t, std::uint64_t> random_part(const Ulid& u) { return {u.high() & 0xFFFF, u.low()}; }

TEST(Ulid, GeneratedValuesDifferWithinOneMillisecondAndAcrossRandomRefills) {
  // Many more ids than one block of buffered random bits holds.
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  // The time is left out of the comparison, so it cannot hide a repeat of the random bits.
  for (int i = 0; i < 20000; ++i) seen.insert(random_part(Ulid::generate()));
  EXPECT_EQ(seen.size(), 20000u);
}

// 2,000 values made with `make` on each of four threads at once.
template <class Make>
std::vector<std::vector<Ulid>> made_on_four_threads(Make make) {
  // The outer vector has its full size before the first thread starts, so the references to its
  // lists stay valid. A thread appends to its own list alone and needs no lock.
  std::vector<std::vector<Ulid>> made(4);
  std::vector<std::thread> threads;
  for (auto& list : made)
    threads.emplace_back([&list, make] {
      for (int i = 0; i < 2000; ++i) list.push_back(make());
    });
  for (auto& t : threads) t.join();
  return made;
}

TEST(Ulid, ThreadsDrawDifferentBits) {
  const auto made = made_on_four_threads([] { return Ulid::generate(); });
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  for (const auto& list : made)
    for (const Ulid& u : list) seen.insert(random_part(u));
  EXPECT_EQ(seen.size(), 8000u);
}

// The first value a forked child makes with `make`, and the parent's next one.
template <class Make>
std::pair<Ulid, Ulid> childs_first_and_parents_next(Make make) {
  (void)make();  // the parent now holds state (buffered bits, a last value) that a child inherits
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // From here both processes hold the same copy of the generator's state; without a check for the
  // fork their next ids could match.
  const pid_t child = ::fork();
  EXPECT_GE(child, 0);
  if (child == 0) {
    const Ulid u = make();
    const std::uint64_t words[2] = {u.high(), u.low()};
    // Sixteen bytes are well below the size a pipe writes in one piece, so the parent does not see
    // half an id.
    const bool sent = ::write(fds[1], words, sizeof words) == static_cast<ssize_t>(sizeof words);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  const Ulid parent_next = make();
  std::uint64_t words[2] = {0, 0};
  // The parent has closed its writing end by now, so a child that ends without writing gives end
  // of file here and not an endless wait.
  const ssize_t got = ::read(fds[0], words, sizeof words);
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(got, static_cast<ssize_t>(sizeof words));
  return {Ulid(words[0], words[1]), parent_next};
}

TEST(Ulid, AForkedChildDoesNotRepeatItsParentsNextBits) {
  const auto [child, parent] = childs_first_and_parents_next([] { return Ulid::generate(); });
  // Only the random bits are compared, as a different millisecond alone would make the ids differ.
  EXPECT_NE(random_part(child), random_part(parent));
}

// ---- the increasing maker -------------------------------------------------------------------

using kestrova::platform::UlidMaker;

TEST(UlidMaker, IdsMadeAsFastAsPossibleIncreaseAsText) {
  // The empty string sorts before any id, so the first round passes without a special case.
  std::string last;
  for (int i = 0; i < 10000; ++i) {
    const std::string text = Ulid::generate_increasing().to_string();
    ASSERT_LT(last, text) << "after " << i << " ids";
    last = text;
  }
}

TEST(UlidMaker, IncreasesAcrossThreads) {
  const auto made = made_on_four_threads([] { return Ulid::generate_increasing(); });
  std::set<Ulid> all;
  for (const auto& list : made) {
    // Order is checked within one thread's list, since the lists do not record how the threads
    // interleaved; across threads the ids must merely be distinct.
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1], list[i]);
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), 8000u);
}

// A clock the test moves, counting its readings, and random bits it chooses.
struct StillClock {
  std::uint64_t ms = 1'700'000'000'000;
  int readings = 0;
  int advance_after = -1;  // readings after which the clock moves one millisecond, -1 never
};

// The maker keeps a reference to the clock, so the clock must outlive it. With a constant fill the
// random bits are known in advance.
UlidMaker maker_on(StillClock& clock, unsigned char fill) {
  return UlidMaker(
      [&clock] {
        // Readings are counted only while advance_after is not negative. With 5, the first five
        // readings return the old time, the sixth moves the clock, and so does each one after it.
        if (clock.advance_after >= 0 && clock.readings++ >= clock.advance_after) ++clock.ms;
        return clock.ms;
      },
      [fill](unsigned char* out, std::size_t n) { std::memset(out, fill, n); });
}

TEST(UlidMaker, WithTheClockStillTheRandomPartCountsUpByOne) {
  StillClock clock;
  UlidMaker maker = maker_on(clock, 0x00);
  const Ulid first = maker.next();
  EXPECT_EQ(first, Ulid::from_parts(clock.ms, 0, 0));
  // The clock has not moved, so no new bits are drawn and the low word goes 1, 2, 3.
  for (std::uint64_t i = 1; i <= 3; ++i) EXPECT_EQ(maker.next(), Ulid::from_parts(clock.ms, 0, i));
  ++clock.ms;  // a new millisecond draws fresh bits again
  EXPECT_EQ(maker.next(), Ulid::from_parts(clock.ms, 0, 0));
}

// Adding one to 0x12FF followed by 64 one bits clears the low word and carries into the upper
// sixteen bits, giving 0x1300 and 0.
TEST(UlidMaker, CarriesIntoTheTopSixteenRandomBits) {
  StillClock clock;
  UlidMaker maker(
      [&clock] { return clock.ms; },
      [](unsigned char* out, std::size_t n) {
        std::memset(out, 0xFF, n);
        out[0] = 0x12;  // random high 0x12FF, low all ones
      });
  EXPECT_EQ(maker.next(), Ulid::from_parts(clock.ms, 0x12FF, ~0ULL));
  EXPECT_EQ(maker.next(), Ulid::from_parts(clock.ms, 0x1300, 0));
}

// With all 80 random bits set, adding one would spill into the time, so the maker reads the clock
// until it moves and then draws afresh.
TEST(UlidMaker, AtTheMaximumItWaitsForTheNextMillisecond) {
  StillClock clock;
  UlidMaker maker = maker_on(clock, 0xFF);
  const Ulid top = maker.next();
  EXPECT_EQ(top, Ulid::from_parts(clock.ms, 0xFFFF, ~0ULL));
  const std::uint64_t still = clock.ms;
  clock.readings = 0;
  clock.advance_after = 5;  // the clock stays for five more readings
  const Ulid next = maker.next();
  EXPECT_GT(next, top);
  EXPECT_EQ(next.timestamp_ms(), still + 1);
  // Five readings of the old time and the one that saw the new: fewer would mean that the maker
  // did not wait.
  EXPECT_GE(clock.readings, 6);
  EXPECT_EQ(next, Ulid::from_parts(still + 1, 0xFFFF, ~0ULL));  // fresh bits of the new millisecond
}

TEST(UlidMaker, AClockThatWentBackStillGivesALargerValue) {
  StillClock clock;
  UlidMaker maker = maker_on(clock, 0x00);
  const Ulid first = maker.next();
  clock.ms -= 1000;
  // The maker stays at its last time and counts on from there; using the earlier clock would give
  // a smaller id.
  EXPECT_EQ(maker.next(), Ulid::from_parts(first.timestamp_ms(), 0, 1));
}

// The last id is inherited too, so if both sides simply added one within the same millisecond,
// child and parent would return the same id.
TEST(UlidMaker, AForkedChildDoesNotRepeatItsParentsNextId) {
  const auto [child, parent] = childs_first_and_parents_next([] { return Ulid::generate_increasing(); });
  EXPECT_NE(child, parent);
}
