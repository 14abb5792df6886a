// SPDX-License-Identifier: Apache-2.0
#include "window_watch.h"

#include <X11/Xlib.h>

namespace {

// A window may be gone by the time its name is asked for; that is not an error here.
int IgnoreXError(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

std::optional<WindowWatch> WindowWatch::Start(const std::string& display_name, std::string* error) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) {
    *error = "cannot open display " + display_name;
    return std::nullopt;
  }
  // Xlib's default handler ends the program on an error such as a window that vanished before
  // ReadEvents asks about it. The handler is shared by the whole process.
  XSetErrorHandler(IgnoreXError);
  // This mask on the root window reports its direct children, which limits the watch to top-level
  // windows.
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  // Waits until the server has handled the selection, so a window created right after Start
  // returns is noticed.
  XSync(display, False);
  return WindowWatch(display);
}

WindowWatch& WindowWatch::operator=(WindowWatch&& other) noexcept {
  if (this != &other) {
    if (display_ != nullptr) XCloseDisplay(display_);
    // Leaves other without a connection, so that its destructor closes nothing.
    display_ = std::exchange(other.display_, nullptr);
    created_shapes_ = std::move(other.created_shapes_);
    shown_ = std::move(other.shown_);
    created_ = other.created_;
  }
  return *this;
}

WindowWatch::~WindowWatch() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

std::vector<std::string> WindowWatch::ShownWindows() {
  ReadEvents();
  return shown_;
}

int WindowWatch::CreatedWindowCount() {
  ReadEvents();
  return created_;
}

void WindowWatch::ReadEvents() {
  // The round trip brings in the events of everything the server has handled so far.
  XSync(display_, False);
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == CreateNotify) {
      ++created_;
      const XCreateWindowEvent& created = event.xcreatewindow;
      created_shapes_[created.window] = {created.x, created.y, created.width, created.height};
    }
    if (event.type != MapNotify) continue;
    Window window = event.xmap.window;
    // A window created before the watch has no entry and gets zeros, which count as off the screen
    // unless its attributes can still be read.
    Shape shape = created_shapes_[window];
    XWindowAttributes attributes;
    // A window already gone is judged by its shape when created.
    if (XGetWindowAttributes(display_, window, &attributes)) {
      if (attributes.c_class == InputOnly) continue;
      shape = {attributes.x, attributes.y, attributes.width, attributes.height};
    }
    Screen* screen = DefaultScreenOfDisplay(display_);
    // A 1 x 1 window at -1,-1 gives -1 + 1 = 0, which is not above 0, so it is off the screen.
    bool on_screen = shape.x + shape.width > 0 && shape.y + shape.height > 0 &&
                     shape.x < WidthOfScreen(screen) && shape.y < HeightOfScreen(screen);
    if (!on_screen) continue;
    std::string line = "window " + std::to_string(window) + " " + std::to_string(shape.width) +
                       "x" + std::to_string(shape.height) + "+" + std::to_string(shape.x) + "+" +
                       std::to_string(shape.y);
    char* name = nullptr;
    if (XFetchName(display_, window, &name) && name != nullptr) {
      line += " \"" + std::string(name) + "\"";
      XFree(name);
    }
    shown_.push_back(line);
  }
}
