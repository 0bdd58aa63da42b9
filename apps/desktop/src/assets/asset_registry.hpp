#pragma once
// The registry behind the "kestrova-asset" URL scheme: which files the page may load, and under
// which URL. A file is registered under a caller's key and gets a random token; the page can
// only load what it was handed a token for. At most kMaxAssetEntries live at once, the least
// recently registered dropped first. One registry per process, shared by the scheme handler
// and the application state (std::shared_ptr). Memory only; safe from any thread.

#include <kestrova/platform/json.hpp>
#include <kestrova/platform/lock.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestrova::desktop::assets {

inline constexpr std::string_view kAssetUrlPrefix = "kestrova-asset://localhost/";
inline constexpr std::size_t kMaxAssetEntries = 4096;
inline constexpr std::string_view kMimePng = "image/png";
inline constexpr std::string_view kMimeJpeg = "image/jpeg";

// One registered file. The registry neither opens nor checks the file; the sizes, revision and
// level only travel to the descriptor.
struct AssetEntry {
  std::string key;  // equal keys name the same asset (and keep the same URL)
  std::filesystem::path file_path;
  std::string mime_type;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t revision = 0;
  std::optional<std::uint32_t> pyramid_level;  // thumbnails and display tiles only
};

// What a registration returns and what commands hand to the page.
struct AssetDescriptor {
  std::string resource_id;  // the key itself, not the token
  std::string url;          // kAssetUrlPrefix + token
  std::string mime_type;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t revision = 0;
  std::optional<std::uint32_t> pyramid_level;

  friend bool operator==(const AssetDescriptor&, const AssetDescriptor&) = default;
};

// The JSON form, as a value (platform::json::Record<AssetDescriptor> below also lets it sit
// inside other records): {"resourceId","url","mimeType","width","height","revision"
// [,"pyramidLevel"]} in that order; "pyramidLevel" is left out when the entry has none.
platform::json::Value to_json(const AssetDescriptor& descriptor);

// "image/png" when the last path component's extension is png in any ASCII case, else
// "image/jpeg". A trailing separator is ignored; dot-files and ".." have no extension.
std::string_view mime_for_path(const std::filesystem::path& path);

class AssetRegistry {
 public:
  AssetRegistry() = default;
  AssetRegistry(const AssetRegistry&) = delete;
  AssetRegistry& operator=(const AssetRegistry&) = delete;

  // Registers (or refreshes) `entry` under its key and returns its descriptor. A known key keeps
  // its token, so its URL; the entry's other fields are replaced. Counts as a use: the entry
  // moves to the back of the eviction order. Never fails; does no file I/O.
  AssetDescriptor register_asset(AssetEntry entry);

  // A copy of the entry registered under `token`, or nothing. The lock is released on return.
  std::optional<AssetEntry> lookup(std::string_view token) const;

  std::size_t size() const;

 private:
  struct State {
    std::unordered_map<std::string, AssetEntry> by_token;
    std::unordered_map<std::string, std::string> token_by_key;
    std::deque<std::string> order;  // least recently registered first; each token once
  };
  mutable platform::lock::PoisonMutex<State> state_;
};

}  // namespace kestrova::desktop::assets

template <>
struct kestrova::platform::json::Record<kestrova::desktop::assets::AssetDescriptor> {
  using D = kestrova::desktop::assets::AssetDescriptor;
  static constexpr std::string_view name = "AssetDescriptor";
  static constexpr auto fields =
      std::tuple{json::field("resourceId", &D::resource_id), json::field("url", &D::url),
                 json::field("mimeType", &D::mime_type),     json::field("width", &D::width),
                 json::field("height", &D::height),          json::field("revision", &D::revision),
                 json::optional_field("pyramidLevel", &D::pyramid_level, json::Absent::omit)};
};
