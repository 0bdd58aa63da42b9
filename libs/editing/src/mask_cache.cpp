// The open project's cache of loaded masks, and dropping what it remembers of an image whose
// annotations are replaced by another version.

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "kestrova/editing/open_project.hpp"
#include "kestrova/platform/os_error.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/project.hpp"

namespace kestrova::editing {
namespace {
namespace fs = std::filesystem;
using image_engine::mask::MaskTiles;

// Path parts that mask_dir joins under the project folder.
constexpr std::string_view kWorkspaceFolder = "workspace";
constexpr std::string_view kMasksFolder = "masks";

domain::ErrorEnvelope unreadable(std::string_view cause) {
  return domain::ErrorEnvelope::make(std::string(kMasksUnreadableCode),
                                   fmt::format(fmt::runtime(kMasksUnreadableMessage), cause));
}

// The pointer leads into `a` itself, so it holds only while that annotation stays alive and
// unchanged; null means the geometry is not a mask.
const std::string* mask_id_of(const domain::Annotation& a) {
  const auto* mask = a.geometry.get_if<domain::geometry::Mask>();
  return mask ? &mask->mask_ref.mask_id : nullptr;
}

}  // namespace

bool OpenProject::is_well_formed_mask_id(std::string_view id) { return domain::geometry::is_well_formed_mask_id(id); }

// An id that is not well formed never becomes part of the path: it maps to the fixed folder
// kInvalidMaskIdFolder instead.
fs::path OpenProject::mask_dir(const fs::path& root, std::string_view mask_id) {
  fs::path dir = root / std::string(project_store::project::kProjectFolderName) / std::string(kWorkspaceFolder) /
                 std::string(kMasksFolder);
  return dir / std::string(is_well_formed_mask_id(mask_id) ? mask_id : kInvalidMaskIdFolder);
}

std::expected<std::reference_wrapper<MaskTiles>, domain::ErrorEnvelope> OpenProject::get_or_load_mask(
    std::string_view mask_id, std::uint32_t width, std::uint32_t height) {
  // A cached mask is returned as it stands, unsaved edits included; `width` and `height` count
  // only when the mask is loaded from disk.
  if (auto it = mask_cache.find(mask_id); it != mask_cache.end()) return std::ref(it->second);
  const fs::path dir = mask_dir(root, mask_id);
  // A mask that is named but has no folder was never written (or was removed): unreadable, not
  // an empty mask, so a lost mask is not silently committed as blank.
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0)
    return std::unexpected(unreadable(fmt::format("{}: {}", platform::utf8::lossy(dir.native()),
                                                  platform::os_error_text(errno))));
  // stat succeeded here, so errno says nothing about the failure and ENOTDIR is named by hand.
  if (!S_ISDIR(info.st_mode))
    return std::unexpected(unreadable(fmt::format("{}: {}", platform::utf8::lossy(dir.native()),
                                                  platform::os_error_text(ENOTDIR))));
  auto loaded = MaskTiles::load(dir, width, height);
  if (!loaded) return std::unexpected(unreadable(loaded.error().message()));
  auto [it, inserted] = mask_cache.insert_or_assign(std::string(mask_id), std::move(*loaded));
  return std::ref(it->second);
}

// Marks the mask dirty before the caller has changed a pixel, but not when loading fails, so
// dirty_masks gains no id without a cached mask here.
std::expected<std::reference_wrapper<MaskTiles>, domain::ErrorEnvelope> OpenProject::mask_for_edit(
    std::string_view mask_id, std::uint32_t width, std::uint32_t height) {
  auto mask = get_or_load_mask(mask_id, width, height);
  if (!mask) return mask;
  dirty_masks.insert(std::string(mask_id));
  return mask;
}

// A new mask has no folder yet, so the cache entry is its only copy and the dirty mark goes in
// with it. A mask already cached under this id is replaced.
void OpenProject::insert_mask(std::string_view mask_id, MaskTiles mask) {
  dirty_masks.insert(std::string(mask_id));
  mask_cache.insert_or_assign(std::string(mask_id), std::move(mask));
}

void OpenProject::adopt_annotations(const domain::ImageId& id, const std::vector<domain::Annotation>& annotations) {
  // The old list is moved out before the new one is copied in, so `annotations` must not be the
  // list held for `id`; it would be empty by then.
  std::vector<domain::Annotation> replaced = std::exchange(annotations_by_image[id], annotations);
  // Removals go first: an annotation present in both versions has to end up noted as added.
  for (const domain::Annotation& a : replaced) editing::note_removed(*this, a.id);
  for (const domain::Annotation& a : annotations) editing::note_added(*this, a.id, id);

  // Forgets both the pixels and the dirty mark, so unsaved strokes are dropped and the next
  // get_or_load_mask reads the folder again.
  auto evict = [this](const std::vector<domain::Annotation>& list) {
    for (const domain::Annotation& a : list) {
      if (const std::string* mask = mask_id_of(a)) {
        if (auto it = mask_cache.find(*mask); it != mask_cache.end()) mask_cache.erase(it);
        if (auto it = dirty_masks.find(*mask); it != dirty_masks.end()) dirty_masks.erase(it);
      }
    }
  };
  evict(replaced);
  evict(annotations);

  // Steps of this image hold copies from the replaced version and can no longer be applied to it.
  // The subtraction is capped at what history_bytes holds: with 100 held and an entry of 150 it
  // ends at 0 instead of wrapping.
  auto drop_steps = [this, &id](std::deque<editing::UndoEntry>& steps) {
    std::erase_if(steps, [this, &id](const editing::UndoEntry& e) {
      if (e.image_id() != id) return false;
      history_bytes -= std::min(history_bytes, e.byte_size());
      return true;
    });
  };
  drop_steps(undo);
  drop_steps(redo);
}

}  // namespace kestrova::editing
