#pragma once
// Id -> position in a flat open-addressing table: one array of slots, no node per entry, so a
// million entries are filled in a few passes over memory rather than a million allocations.
// Used for annotation id -> image position and image id -> corpus position.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrova/domain/ids.hpp"
#include "kestrova/editing/bucket_order.hpp"
#include "kestrova/editing/keyed_hash.hpp"
#include "kestrova/platform/huge_pages.hpp"

namespace kestrova::editing {

template <class Kind>
class IdPositions {
 public:
  using Id = domain::ids::Id<Kind>;
  // A position the table cannot keep; inserting it does nothing.
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

  IdPositions() = default;
  // A copy keeps the key, and so the slots' order; a large one is copied onto 2 MiB pages.
  IdPositions(const IdPositions& other) : size_(other.size_), hash_(other.hash_) {
    platform::memory::reserve_huge(slots_, other.slots_.size());
    slots_.assign(other.slots_.begin(), other.slots_.end());
  }
  IdPositions& operator=(const IdPositions& other) {
    if (this != &other) *this = IdPositions(other);
    return *this;
  }
  IdPositions(IdPositions&&) noexcept = default;
  IdPositions& operator=(IdPositions&&) noexcept = default;

  std::optional<std::uint32_t> find(const Id& id) const {
    auto at = slot_of(id);
    if (!at) return std::nullopt;
    return slots_[*at].position;
  }
  bool contains(const Id& id) const { return slot_of(id).has_value(); }

  // Sets the id's position, replacing an earlier one.
  void insert(const Id& id, std::size_t position) {
    if (position >= kEmpty) return;
    // At most 7/8 full, so every probe ends at an empty slot.
    if ((size_ + 1) * 8 > slots_.size() * 7) grow();
    insert_from(home(id), id, position);
  }

  // Every entry as `insert` would take them one after the other, placed in the order of their
  // slots so that a large table is filled with few cache misses.
  void insert_all(std::span<const std::pair<Id, std::uint32_t>> entries) {
    insert_each(entries.size(), [&](std::size_t i) -> const Id& { return entries[i].first; },
                [&](std::size_t i) { return entries[i].second; });
  }
  // The same for `id_of(i)` -> `position_of(i)`, i below n.
  template <class IdOf, class PositionOf>
  void insert_each(std::size_t n, const IdOf& id_of, const PositionOf& position_of) {
    reserve(size_ + n);
    constexpr std::size_t kMax = kEmpty;
    if (n < kBucketOrderFrom || n > kMax || slots_.size() > kMax) {
      for (std::size_t i = 0; i < n; ++i) insert(id_of(i), position_of(i));
      return;
    }
    // Each id is hashed once: its home slot is both the sort key and where its probe starts.
    std::vector<std::uint32_t> homes(n);
    for (std::size_t i = 0; i < n; ++i) homes[i] = static_cast<std::uint32_t>(home(id_of(i)));
    visit_fetching_ahead(
        order_by_key(homes),
        [&](std::uint32_t i) {
          __builtin_prefetch(&id_of(i));
          __builtin_prefetch(&homes[i]);
        },
        [&](std::uint32_t i) { insert_from(homes[i], id_of(i), position_of(i)); });
  }

  void erase(const Id& id) {
    auto at = slot_of(id);
    if (!at) return;
    // Backward-shift deletion: later members of the probe run move into the hole when their
    // home slot allows it, so no tombstones build up.
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = *at;
    for (std::size_t j = (hole + 1) & mask; slots_[j].position != kEmpty; j = (j + 1) & mask) {
      const std::size_t want = home(slots_[j]);
      // j may move to the hole when its home is not in (hole, j], cyclically.
      const bool stays = hole <= j ? (want > hole && want <= j) : (want > hole || want <= j);
      if (stays) continue;
      slots_[hole] = slots_[j];
      hole = j;
    }
    slots_[hole] = Slot{};
    --size_;
  }

  void clear() {
    slots_.clear();
    size_ = 0;
  }

  // Room for `count` entries without growing on the way.
  void reserve(std::size_t count) {
    std::size_t want = slots_.empty() ? 16 : slots_.size();
    while (count * 8 > want * 7) want *= 2;
    if (want > slots_.size()) grow(want);
  }
  std::size_t size() const { return size_; }

  // The same ids at the same positions, whatever the slots' order.
  friend bool operator==(const IdPositions& a, const IdPositions& b) {
    if (a.size_ != b.size_) return false;
    for (const Slot& s : a.slots_) {
      if (s.position == kEmpty) continue;
      if (b.find(Id(platform::Ulid(s.high, s.low))) != s.position) return false;
    }
    return true;
  }

 private:
  struct Slot {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::uint32_t position = kEmpty;
  };

  std::size_t home(const Id& id) const { return hash_(id) & (slots_.size() - 1); }
  std::size_t home(const Slot& s) const { return home(Id(platform::Ulid(s.high, s.low))); }

  std::optional<std::size_t> slot_of(const Id& id) const {
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home(id);; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.position == kEmpty) return std::nullopt;
      if (s.high == id.ulid().high() && s.low == id.ulid().low()) return i;
    }
  }

  // `start` is the id's home slot and the table has room for one more.
  void insert_from(std::size_t start, const Id& id, std::size_t position) {
    if (position >= kEmpty) return;
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = start;
    for (; slots_[i].position != kEmpty; i = (i + 1) & mask) {
      if (slots_[i].high == id.ulid().high() && slots_[i].low == id.ulid().low()) {
        slots_[i].position = static_cast<std::uint32_t>(position);
        return;
      }
    }
    slots_[i] = Slot{id.ulid().high(), id.ulid().low(), static_cast<std::uint32_t>(position)};
    ++size_;
  }

  void place(const Slot& s) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home(s);
    while (slots_[i].position != kEmpty) i = (i + 1) & mask;
    slots_[i] = s;
  }

  void grow() { grow(slots_.empty() ? 16 : slots_.size() * 2); }
  // `slot_count` is a power of two that holds every entry.
  void grow(std::size_t slot_count) {
    // A large table is probed at random: on 2 MiB pages each probe costs one miss, not a page walk too.
    std::vector<Slot> fresh;
    platform::memory::reserve_huge(fresh, slot_count);
    fresh.resize(slot_count);
    std::vector<Slot> old = std::exchange(slots_, std::move(fresh));
    for (const Slot& s : old)
      if (s.position != kEmpty) place(s);
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  KeyedHash hash_;
};

}  // namespace kestrova::editing
