/*
 * Enters the commands for an image's thumbnail and its view into the command table, both async and
 * sharing one span field spec that pairs imageId with image_id.
 */
#include "commands/areas.hpp"
#include "commands/dispatcher.hpp"
#include "commands/images/thumbnail.hpp"
#include "commands/images/view.hpp"

namespace kestrova::desktop::commands {

void register_images_commands(CommandTable& table) {
  using namespace images;
  const auto image_span = SpanFields::with({{"imageId", "image_id"}});
  table.add(CommandEntry{kGetThumbnail, Kind::Async, image_span, &images_get_thumbnail});
  table.add(CommandEntry{kGetView, Kind::Async, image_span, &images_get_view});
}

}  // namespace kestrova::desktop::commands
