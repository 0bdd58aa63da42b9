#pragma once
// A point before each step that changes a file on disk (create, write, sync, rename, remove),
// where tests can stop the process or make the step fail. Unarmed it costs one atomic load.

#include <atomic>
#include <cstdint>

namespace kestrova::platform::fault {

namespace detail {
extern std::atomic<bool> g_armed;
int counted_operation() noexcept;
}  // namespace detail

// 0 to go on; otherwise the errno the step must fail with. May not return at all (a test that
// kills the process there).
inline int before_file_operation() noexcept {
  if (!detail::g_armed.load(std::memory_order_relaxed)) return 0;
  return detail::counted_operation();
}

}  // namespace kestrova::platform::fault
