#pragma once
// Marks each file-system call made on a thread that works on a shared folder, so that the
// thread waiting for that work can tell a share that stopped answering (one call running past
// the deadline) from work that is merely long (many quick calls, parsing in between). On any
// other thread a mark costs one thread-local load.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kestrova::platform::share_watch {

// Reads and writes on a watched thread go in pieces of at most this many bytes, so a slow but
// healthy share never holds one call past the deadline.
inline constexpr std::size_t kMaxCallBytes = std::size_t{1} << 20;

// What a waiting thread reads: when the call now running began (steady clock, nanoseconds since
// its epoch), or 0 between calls.
struct Watch {
  std::atomic<std::int64_t> call_started{0};
};

// Watches the calling thread's calls from now on (null: none).
void attach(Watch* watch) noexcept;
Watch* attached() noexcept;

// One file-system call, from construction to destruction. Calls do not nest: an inner mark
// leaves the outer call's start in place.
class Call {
 public:
  Call() noexcept;
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

 private:
  Watch* watch_;
};

}  // namespace kestrova::platform::share_watch
