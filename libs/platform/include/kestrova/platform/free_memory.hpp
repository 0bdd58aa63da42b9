#pragma once
// Giving the heap's free pages back to the system. The allocator keeps what is freed below
// memory still in use, arena by arena, so work that frees a large structure built on a few
// threads and then builds another elsewhere would otherwise hold both.

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kestrova::platform::memory {

// Free pages of every arena are handed back; what is in use stays where it is.
inline void release_free_heap() noexcept {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace kestrova::platform::memory
