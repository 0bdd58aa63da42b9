#include "kestrova/platform/ulid.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace kestrova::platform {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// -1 for characters outside the alphabet (either case).
constexpr int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (int i = 10; i < 32; ++i)
    if (kAlphabet[i] == c) return i;
  return -1;
}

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

Ulid Ulid::generate() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  unsigned char bytes[10];
  t_pool.take(bytes, sizeof bytes);
  std::uint16_t hi = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
  std::uint64_t lo = 0;
  for (int i = 2; i < 10; ++i) lo = (lo << 8) | bytes[i];
  return from_parts(ms, hi, lo);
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
