/*
 * Asks EGL whether a display is rendered by a software device. The check goes from the client
 * extensions through the entry points to the display's device, and answers false as soon as a step
 * cannot be completed.
 */
#include "kestrova/webview/software_gl.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace kestrova::webview {

bool lists_extension(std::string_view extensions, std::string_view name) {
  if (name.empty()) return false;
  std::size_t at = 0;
  while ((at = extensions.find(name, at)) != std::string_view::npos) {
    const std::size_t end = at + name.size();
    // Accepts whole names only. Searching EGL_foo in "EGL_foo_bar EGL_foo" rejects position 0,
    // where an underscore follows, and accepts position 12.
    const bool starts = at == 0 || extensions[at - 1] == ' ';
    const bool ends = end == extensions.size() || extensions[end] == ' ';
    if (starts && ends) return true;
    at = end;
  }
  return false;
}

bool display_renders_in_software(GdkDisplay* display) {
  if (display == nullptr) return false;
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (client == nullptr || !lists_extension(client, "EGL_EXT_device_query")) return false;
  // Extension functions are looked up at run time because the EGL library need not export them.
  auto get_platform_display =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  auto query_display = reinterpret_cast<PFNEGLQUERYDISPLAYATTRIBEXTPROC>(eglGetProcAddress("eglQueryDisplayAttribEXT"));
  auto query_device = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  if (get_platform_display == nullptr || query_display == nullptr || query_device == nullptr) return false;

  EGLDisplay egl = EGL_NO_DISPLAY;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display))
    egl = get_platform_display(EGL_PLATFORM_X11_KHR, gdk_x11_display_get_xdisplay(display), nullptr);
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display))
    egl = get_platform_display(EGL_PLATFORM_WAYLAND_KHR, gdk_wayland_display_get_wl_display(display), nullptr);
#endif
  if (egl == EGL_NO_DISPLAY || eglInitialize(egl, nullptr, nullptr) == EGL_FALSE) return false;
  bool software = false;
  EGLAttrib device = 0;
  if (query_display(egl, EGL_DEVICE_EXT, &device) == EGL_TRUE && device != 0) {
    const char* extensions = query_device(reinterpret_cast<EGLDeviceEXT>(device), EGL_EXTENSIONS);
    software = extensions != nullptr && lists_extension(extensions, "EGL_MESA_device_software");
  }
  // EGL hands out the same display handle for the same native display, so terminating it would
  // also affect other users in the process. That is why the host asks before it creates its web
  // view.
  eglTerminate(egl);
  return software;
}

}  // namespace kestrova::webview
