/*
 * Checks the search for a name in a space-separated extension list, and that a null display is
 * reported as not rendering in software.
 */
#include "kestrova/webview/software_gl.hpp"

#include <gtest/gtest.h>

namespace wv = kestrova::webview;

TEST(SoftwareGl, ExtensionListsMatchWholeNamesOnly) {
  // A name inside a longer one does not count, at either end. In the _v2 case the first hit is
  // such a partial match, so the search must go on to the second entry. An empty name is never
  // listed.
  struct Case {
    std::string_view extensions;
    std::string_view name;
    bool listed;
  } cases[] = {
      {"EGL_MESA_device_software", "EGL_MESA_device_software", true},
      {"EGL_MESA_device_software EGL_EXT_device_drm_render_node", "EGL_MESA_device_software", true},
      {"EGL_EXT_device_drm EGL_MESA_device_software", "EGL_MESA_device_software", true},
      {"EGL_EXT_device_drm_render_node", "EGL_EXT_device_drm", false},
      {"XEGL_MESA_device_software", "EGL_MESA_device_software", false},
      {"EGL_MESA_device_software_v2 EGL_MESA_device_software", "EGL_MESA_device_software", true},
      {"EGL_EXT_device_drm", "EGL_MESA_device_software", false},
      {"", "EGL_MESA_device_software", false},
      {"EGL_EXT_device_drm", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wv::lists_extension(c.extensions, c.name), c.listed) << c.extensions;
}

TEST(SoftwareGl, NoDisplayIsNotSoftware) { EXPECT_FALSE(wv::display_renders_in_software(nullptr)); }
