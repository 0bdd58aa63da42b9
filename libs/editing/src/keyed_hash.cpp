/*
 * Hashes a run of bytes or a pair of words with SipHash-1-3, one round per absorbed word and three
 * to finish. Each default-constructed KeyedHash draws two keys of its own, so a hash value means
 * nothing to an object with other keys or to a later run and must not be stored.
 */
#include "kestrova/editing/keyed_hash.hpp"

#include <atomic>
#include <cstring>
#include <random>

namespace kestrova::editing {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct Sip {
  std::uint64_t v0, v1, v2, v3;

  Sip(std::uint64_t k0, std::uint64_t k1)
      : v0(k0 ^ 0x736f6d6570736575ULL),
        v1(k1 ^ 0x646f72616e646f6dULL),
        v2(k0 ^ 0x6c7967656e657261ULL),
        v3(k1 ^ 0x7465646279746573ULL) {}

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t finish() {
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// One draw from the system's entropy per process, then a counter mixed through splitmix64, so
// that creating many maps stays cheap while each gets keys of its own.
std::uint64_t next_key() {
  static const std::uint64_t base = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  static std::atomic<std::uint64_t> counter{0};
  // fetch_add hands each caller a different number, and the mixing steps can be inverted, so draws
  // within a process don't repeat until the counter wraps. Relaxed order is enough, as no other
  // data depends on the counter.
  std::uint64_t z = base + 0x9e3779b97f4a7c15ULL * (counter.fetch_add(1, std::memory_order_relaxed) + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

KeyedHash::KeyedHash() : k0_(next_key()), k1_(next_key()) {}

std::size_t KeyedHash::bytes(const char* data, std::size_t size) const noexcept {
  Sip s(k0_, k1_);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t m = 0;
    std::memcpy(&m, data + i, 8);
    s.absorb(m);
  }
  // The last word has the low byte of the size on top and the 0 to 7 leftover bytes below. For
  // size 11 the top byte is 11 and bytes 8 to 10 fill the low three.
  std::uint64_t last = static_cast<std::uint64_t>(size) << 56;
  for (std::size_t j = 0; i + j < size; ++j)
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + j])) << (8 * j);
  s.absorb(last);
  return static_cast<std::size_t>(s.finish());
}

std::size_t KeyedHash::words(std::uint64_t a, std::uint64_t b) const noexcept {
  Sip s(k0_, k1_);
  s.absorb(a);
  s.absorb(b);
  // Closes the hash as bytes does for 16 bytes: the length on top and no leftover bytes.
  s.absorb(std::uint64_t{16} << 56);
  return static_cast<std::size_t>(s.finish());
}

}  // namespace kestrova::editing
