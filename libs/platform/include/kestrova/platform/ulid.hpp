#pragma once
// ULIDs: 48-bit millisecond time and 80 random bits, written as 26 Crockford base-32 digits.

#include <compare>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::platform {

class Ulid {
 public:
  static constexpr std::size_t kTextLength = 26;

  constexpr Ulid() = default;
  constexpr Ulid(std::uint64_t high, std::uint64_t low) : high_(high), low_(low) {}

  // A new value from the current time and fresh bits of the kernel's CSPRNG; values made in one
  // millisecond are not ordered among themselves, and none can be guessed from another (tokens).
  static Ulid generate();
  // A new identifier from the process's UlidMaker: above every value that it made before.
  static Ulid generate_increasing();
  static Ulid from_parts(std::uint64_t time_ms, std::uint16_t random_high, std::uint64_t random_low);

  // Exactly 26 Crockford digits, either case; I, L, O, U refused; first digit at most 7.
  static std::optional<Ulid> parse(std::string_view text);

  std::string to_string() const;
  void write_to(char* out26) const;

  constexpr std::uint64_t high() const { return high_; }
  constexpr std::uint64_t low() const { return low_; }
  constexpr std::uint64_t timestamp_ms() const { return high_ >> 16; }

  friend constexpr auto operator<=>(const Ulid&, const Ulid&) = default;

 private:
  std::uint64_t high_ = 0;
  std::uint64_t low_ = 0;
};

// Makes strictly increasing ULIDs, so that identifiers made one after another sort in the order
// they were made. A millisecond later than the last value's draws fresh random bits; within it
// (or when the clock went back) the next value is the last plus one in its 80 random bits; at
// their maximum the maker waits for the clock to pass the last value's millisecond.
class UlidMaker {
 public:
  using Clock = std::function<std::uint64_t()>;                    // milliseconds since the epoch
  using Random = std::function<void(unsigned char*, std::size_t)>;  // fills n bytes

  UlidMaker();  // the system clock and the kernel's CSPRNG
  UlidMaker(Clock clock, Random random);

  Ulid next();

  // The one maker of the process, behind Ulid::generate_increasing.
  static UlidMaker& process();

 private:
  std::mutex mutex_;
  Clock clock_;
  Random random_;
  Ulid last_;
  bool made_ = false;
  unsigned fork_generation_ = 0;
};

}  // namespace kestrova::platform

template <>
struct std::hash<kestrova::platform::Ulid> {
  std::size_t operator()(const kestrova::platform::Ulid& u) const noexcept {
    std::uint64_t h = u.high() * 0x9E3779B97F4A7C15ULL ^ u.low();
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};
