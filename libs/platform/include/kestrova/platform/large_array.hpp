#pragma once
// An allocator for arrays of megabytes that are filled as soon as they are made. The system
// hands fresh memory over one 4 KiB page at a time, and each first touch is a fault; asked for
// transparent huge pages, a 2 MiB run takes one. Smaller arrays come from the ordinary heap.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

#include "kestrova/platform/huge_pages.hpp"

namespace kestrova::platform::large_array {

inline constexpr std::size_t kHugePage = memory::kHugePageBytes;
// From this size on, an array gets a mapping of its own.
inline constexpr std::size_t kMappedFrom = kHugePage;

namespace detail {

inline std::size_t mapped_size(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

inline void* allocate(std::size_t bytes) {
  if (bytes < kMappedFrom) return ::operator new(bytes);
  if (bytes > std::numeric_limits<std::size_t>::max() - 2 * kHugePage) throw std::bad_alloc();
  const std::size_t size = mapped_size(bytes);
  // One huge page more, so that an aligned run can be cut out of the mapping.
  void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + size + kHugePage;
  if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  memory::advise_huge_pages(reinterpret_cast<void*>(aligned), size);
  return reinterpret_cast<void*>(aligned);
}

inline void release(void* p, std::size_t bytes) noexcept {
  if (bytes < kMappedFrom)
    ::operator delete(p);
  else
    ::munmap(p, mapped_size(bytes));
}

}  // namespace detail

// Stateless: any two compare equal, so containers move their arrays between them.
template <class T>
struct Allocator {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  using value_type = T;

  Allocator() = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}  // NOLINT: rebinding converts implicitly

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(detail::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { detail::release(p, n * sizeof(T)); }

  friend bool operator==(const Allocator&, const Allocator&) noexcept { return true; }
};

}  // namespace kestrova::platform::large_array
