/*
 * Fills the command table with the images area: the thumbnail and view commands are added
 * directly, while the tile, browsing and review groups each add their own entries through one
 * call.
 */
#include "commands/areas.hpp"
#include "commands/dispatcher.hpp"
#include "commands/images/register.hpp"
#include "commands/images/thumbnail.hpp"
#include "commands/images/view.hpp"

namespace kestrova::desktop::commands {

void register_images_commands(CommandTable& table) {
  using namespace images;
  const auto image_span = SpanFields::with({{"imageId", "image_id"}});
  table.add(CommandEntry{kGetThumbnail, Kind::Async, image_span, &images_get_thumbnail});
  table.add(CommandEntry{kGetView, Kind::Async, image_span, &images_get_view});
  register_tile_commands(table);
  register_browsing_commands(table);
  register_review_commands(table);
}

}  // namespace kestrova::desktop::commands
