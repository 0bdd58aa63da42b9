#pragma once
// Whether the display's OpenGL is a software rasteriser (Mesa llvmpipe, softpipe), found through
// EGL. WebKit composites through OpenGL: on such a display its compositor costs more than painting
// the page straight into memory.

#include <string_view>

typedef struct _GdkDisplay GdkDisplay;

namespace kestrova::webview {

// True when `extensions` (a space-separated EGL extension string) lists `name` as a whole word.
bool lists_extension(std::string_view extensions, std::string_view name);

// True only when EGL names the display's device as a software one; false when it is hardware, or
// when EGL cannot tell (no EGL, no device query, an unknown windowing system).
bool display_renders_in_software(GdkDisplay* display);

}  // namespace kestrova::webview
