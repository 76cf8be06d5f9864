// quorlane_focus_peer: a plain X client that stands in for a browser window in
// the focus tests. It maps one top-level window titled by its first argument,
// prints the window's id in hex once the window is mapped, and then only
// handles events until it is killed or the window manager closes it.
//   quorlane_focus_peer <title> [--no-pid]
// With --no-pid the window does not say which process owns it (_NET_WM_PID),
// as some older X programs do not.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <title> [--no-pid]\n", argv[0]);
    return 2;
  }
  const char* title = argv[1];
  bool with_pid = !(argc > 2 && std::strcmp(argv[2], "--no-pid") == 0);

  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  int screen = DefaultScreen(d);
  Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 100, 100, 320, 200, 0, BlackPixel(d, screen),
                                 WhitePixel(d, screen));
  XStoreName(d, w, title);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title), static_cast<int>(std::strlen(title)));
  XClassHint cls{const_cast<char*>("quorlane-focus-peer"), const_cast<char*>("QuorlaneFocusPeer")};
  XSetClassHint(d, w, &cls);
  XWMHints hints{};
  hints.flags = InputHint | StateHint;
  hints.input = True;
  hints.initial_state = NormalState;
  XSetWMHints(d, w, &hints);
  if (with_pid) {
    long pid = static_cast<long>(getpid());
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  Atom wm_delete = XInternAtom(d, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(d, w, &wm_delete, 1);
  XSelectInput(d, w, StructureNotifyMask | ExposureMask);
  XMapWindow(d, w);

  bool announced = false;
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == MapNotify && !announced) {
      std::printf("0x%lx\n", static_cast<unsigned long>(w));
      std::fflush(stdout);
      announced = true;
    } else if (ev.type == ClientMessage && static_cast<Atom>(ev.xclient.data.l[0]) == wm_delete) {
      break;
    }
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return 0;
}
