#pragma once
// ULIDs: 48-bit millisecond time and 80 random bits, written as 26 Crockford base-32 digits.

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::platform {

class Ulid {
 public:
  static constexpr std::size_t kTextLength = 26;

  constexpr Ulid() = default;
  constexpr Ulid(std::uint64_t high, std::uint64_t low) : high_(high), low_(low) {}

  // A new value from the current time and fresh bits of the kernel's CSPRNG.
  static Ulid generate();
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

}  // namespace kestrova::platform

template <>
struct std::hash<kestrova::platform::Ulid> {
  std::size_t operator()(const kestrova::platform::Ulid& u) const noexcept {
    std::uint64_t h = u.high() * 0x9E3779B97F4A7C15ULL ^ u.low();
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};
