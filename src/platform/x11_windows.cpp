#include "platform/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <utility>

namespace quorlane::platform::x11 {
namespace {

// Xlib keeps one error handler for the whole process, and its default one ends
// the process: a window that closes between two of our requests must not take
// the wallet with it. Our handler notes errors on the connection the calling
// thread is using (Xlib reports an error on the thread whose request caused
// it) and passes every other error to the handler it replaced, GDK's in the
// wallet.
struct Trap {
  Display* display = nullptr;
  int error = 0;  // the first error code seen; 0 for none
};
thread_local Trap t_trap;
std::atomic<XErrorHandler> g_previous{nullptr};

int on_error(Display* d, XErrorEvent* e) {
  if (t_trap.display && t_trap.display == d) {
    if (!t_trap.error) t_trap.error = e->error_code ? e->error_code : -1;
    return 0;
  }
  XErrorHandler previous = g_previous.load();
  return previous ? previous(d, e) : 0;
}

struct XFreeDeleter {
  void operator()(unsigned char* p) const {
    if (p) XFree(p);
  }
};

// A private connection for one call, with its errors trapped on this thread.
class Connection {
 public:
  explicit Connection(const std::string& name) {
    install_error_handler();
    display_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display_) return;
    outer_ = std::exchange(t_trap, Trap{display_, 0});
  }
  ~Connection() {
    if (!display_) return;
    XCloseDisplay(display_);  // errors of the final round trip still land in our trap
    t_trap = outer_;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  explicit operator bool() const { return display_ != nullptr; }
  Display* get() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  bool failed() const { return t_trap.error != 0; }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

  // One 32-bit item of a window property of the given type.
  std::optional<std::uint32_t> card32(Window w, const char* property, Atom type) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    int st = XGetWindowProperty(display_, w, atom(property), 0, 1, False, type, &actual_type, &actual_format,
                                &count, &after, &raw);
    std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
    if (st != Success || failed() || !data || actual_type != type || actual_format != 32 || count < 1)
      return std::nullopt;
    // Xlib hands format-32 items over as C longs, whatever their size.
    return static_cast<std::uint32_t>(reinterpret_cast<const unsigned long*>(data.get())[0]);
  }

  std::optional<std::int32_t> pid_of(Window w) {
    auto v = card32(w, "_NET_WM_PID", XA_CARDINAL);
    if (!v || *v == 0 || *v > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
    return static_cast<std::int32_t>(*v);
  }

 private:
  Display* display_ = nullptr;
  Trap outer_;
};

}  // namespace

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XErrorHandler previous = XSetErrorHandler(on_error);
    if (previous != on_error) g_previous.store(previous);
  });
}

std::optional<ClientWindow> active_window(const std::string& display) {
  Connection c(display);
  if (!c) return std::nullopt;
  auto window = c.card32(c.root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!window || *window == None) return std::nullopt;
  return ClientWindow{*window, c.pid_of(*window).value_or(0)};
}

std::optional<std::int32_t> window_pid(const std::string& display, std::uint32_t window) {
  if (window == None) return std::nullopt;
  Connection c(display);
  if (!c) return std::nullopt;
  return c.pid_of(window);
}

bool activate_window(const std::string& display, const ClientWindow& w) {
  if (w.window == None || w.pid <= 0) return false;
  Connection c(display);
  if (!c) return false;
  auto pid = c.pid_of(w.window);
  if (!pid || *pid != w.pid) return false;

  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.send_event = True;
  ev.xclient.display = c.get();
  ev.xclient.window = w.window;
  ev.xclient.message_type = c.atom("_NET_ACTIVE_WINDOW");
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 2;  // source indication: a pager, acting for the user
  ev.xclient.data.l[1] = CurrentTime;
  ev.xclient.data.l[2] = None;
  XSendEvent(c.get(), c.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XSync(c.get(), False);
  return !c.failed();
}

}  // namespace quorlane::platform::x11
