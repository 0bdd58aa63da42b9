/*
 * Fills the application and window configuration from constants, then derives a small RGBA icon
 * from the embedded page files. The icon is optional: when it is missing or cannot be decoded, the
 * icon fields stay untouched and the configuration is still returned.
 */
#include "run/context.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace kestrova::desktop::run {
namespace {

// The product icon reduced to the default window icon; nothing when the page has no icon.
void default_icon(std::span<const webview::StaticAsset> assets, webview::Context& ctx) {
  webview::StaticAssetSet set(assets);
  const webview::StaticAsset* png = set.find(kIconPath);
  if (png == nullptr) return;
  auto bytes = webview::decompress(png->encoding, png->stored());
  if (!bytes) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool ok = gdk_pixbuf_loader_write(loader, bytes->data(), bytes->size(), nullptr) != FALSE;
  // The loader must be closed before its last reference goes, even after a failed write; testing
  // ok last keeps the close from being skipped.
  ok = gdk_pixbuf_loader_close(loader, nullptr) != FALSE && ok;
  // The loader owns this pixbuf, so it is not released here and the loader must stay until scaling
  // is done.
  GdkPixbuf* full = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (full != nullptr) {
    // Gives every pixel four bytes, as the row copy below assumes, even when the source has no
    // alpha.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(full, FALSE, 0, 0, 0);
    GdkPixbuf* small = gdk_pixbuf_scale_simple(rgba, kDefaultIconSize, kDefaultIconSize, GDK_INTERP_HYPER);
    g_object_unref(rgba);
    if (small != nullptr) {
      // Rows may be padded, so each is copied alone: 16 * 4 = 64 bytes from every stride, 1024 in
      // all.
      const int stride = gdk_pixbuf_get_rowstride(small);
      const guint8* pixels = gdk_pixbuf_read_pixels(small);
      for (int y = 0; y < kDefaultIconSize; ++y)
        ctx.icon_rgba.insert(ctx.icon_rgba.end(), pixels + y * stride, pixels + y * stride + kDefaultIconSize * 4);
      ctx.icon_size = kDefaultIconSize;
      g_object_unref(small);
    }
  }
  g_object_unref(loader);
}

}  // namespace

std::expected<AppContext, std::string> generated_context(std::span<const webview::StaticAsset> assets) {
  AppContext app;
  app.product_name = std::string(kProductName);
  app.version = std::string(kVersion);
  app.package_name = std::string(kPackageName);
  // A reference into app, so what is set here is returned with it.
  webview::Context& ctx = app.webview;
  ctx.application_id = std::string(kApplicationId);
  ctx.product_name = app.product_name;
  ctx.version = app.version;
  ctx.window.label = std::string(kMainWindow);
  ctx.window.title = app.product_name;
  ctx.window.width = 1280;
  ctx.window.height = 800;
  ctx.window.min_width = 960;
  ctx.window.min_height = 640;
  ctx.window.centered = true;
  ctx.start_path = std::string(kStartPage);
  ctx.content_security_policy = std::string(kContentSecurityPolicy);
  ctx.style_nonce_placeholder = std::string(kStyleNoncePlaceholder);
  ctx.assets = assets;
  default_icon(assets, ctx);
  return app;
}

}  // namespace kestrova::desktop::run
