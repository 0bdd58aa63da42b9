#pragma once
// Hashing for the open project's maps and sets: every map draws its own random keys, so that
// names chosen by whoever wrote a dataset cannot be made to collide (SipHash-1-3).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrova/domain/ids.hpp"

namespace kestrova::editing {

class KeyedHash {
 public:
  using is_transparent = void;

  KeyedHash();  // fresh random keys

  std::size_t operator()(std::string_view text) const noexcept { return bytes(text.data(), text.size()); }
  std::size_t operator()(const std::string& text) const noexcept { return bytes(text.data(), text.size()); }
  std::size_t operator()(const char* text) const noexcept { return (*this)(std::string_view(text)); }
  template <class Kind>
  std::size_t operator()(const domain::ids::Id<Kind>& id) const noexcept {
    return words(id.ulid().high(), id.ulid().low());
  }

 private:
  std::size_t bytes(const char* data, std::size_t size) const noexcept;
  std::size_t words(std::uint64_t a, std::uint64_t b) const noexcept;

  std::uint64_t k0_;
  std::uint64_t k1_;
};

}  // namespace kestrova::editing
