#pragma once
// Images for GTK: the shell's RGBA images and compiled-in PNG bytes as GdkPixbufs.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "base/bytes.hpp"
#include "shell/gtk/gobject.hpp"
#include "shell/types.hpp"

namespace korvenhale::shell::gtk {

// Straight RGBA rows as a pixbuf; empty when the bytes do not cover the size.
Ref<GdkPixbuf> pixbuf_of(const Image& image);

// A decoded PNG; empty when the bytes are not one.
Ref<GdkPixbuf> pixbuf_from_png(const Bytes& png);

}  // namespace korvenhale::shell::gtk
