#include "kestrova/image_engine/files.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/platform/utf8.hpp"

namespace kestrova::image_engine {
namespace {

constexpr std::array<std::string_view, 7> kImageExtensions = {"jpg", "jpeg", "png", "tif", "tiff", "dcm", "dicom"};
constexpr std::array<std::string_view, 4> kScientificSuffixes = {".tif", ".tiff", ".dcm", ".dicom"};

// No copy of the name: every listed file of an import is tested.
bool iends_with_ascii(std::string_view text, std::string_view lower_suffix) {
  return text.size() >= lower_suffix.size() &&
         platform::utf8::equals_ignoring_ascii_case(text.substr(text.size() - lower_suffix.size()), lower_suffix);
}

// The last component, ignoring trailing separators and "." components as a path's own
// component walk does; none for a root, an empty path or a path ending in "..".
std::optional<std::string_view> last_component(std::string_view native) {
  std::string_view rest = native;
  while (!rest.empty()) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const std::size_t slash = rest.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (name == ".") {
      rest.remove_suffix(name.size());
      continue;
    }
    if (name.empty() || name == "..") return std::nullopt;
    return name;
  }
  return std::nullopt;
}

}  // namespace

bool is_supported_image_extension(const std::filesystem::path& path) { return is_supported_image_name(path.native()); }

bool is_supported_image_name(std::string_view path_text) {
  const auto name = last_component(path_text);
  if (!name) return false;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name->substr(dot + 1);
  if (!platform::utf8::is_valid(extension)) return false;
  for (std::string_view known : kImageExtensions)
    if (platform::utf8::equals_ignoring_ascii_case(extension, known)) return true;
  return false;
}

}  // namespace kestrova::image_engine

namespace kestrova::image_engine::scientific {

bool is_scientific_image_extension(const std::filesystem::path& path) {
  const auto name = last_component(path.native());
  if (!name || !platform::utf8::is_valid(*name)) return false;
  for (std::string_view suffix : kScientificSuffixes)
    if (iends_with_ascii(*name, suffix)) return true;
  return false;
}

}  // namespace kestrova::image_engine::scientific
