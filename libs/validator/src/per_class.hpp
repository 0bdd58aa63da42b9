#pragma once
// Internal: one value per class id. Passes over every annotation look up its class each time,
// so the small ids that projects use sit in a flat table and only the others are hashed.

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "kestrova/domain/ids.hpp"

namespace kestrova::validator {

template <class T>
class PerClass {
 public:
  // The value of `id`, value-initialised when first asked for.
  T& operator[](domain::ClassId id) {
    if (id >= kFlat) return rest_[id];
    if (id >= flat_.size()) flat_.resize(static_cast<std::size_t>(id) + 1);
    return flat_[id];
  }
  // The value of `id`, or a value-initialised one.
  T get(domain::ClassId id) const {
    if (id < flat_.size()) return flat_[id];
    if (id < kFlat) return T{};
    const auto it = rest_.find(id);
    return it == rest_.end() ? T{} : it->second;
  }
  // Calls `visit` (id, value) for every id asked for, in no particular order.
  template <class Visit>
  void for_each(Visit&& visit) {
    for (std::size_t id = 0; id < flat_.size(); ++id) visit(static_cast<domain::ClassId>(id), flat_[id]);
    for (auto& [id, value] : rest_) visit(id, value);
  }

 private:
  static constexpr domain::ClassId kFlat = 4096;
  std::vector<T> flat_;
  std::unordered_map<domain::ClassId, T> rest_;
};

}  // namespace kestrova::validator
