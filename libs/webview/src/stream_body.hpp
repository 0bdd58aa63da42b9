#pragma once
// A GInputStream over a StreamBody, for custom-scheme responses too large to hold in memory.

#include <gio/gio.h>

#include "kestrova/webview/scheme.hpp"

namespace kestrova::webview::detail {

// A new stream (full reference) that reads `body` from its start.
GInputStream* new_stream_body_input(StreamBody body);

}  // namespace kestrova::webview::detail
