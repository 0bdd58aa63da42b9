#pragma once
// Internal: the caller's cancel test, asked once every few thousand steps of the rules' long
// loops (a step: an annotation looked at, a pair of boxes compared), so that a cancel ends even
// a run over one image of a million annotations at once. Once it has said stop, it stays so.

#include <cstdint>
#include <functional>

namespace kestrova::validator {

class CancelPoll {
 public:
  static constexpr std::uint32_t kEvery = 4096;

  explicit CancelPoll(const std::function<bool()>& test) : test_(test ? &test : nullptr) {}

  // One step; true when the run is to stop.
  bool step() {
    if (stopped_) return true;
    if (++steps_ < kEvery) return false;
    return now();
  }
  // Asks the test at once (between groups); true when the run is to stop.
  bool now() {
    steps_ = 0;
    if (!stopped_ && test_ != nullptr) stopped_ = (*test_)();
    return stopped_;
  }
  bool stopped() const { return stopped_; }

 private:
  const std::function<bool()>* test_;
  std::uint32_t steps_ = 0;
  bool stopped_ = false;
};

}  // namespace kestrova::validator
