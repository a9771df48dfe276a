// Prints every start-up notification message broadcast on the X root window, one a line,
// as launchers and programs send them: a _NET_STARTUP_INFO_BEGIN client message, then
// _NET_STARTUP_INFO ones, 20 bytes each, up to a NUL byte. Prints "watching" first, once
// it listens. The end-to-end cases read it to see a launch completed ("remove: ...").
#include <X11/Xlib.h>

#include <cstdio>
#include <map>
#include <string>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(display);
  // The messages go to the root window with the property-change mask.
  XSelectInput(display, root, PropertyChangeMask);
  const Atom begin = XInternAtom(display, "_NET_STARTUP_INFO_BEGIN", False);
  const Atom more = XInternAtom(display, "_NET_STARTUP_INFO", False);
  XSync(display, False);
  std::printf("watching\n");
  std::fflush(stdout);
  std::map<Window, std::string> pending;  // by the sending window: the bytes so far
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != ClientMessage || event.xclient.format != 8) continue;
    const Atom type = event.xclient.message_type;
    if (type != begin && type != more) continue;
    std::string& text = pending[event.xclient.window];
    if (type == begin) text.clear();
    text.append(event.xclient.data.b, sizeof event.xclient.data.b);
    if (auto end = text.find('\0'); end != std::string::npos) {
      std::printf("%s\n", text.substr(0, end).c_str());
      std::fflush(stdout);
      pending.erase(event.xclient.window);
    }
  }
}
