#pragma once
// Internal: the annotation ids that may occur more than once, found with two bitmaps indexed by
// the id's hash: a few bytes per annotation instead of a table entry (and its memory) for every
// one. An id reported as not repeated never is; a repeated one may be a collision.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "kestrova/domain/ids.hpp"

namespace kestrova::validator {

class MaybeRepeated {
 public:
  explicit MaybeRepeated(std::size_t count)
      : mask_(std::bit_ceil(std::max<std::size_t>(16 * count, 64)) - 1),
        seen_((mask_ + 1) / 64),
        twice_((mask_ + 1) / 64) {}

  void add(const domain::AnnotationId& id) {
    const std::size_t bit = std::hash<domain::AnnotationId>{}(id) & mask_;
    if (test(seen_, bit)) set(twice_, bit);
    set(seen_, bit);
  }
  bool maybe(const domain::AnnotationId& id) const {
    return test(twice_, std::hash<domain::AnnotationId>{}(id) & mask_);
  }

 private:
  static bool test(const std::vector<std::uint64_t>& bits, std::size_t i) { return (bits[i / 64] >> (i % 64)) & 1; }
  static void set(std::vector<std::uint64_t>& bits, std::size_t i) { bits[i / 64] |= std::uint64_t{1} << (i % 64); }

  std::size_t mask_;
  std::vector<std::uint64_t> seen_;
  std::vector<std::uint64_t> twice_;
};

}  // namespace kestrova::validator
