#pragma once
// Owning handles for the GLib and GIO objects of the core, platform and shell layers.
#include <gio/gio.h>
#include <glib.h>

#include <memory>
#include <string>

namespace quorlane {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GVariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GMainContextUnref {
  void operator()(GMainContext* c) const {
    if (c) g_main_context_unref(c);
  }
};
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextUnref>;

struct GMainLoopUnref {
  void operator()(GMainLoop* l) const {
    if (l) g_main_loop_unref(l);
  }
};
using GMainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopUnref>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GSourceDestroy {
  void operator()(GSource* s) const {
    if (s) {
      g_source_destroy(s);
      g_source_unref(s);
    }
  }
};
using GSourcePtr = std::unique_ptr<GSource, GSourceDestroy>;

// Collects a GError out-parameter: `call(&e.out)`, then `e` owns it.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() {
    if (out) g_error_free(out);
  }
  explicit operator bool() const { return out != nullptr; }
  std::string message() const { return out && out->message ? out->message : "unknown error"; }
  bool matches(GQuark domain, int code) const { return out && g_error_matches(out, domain, code); }
  GError* out = nullptr;
};

// Makes a fresh main context the calling thread's default for as long as it lives,
// so that replies and signals of connections used on this thread arrive here.
class ThreadContext {
 public:
  ThreadContext() : ctx_(g_main_context_new()) { g_main_context_push_thread_default(ctx_.get()); }
  ~ThreadContext() { g_main_context_pop_thread_default(ctx_.get()); }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
  GMainContext* get() const { return ctx_.get(); }

 private:
  GMainContextPtr ctx_;
};

}  // namespace quorlane
