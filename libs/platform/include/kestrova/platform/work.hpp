#pragma once
// What a caller hands to long work: whether to stop, and where its progress goes. Both are called
// on the work's own threads; either may be left empty, and the calls stay safe.

#include <cstdint>
#include <functional>
#include <string_view>

namespace kestrova::platform::work {

struct Progress {
  std::string_view phase;  // empty: the caller's own phase
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t bytes = 0;
  std::string_view path;           // the item at hand; empty: none
  std::uint64_t annotations = 0;   // an import's annotations so far
};

struct Controls {
  std::function<bool()> is_cancelled;
  std::function<void(const Progress&)> on_progress;

  bool cancelled() const { return is_cancelled && is_cancelled(); }
  void progress(const Progress& p) const {
    if (on_progress) on_progress(p);
  }
};

}  // namespace kestrova::platform::work
