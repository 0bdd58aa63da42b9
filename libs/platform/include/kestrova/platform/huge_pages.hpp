#pragma once
// Buffers of megabytes that are filled once: the kernel is asked to back them with 2 MiB pages,
// so that the first touch takes a few page faults instead of one for every 4 KiB.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrova::platform::memory {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Advises the whole 2 MiB pages inside [data, data + bytes); a hint only, ignored where the
// kernel has no huge pages.
inline void advise_huge_pages(const void* data, std::size_t bytes) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePageBytes - 1) & ~std::uintptr_t{kHugePageBytes - 1};
  const std::uintptr_t end = (begin + bytes) & ~std::uintptr_t{kHugePageBytes - 1};
  if (data == nullptr || end <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

// Capacity for n values, advised before anything is written to it.
template <class T, class Alloc>
void reserve_huge(std::vector<T, Alloc>& values, std::size_t n) {
  values.reserve(n);
  advise_huge_pages(values.data(), values.capacity() * sizeof(T));
}

// The heap's allocator, except that `resize` leaves new values unwritten: for arrays filled right
// after they grow, where the zeros would be one more pass over every byte.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}  // NOLINT: rebinding converts implicitly

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }
};

}  // namespace kestrova::platform::memory
