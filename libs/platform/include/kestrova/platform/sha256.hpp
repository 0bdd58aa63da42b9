/*
 * Hashes input fed in pieces through update; finish then closes the hash and gives 32 bytes,
 * finish_hex the same as text.
 */
#pragma once
// Streaming SHA-256 (OpenSSL EVP) with lower-case hex output.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kestrova::platform {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  // Must be defined where State is complete, since unique_ptr cannot delete an incomplete type.
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::byte> bytes);
  void update(std::string_view bytes);
  Digest finish();
  std::string finish_hex();

  static std::string hex(std::string_view bytes);
  static std::string to_hex(const Digest& digest);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrova::platform
