/*
 * Serves PNG display tiles of a raster image. The handler reads the arguments, get_display_tiles
 * checks them against the open project and the raster, and the result is a self-contained job.
 * generate_display_tiles then goes through the coordinates one by one: produce_tile finds or
 * renders the cached file, and the file is registered as an asset whose descriptor goes into the
 * answer. The image revision and the channel preset are part of each cache key and file name, so a
 * change of either leads to a different file.
 */
#include "commands/images/display_tiles.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "commands/images/register.hpp"
#include "commands/dispatcher.hpp"
#include "commands/images/source_path.hpp"
#include "kestrova/image_engine/dimensions.hpp"
#include "kestrova/image_engine/scientific/inspection.hpp"
#include "kestrova/image_engine/scientific/render.hpp"
#include "kestrova/platform/sha256.hpp"
#include "kestrova/project_store/atomic.hpp"

namespace kestrova::desktop::commands::images {
namespace {

namespace scientific = image_engine::scientific;

domain::ErrorEnvelope fail(std::string_view code, std::string message) {
  return domain::ErrorEnvelope::make(std::string(code), std::move(message));
}

// The pixel size is handed back because the asset's registration needs it, whether the tile was
// rendered or found in the cache.
struct TileFile {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Steps 2 to 12 for one coordinate: under the folder lock (shared) and the tile's key lock,
// reuse the cached file or render and write it.
std::expected<TileFile, domain::ErrorEnvelope> produce_tile(assets::AssetCache& cache, const DisplayTileJob& job,
                                                          const std::string& preset_text, TileCoordinate at) {
  // The preset text can be long and hold characters unfit for a file name; its hash has a fixed
  // length and is plain hex.
  const std::string digest = platform::Sha256::hex(preset_text);
  std::string key = fmt::format("{}:{}:{}:{}:{}:{}:{}", job.project_text, job.image_text, job.revision, digest,
                                job.level, at.x, at.y);
  // The entry is held until the function returns, so looking for the file, rendering and writing
  // it form one step for this key.
  const auto entry = cache.begin_entry(std::move(key));
  const std::filesystem::path file = display_tile_path(cache.root(), job, digest, at);

  // A file that is missing or whose dimensions cannot be read is rendered and replaced below.
  if (image_engine::read_image_dimensions(file)) {
    auto probed = image_engine::read_image_dimensions(file);
    if (!probed) return std::unexpected(fail(kTileCacheInvalidCode, probed.error().message()));
    cache.record_access(file, std::nullopt);
    cache.prune(file, false);
    return TileFile{probed->width, probed->height};
  }
  auto tile = scientific::render_display_tile(job.image_path, job.preset, job.level, at.x, at.y);
  if (!tile) return std::unexpected(fail(kTileGenerateFailedCode, tile.error().message()));
  // This is a view into the rendered tile's own buffer, so the tile has to stay alive until the
  // write is done.
  const std::string_view bytes(reinterpret_cast<const char*>(tile->png.data()), tile->png.size());
  // Lasting storage is not asked for, since a lost tile can be rendered again from the source
  // image.
  if (auto written = project_store::atomic::write_replacing(file, bytes, project_store::atomic::Durability::none);
      !written)
    return std::unexpected(fail(kTileCacheFailedCode, written.error().to_string()));
  cache.record_access(file, tile->png.size());
  cache.prune(file, true);
  return TileFile{tile->width, tile->height};
}

Outcome handle_get_display_tiles(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  auto image_id = in.args().required<std::string>("imageId");
  if (!image_id) return image_id.error();
  // The request is taken as plain JSON first and converted in a second step, so that a conversion
  // error is reported under this command's and argument's names.
  auto request_json = in.args().required<Json>("request");
  if (!request_json) return request_json.error();
  auto request = platform::json::from_value<DisplayTileRequest>(*request_json);
  if (!request)
    return Refusal{invalid_args(kDisplayTilesCommand, "request", request.error().text())};
  auto span = in.span();
  auto tiles = get_display_tiles(**state, *image_id, std::move(*request));
  if (!tiles) return std::move(tiles.error());
  Json out = Json::array();
  for (const DisplayTile& tile : *tiles) out.push_back(platform::json::to_value(tile));
  return out;
}

}  // namespace

// For project p, image i, revision 3, preset hash h, level 2 and tile (4, 0), the path is
// p/display-tiles/i-3-h-2-4-0.png under the cache root. Both the writing and the registering code
// call this, so they agree on the file.
std::filesystem::path display_tile_path(const std::filesystem::path& cache_root, const DisplayTileJob& job,
                                        const std::string& preset_digest, TileCoordinate at) {
  return cache_root / job.project_text / std::string(kDisplayTilesFolder) /
         fmt::format("{}-{}-{}-{}-{}-{}.png", job.image_text, job.revision, preset_digest, job.level, at.x, at.y);
}

// Tiles are produced one after another. If one fails, the call returns no list, though earlier
// tiles are by then registered as well as cached.
std::expected<std::vector<DisplayTile>, domain::ErrorEnvelope> generate_display_tiles(state::AppState& state,
                                                                                   const DisplayTileJob& job) {
  std::vector<DisplayTile> tiles;
  tiles.reserve(job.coordinates.size());
  for (const TileCoordinate at : job.coordinates) {
    // The writer cannot fail for a preset that was read; the text is the key of the file and
    // of the registration.
    const std::string preset_text = scientific::write_channel_view_preset(job.preset);
    auto produced = produce_tile(*state.asset_cache, job, preset_text, at);
    if (!produced) return std::unexpected(std::move(produced.error()));
    // Registered once every cache lock is released.
    assets::AssetEntry entry;
    // Unlike the file name, this key holds the whole preset text, so two presets share a
    // registration only if their texts are equal.
    entry.key = fmt::format("{}:{}:tile:{}:{}:{}:{}:{}", job.project_text, job.image_text, job.revision, job.level,
                            at.x, at.y, preset_text);
    entry.file_path = display_tile_path(state.asset_cache->root(), job, platform::Sha256::hex(preset_text), at);
    entry.mime_type = std::string(assets::kMimePng);
    entry.width = produced->width;
    entry.height = produced->height;
    entry.revision = job.revision;
    entry.pyramid_level = job.level;
    tiles.push_back(DisplayTile{job.image_text, job.level, at.x, at.y, state.assets->register_asset(std::move(entry))});
  }
  return tiles;
}

std::expected<std::vector<DisplayTile>, domain::ErrorEnvelope> get_display_tiles(state::AppState& state,
                                                                              std::string_view image_id,
                                                                              DisplayTileRequest request) {
  // The count is checked before the project or the file system is used: 64 coordinates pass, 65
  // are refused.
  if (request.coordinates.size() > kMaxTilesPerRequest)
    return std::unexpected(fail(kTooManyTilesCode, std::string(kTooManyTilesMessage)));
  auto source = copy_image_source(state, image_id);
  if (!source) return std::unexpected(std::move(source.error()));
  auto readable = readable_path(source->read_root, source->path);
  if (!readable) return std::unexpected(fail(kInspectFailedCode, std::move(readable.error())));
  // The inspection and the later rendering both use the path returned by the check, not the one
  // stored in the project.
  source->path = std::move(*readable);
  auto metadata = scientific::inspect_raster(source->path);
  if (!metadata) return std::unexpected(fail(kInspectFailedCode, metadata.error().message()));
  // Levels count from zero, so a raster with 3 levels accepts 0, 1 and 2.
  if (request.level >= metadata->level_count)
    return std::unexpected(fail(kInvalidLevelCode, std::string(kInvalidLevelMessage)));
  // The preset and the coordinates are moved out, so the request must not be read after this. The
  // revision is that of the copied record, and it names the tiles even if the image changes
  // meanwhile.
  const DisplayTileJob job{source->project_text, source->image_text, source->path, source->record.revision,
                           request.level, std::move(request.preset), std::move(request.coordinates)};
  return generate_display_tiles(state, job);
}

}  // namespace kestrova::desktop::commands::images

namespace kestrova::desktop::commands {

namespace images {

void register_tile_commands(CommandTable& table) {
  table.add(CommandEntry{images::kDisplayTilesCommand, Kind::Async, SpanFields::with({{"imageId", "image_id"}}),
                         &images::handle_get_display_tiles});
}

}  // namespace images

}  // namespace kestrova::desktop::commands
