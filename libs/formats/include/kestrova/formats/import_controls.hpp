#pragma once
// What the caller of an import hands over: where progress goes and whether to stop. Both are
// called on the caller's own thread.

#include <cstdint>
#include <functional>

namespace kestrova::formats {

struct ImportControls {
  // processed images, total images, annotations so far
  std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)> progress;
  // Asked right after each progress call.
  std::function<bool()> is_cancelled;

  // Reports nothing and never cancels.
  static ImportControls none() {
    return {[](std::uint64_t, std::uint64_t, std::uint64_t) {}, [] { return false; }};
  }
};

}  // namespace kestrova::formats
