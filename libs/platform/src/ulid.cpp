#include "kestrova/platform/ulid.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kestrova::platform {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// -1 for characters outside the alphabet (either case). A table: a corpus read parses
// millions of ids.
constexpr std::array<std::int8_t, 256> kDigitValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 32; ++i) {
    const char c = kAlphabet[i];
    values[static_cast<unsigned char>(c)] = static_cast<std::int8_t>(i);
    if (c >= 'A' && c <= 'Z') values[static_cast<unsigned char>(c - 'A' + 'a')] = static_cast<std::int8_t>(i);
  }
  return values;
}();

constexpr int digit_value(char c) { return kDigitValues[static_cast<unsigned char>(c)]; }

void fill_random(unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy source: nothing sound to fall back to
    }
    got += static_cast<std::size_t>(r);
  }
}

// One getrandom call per block instead of one per id: an import makes hundreds of thousands.
// A forked child drops the block it inherited, or it would hand out its parent's next bits.
constexpr std::size_t kRandomBlock = 1024;
std::atomic<unsigned> g_fork_generation{0};

void after_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct RandomPool {
  unsigned char bytes[kRandomBlock];
  std::size_t used = kRandomBlock;
  unsigned generation = 0;

  void take(unsigned char* out, std::size_t n) {
    static const bool registered = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
    if (!registered) return fill_random(out, n);
    const unsigned now = g_fork_generation.load(std::memory_order_relaxed);
    if (now != generation || kRandomBlock - used < n) {
      fill_random(bytes, kRandomBlock);
      used = 0;
      generation = now;
    }
    std::memcpy(out, bytes + used, n);
    std::memset(bytes + used, 0, n);  // bits handed out are not kept
    used += n;
  }
};

thread_local RandomPool t_pool;

}  // namespace

Ulid Ulid::from_parts(std::uint64_t time_ms, std::uint16_t random_high, std::uint64_t random_low) {
  return Ulid(((time_ms & 0xFFFFFFFFFFFFULL) << 16) | random_high, random_low);
}


namespace {

std::uint64_t system_millis() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

Ulid from_random_bytes(std::uint64_t ms, const unsigned char (&bytes)[10]) {
  const auto hi = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
  std::uint64_t lo = 0;
  for (int i = 2; i < 10; ++i) lo = (lo << 8) | bytes[i];
  return Ulid::from_parts(ms, hi, lo);
}

constexpr std::uint64_t kTimeMask = 0xFFFFFFFFFFFFULL;

}  // namespace

Ulid Ulid::generate_increasing() { return UlidMaker::process().next(); }

UlidMaker::UlidMaker() : UlidMaker(system_millis, [](unsigned char* out, std::size_t n) { t_pool.take(out, n); }) {}

UlidMaker::UlidMaker(Clock clock, Random random)
    : clock_(std::move(clock)),
      random_(std::move(random)),
      fork_generation_(g_fork_generation.load(std::memory_order_relaxed)) {}

UlidMaker& UlidMaker::process() {
  static UlidMaker* maker = new UlidMaker;  // never destroyed: ids are made until the very end
  return *maker;
}

Ulid Ulid::generate() {
  unsigned char bytes[10];
  t_pool.take(bytes, sizeof bytes);
  return from_random_bytes(system_millis(), bytes);
}

Ulid UlidMaker::next() {
  std::lock_guard lock(mutex_);
  const std::uint64_t last_ms = last_.timestamp_ms();
  // A forked child goes on from its parent's last value: counting up from there would repeat
  // the parent's next ids, so it starts afresh in a later millisecond.
  const unsigned generation = g_fork_generation.load(std::memory_order_relaxed);
  bool must_pass_last = generation != fork_generation_;
  fork_generation_ = generation;
  std::uint64_t now = clock_() & kTimeMask;
  if (made_ && !must_pass_last && now <= last_ms) {
    const std::uint64_t random_high = last_.high() & 0xFFFF;
    if (last_.low() != ~0ULL) {
      last_ = Ulid(last_.high(), last_.low() + 1);
      return last_;
    }
    if (random_high != 0xFFFF) {
      last_ = Ulid(last_.high() + 1, 0);
      return last_;
    }
    must_pass_last = true;  // the random part is at its maximum
  }
  if (made_ && must_pass_last)
    while (now <= last_ms) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      now = clock_() & kTimeMask;
    }
  unsigned char bytes[10];
  random_(bytes, sizeof bytes);
  last_ = from_random_bytes(now, bytes);
  made_ = true;
  return last_;
}

std::optional<Ulid> Ulid::parse(std::string_view text) {
  if (text.size() != kTextLength) return std::nullopt;
  int first = digit_value(text[0]);
  if (first < 0 || first > 7) return std::nullopt;
  std::uint64_t high = 0, low = 0;
  for (char c : text) {
    int v = digit_value(c);
    if (v < 0) return std::nullopt;
    high = (high << 5) | (low >> 59);
    low = (low << 5) | static_cast<std::uint64_t>(v);
  }
  return Ulid(high, low);
}

void Ulid::write_to(char* out) const {
  // 130 bits of digits for a 128-bit value: the first digit takes the top 3 bits.
  std::uint64_t high = high_, low = low_;
  for (int i = 25; i >= 0; --i) {
    out[i] = kAlphabet[low & 31];
    low = (low >> 5) | (high << 59);
    high >>= 5;
  }
}

std::string Ulid::to_string() const {
  std::string s(kTextLength, '0');
  write_to(s.data());
  return s;
}

}  // namespace kestrova::platform
