#include "kestrova/editing/annotation_index.hpp"

#include "kestrova/editing/bucket_order.hpp"
#include "kestrova/editing/open_project.hpp"
#include "kestrova/platform/huge_pages.hpp"

namespace kestrova::editing {

std::optional<std::size_t> AnnotationIndex::slot_of(const domain::AnnotationId& id) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(id);; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.position == kEmpty) return std::nullopt;
    if (s.high == id.ulid().high() && s.low == id.ulid().low()) return i;
  }
}

std::optional<std::uint32_t> AnnotationIndex::find(const domain::AnnotationId& id) const {
  auto at = slot_of(id);
  if (!at) return std::nullopt;
  return slots_[*at].position;
}

void AnnotationIndex::insert(const domain::AnnotationId& id, std::uint32_t image_position) {
  if (image_position == kEmpty) return;
  if (auto at = slot_of(id)) {
    slots_[*at].position = image_position;
    return;
  }
  // At most 7/8 full, so every probe ends at an empty slot.
  if ((size_ + 1) * 8 > slots_.size() * 7) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(id);
  while (slots_[i].position != kEmpty) i = (i + 1) & mask;
  slots_[i] = Slot{id.ulid().high(), id.ulid().low(), image_position};
  ++size_;
}

void AnnotationIndex::insert_all(std::span<const std::pair<domain::AnnotationId, std::uint32_t>> entries) {
  reserve(size_ + entries.size());
  insert_by_bucket(
      entries.size(), slots_.size(), [&](std::size_t i) { return home(entries[i].first); },
      [&](std::size_t i) { insert(entries[i].first, entries[i].second); });
}

void AnnotationIndex::erase(const domain::AnnotationId& id) {
  auto at = slot_of(id);
  if (!at) return;
  // Backward-shift deletion: later members of the probe run move into the hole when their
  // home slot allows it, so no tombstones build up.
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = *at;
  for (std::size_t j = (hole + 1) & mask; slots_[j].position != kEmpty; j = (j + 1) & mask) {
    const std::size_t want =
        hash_(domain::AnnotationId(platform::Ulid(slots_[j].high, slots_[j].low))) & mask;
    // j may move to the hole when its home is not in (hole, j], cyclically.
    const bool stays = hole <= j ? (want > hole && want <= j) : (want > hole || want <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = Slot{};
  --size_;
}

void AnnotationIndex::clear() {
  slots_.clear();
  size_ = 0;
}

void AnnotationIndex::reserve(std::size_t count) {
  std::size_t want = slots_.empty() ? 16 : slots_.size();
  while (count * 8 > want * 7) want *= 2;
  if (want > slots_.size()) grow(want);
}

void AnnotationIndex::grow() { grow(slots_.empty() ? 16 : slots_.size() * 2); }

void AnnotationIndex::grow(std::size_t slot_count) {
  // A large table is probed at random: on 2 MiB pages each probe costs one miss, not a page walk too.
  std::vector<Slot> fresh;
  platform::memory::reserve_huge(fresh, slot_count);
  fresh.resize(slot_count);
  std::vector<Slot> old = std::exchange(slots_, std::move(fresh));
  size_ = 0;
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.position == kEmpty) continue;
    std::size_t i = hash_(domain::AnnotationId(platform::Ulid(s.high, s.low))) & mask;
    while (slots_[i].position != kEmpty) i = (i + 1) & mask;
    slots_[i] = s;
    ++size_;
  }
}

namespace {

std::optional<std::size_t> place_in(std::span<const domain::Annotation> list, const domain::AnnotationId& id) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].id == id) return i;
  return std::nullopt;
}

std::uint32_t position_or_empty(const OpenProject& project, const domain::ImageId& image) {
  return index_position(project.position_of(image));
}

}  // namespace

std::uint32_t index_position(std::optional<std::size_t> image_position) {
  return image_position && *image_position < 0xFFFFFFFFu ? static_cast<std::uint32_t>(*image_position) : 0xFFFFFFFFu;
}

std::optional<Location> locate(OpenProject& project, const domain::AnnotationId& id) {
  if (auto position = project.annotation_index.find(id); position && *position < project.image_records.size()) {
    const domain::ImageId& image = project.image_records[*position].id;
    if (auto at = place_in(project.annotations_of(image), id)) return Location{image, *at};
  }
  for (const auto& [image, list] : project.annotations_by_image) {
    if (auto at = place_in(list, id)) {
      project.annotation_index.insert(id, position_or_empty(project, image));
      return Location{image, *at};
    }
  }
  project.annotation_index.erase(id);
  return std::nullopt;
}

void note_added(OpenProject& project, const domain::AnnotationId& id, const domain::ImageId& image) {
  project.annotation_index.insert(id, position_or_empty(project, image));
}

void note_removed(OpenProject& project, const domain::AnnotationId& id) { project.annotation_index.erase(id); }

void rebuild_index(OpenProject& project) {
  project.annotation_index.clear();
  std::size_t count = 0;
  for (const auto& [image, list] : project.annotations_by_image) count += list.size();
  project.annotation_index.reserve(count);
  for (const auto& [image, list] : project.annotations_by_image) {
    const std::uint32_t position = position_or_empty(project, image);
    for (const domain::Annotation& a : list) project.annotation_index.insert(a.id, position);
  }
}

}  // namespace kestrova::editing
