#pragma once
// Marks for ThreadSanitizer where GLib hands an object from one thread to another. GLib's
// mutexes and queues are futexes in an uninstrumented library, so the sanitizer cannot see the
// order they impose: without these marks a task posted to the UI thread, or a stream read on
// GIO's worker threads, would be reported as racing with the thread that made it. No code in
// other builds.

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace kestrova::webview::detail {

// Everything this thread did before handing `object` over ...
inline void handing_over(const void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(object));
#else
  (void)object;
#endif
}

// ... is seen by the thread that takes it.
inline void taking_over(const void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(object));
#else
  (void)object;
#endif
}

}  // namespace kestrova::webview::detail
