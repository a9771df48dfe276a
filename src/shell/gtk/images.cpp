/*
 * Turns shell images into GdkPixbufs: RGBA rows are copied into a pixbuf, PNG bytes are decoded by
 * a loader, and failure yields an empty Ref.
 */
#include "shell/gtk/images.hpp"

namespace korvenhale::shell::gtk {

Ref<GdkPixbuf> pixbuf_of(const Image& image) {
  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  // Width 3 and height 2 give stride 12, so at least 24 bytes are needed; a zero side or a shorter
  // buffer gives an empty Ref, and extra bytes are ignored.
  if (image.width == 0 || image.height == 0 || image.rgba.size() < stride * image.height) return {};
  GBytes* bytes = g_bytes_new(image.rgba.data(), stride * image.height);
  auto pixbuf = Ref<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                                static_cast<int>(image.width),
                                                                static_cast<int>(image.height),
                                                                static_cast<int>(stride)));
  g_bytes_unref(bytes);
  return pixbuf;
}

Ref<GdkPixbuf> pixbuf_from_png(const Bytes& png) {
  auto loader = Ref<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return {};
  bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
  bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  if (!written || !closed) return {};
  // The loader owns its pixbuf, so an extra reference keeps it alive past the loader.
  return Ref<GdkPixbuf>::retain(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

}  // namespace korvenhale::shell::gtk
