#pragma once
// Union-find over runs of pixels, for labelling pieces of a mask run by run.

#include <cstdint>
#include <numeric>
#include <vector>

namespace kestrova::image_engine::detail {

// Union-find whose root is always the smallest index, i.e. the first run in row-major order.
class Components {
 public:
  explicit Components(std::size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), std::uint32_t{0}); }
  std::uint32_t find(std::uint32_t i) {
    while (parent_[i] != i) {
      parent_[i] = parent_[parent_[i]];
      i = parent_[i];
    }
    return i;
  }
  void unite(std::uint32_t a, std::uint32_t b) {
    a = find(a);
    b = find(b);
    if (a < b) parent_[b] = a;
    else if (b < a) parent_[a] = b;
  }

 private:
  std::vector<std::uint32_t> parent_;
};

}  // namespace kestrova::image_engine::detail
