#pragma once
// images_get_display_tiles: PNG tiles of a scientific raster at one pyramid level, each reused
// from the asset cache or rendered, then registered for the "kestrova-asset" scheme.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset_registry.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/image_engine/scientific/preset.hpp"
#include "kestrova/platform/json.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::images {

inline constexpr std::string_view kDisplayTilesCommand = "images_get_display_tiles";
inline constexpr std::size_t kMaxTilesPerRequest = 64;
inline constexpr std::string_view kTooManyTilesCode = "images.too_many_tiles";
inline constexpr std::string_view kTooManyTilesMessage = "request at most 64 display tiles at once";
inline constexpr std::string_view kInspectFailedCode = "images.scientific_inspect_failed";
inline constexpr std::string_view kInvalidLevelCode = "images.invalid_pyramid_level";
inline constexpr std::string_view kInvalidLevelMessage = "requested display level does not exist";
inline constexpr std::string_view kTilePresetInvalidCode = "images.tile_preset_invalid";
inline constexpr std::string_view kTileCacheInvalidCode = "images.tile_cache_invalid";
inline constexpr std::string_view kTileGenerateFailedCode = "images.tile_generate_failed";
inline constexpr std::string_view kTileCacheFailedCode = "images.tile_cache_failed";
inline constexpr std::string_view kDisplayTilesFolder = "display-tiles";

struct TileCoordinate {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  friend bool operator==(const TileCoordinate&, const TileCoordinate&) = default;
};

struct DisplayTileRequest {
  std::vector<TileCoordinate> coordinates;
  std::uint32_t level = 0;
  image_engine::scientific::ChannelViewPreset preset;
};

struct DisplayTile {
  std::string image_id;
  std::uint32_t level = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  assets::AssetDescriptor asset;
};

// What the loop needs, copied out of the open project before it starts.
struct DisplayTileJob {
  std::string project_text;
  std::string image_text;
  std::filesystem::path image_path;
  std::uint64_t revision = 0;
  std::uint32_t level = 0;
  image_engine::scientific::ChannelViewPreset preset;
  std::vector<TileCoordinate> coordinates;
};

// One tile per coordinate in order, or the first tile's error (earlier tiles stay cached).
std::expected<std::vector<DisplayTile>, domain::ErrorEnvelope> generate_display_tiles(state::AppState& state,
                                                                                   const DisplayTileJob& job);

// The command's body after its arguments were read: the count, the id, the project, the
// raster's inspection and the level, then the tiles.
std::expected<std::vector<DisplayTile>, domain::ErrorEnvelope> get_display_tiles(state::AppState& state,
                                                                              std::string_view image_id,
                                                                              DisplayTileRequest request);

// The file a tile is cached in, under the asset cache's root.
std::filesystem::path display_tile_path(const std::filesystem::path& cache_root, const DisplayTileJob& job,
                                        const std::string& preset_digest, TileCoordinate at);

}  // namespace kestrova::desktop::commands::images

namespace kestrova::platform::json {

template <>
struct Record<desktop::commands::images::TileCoordinate> {
  using T = desktop::commands::images::TileCoordinate;
  static constexpr std::string_view name = "TileCoordinate";
  static constexpr auto fields = std::tuple{field("x", &T::x), field("y", &T::y)};
};

template <>
struct Record<desktop::commands::images::DisplayTileRequest> {
  using R = desktop::commands::images::DisplayTileRequest;
  static constexpr std::string_view name = "DisplayTileRequest";
  static constexpr auto fields =
      std::tuple{field("coordinates", &R::coordinates), field("level", &R::level), field("preset", &R::preset)};
};

template <>
struct Record<desktop::commands::images::DisplayTile> {
  using T = desktop::commands::images::DisplayTile;
  static constexpr std::string_view name = "DisplayTile";
  static constexpr auto fields = std::tuple{field("imageId", &T::image_id), field("level", &T::level),
                                            field("x", &T::x), field("y", &T::y), field("asset", &T::asset)};
};

}  // namespace kestrova::platform::json
