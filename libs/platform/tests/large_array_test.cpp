/*
 * Checks an allocator that gives blocks of kMappedFrom bytes and more a mapping of their own,
 * aligned to kHugePage, and smaller blocks ordinary alignment. The kernel is asked directly
 * whether an address range is still mapped, so a release that kept the memory would show. A vector
 * is then grown across the limit and shrunk back, and sizes that cannot be served must throw.
 */
#include "kestrova/platform/large_array.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

namespace kestrova::platform::large_array {
namespace {

// msync fails with ENOMEM on a range that is not mapped (in whole or in part).
bool mapped(const void* p, std::size_t bytes) {
  // Any other errno still counts as mapped, because only ENOMEM tells of a hole in the range.
  return ::msync(const_cast<void*>(p), bytes, MS_ASYNC) == 0 || errno != ENOMEM;
}

TEST(LargeArray, FromTwoMebibytesAnAlignedMappingOfItsOwnThatIsGoneOnRelease) {
  struct Case {
    std::size_t bytes;
    bool own_mapping;
  };
  const Case cases[] = {
      {kMappedFrom - 1, false},
      {kMappedFrom, true},
      {3 * kMappedFrom + 1, true},
  };
  Allocator<unsigned char> allocator;
  for (const Case& c : cases) {
    unsigned char* p = allocator.allocate(c.bytes);
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    if (c.own_mapping) {
      // Rounds up to whole huge pages: one byte past a multiple costs a further page.
      const std::size_t size = (c.bytes + kHugePage - 1) / kHugePage * kHugePage;
      EXPECT_EQ(at % kHugePage, 0u) << c.bytes;
      EXPECT_TRUE(mapped(p, size)) << c.bytes;
      p[0] = 1;
      p[c.bytes - 1] = 2;
      allocator.deallocate(p, c.bytes);
      EXPECT_FALSE(mapped(p, 4096)) << c.bytes;
      // The tail lies in the rounded-up part, so releasing just c.bytes could leave it behind.
      EXPECT_FALSE(mapped(p + size - 4096, 4096)) << c.bytes;
    } else {
      EXPECT_EQ(at % __STDCPP_DEFAULT_NEW_ALIGNMENT__, 0u) << c.bytes;
      p[c.bytes - 1] = 2;
      allocator.deallocate(p, c.bytes);
    }
  }
}

TEST(LargeArray, AVectorKeepsItsItemsAsItGrowsOntoAMappingAndBack) {
  std::vector<std::uint64_t, Allocator<std::uint64_t>> items;
  const std::size_t n = 3 * kMappedFrom / sizeof(std::uint64_t);
  for (std::size_t i = 0; i < n; ++i) items.push_back(i * 7);
  for (std::size_t i = 0; i < n; i += 4099) ASSERT_EQ(items[i], i * 7) << i;
  EXPECT_EQ(items.back(), (n - 1) * 7);
  items.resize(10);
  items.shrink_to_fit();
  EXPECT_EQ(items, (std::vector<std::uint64_t, Allocator<std::uint64_t>>{0, 7, 14, 21, 28, 35, 42, 49, 56, 63}));
}

TEST(LargeArray, ACountTooLargeToAskForIsRefused) {
  Allocator<std::uint64_t> allocator;
  // A quarter of the largest size_t times 8 bytes overflows, so the count must be refused before
  // multiplying.
  EXPECT_THROW((void)allocator.allocate(std::numeric_limits<std::size_t>::max() / 4), std::bad_array_new_length);
  Allocator<unsigned char> bytes;
  // With one-byte items the product fits; here the size itself is too large.
  EXPECT_THROW((void)bytes.allocate(std::numeric_limits<std::size_t>::max() - kHugePage), std::bad_alloc);
}

}  // namespace
}  // namespace kestrova::platform::large_array
