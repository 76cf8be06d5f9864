#include "shell/gtk/gtk_host.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/glib_ptr.h"
#include "core/settings.h"
#include "core/startup.h"
#include "interfaces/shell.h"
#include "platform/gtk/fingerprint_prompt_gtk.h"
#include "platform/gtk/present_gtk.h"
#include "shell/app_manifest.h"
#include "shell/assets.h"
#include "shell/compose.h"
#include "shell/instance_lock.h"
#include "shell/page_bridge.h"
#include "shell/shell_script.h"
#include "util/fd.h"
#include "util/log.h"
#include "window_icon.h"

namespace quorlane::shell {
namespace {

using namespace std::chrono_literals;

// Tells the page whether its window is maximised, so the button shows Restore.
constexpr const char* kWindowStateEvent = "window://state";

bool has_scheme(const char* uri, const char* scheme) {
  if (!uri) return false;
  g_autofree char* s = g_uri_parse_scheme(uri);
  return s && g_ascii_strcasecmp(s, scheme) == 0;
}

bool is_page_uri(const char* uri) {
  return uri && g_str_has_prefix(uri, (std::string(kPageOrigin) + "/").c_str());
}

// The X display GDK put our windows on; nothing on Wayland. Asked by type name
// so that Xlib's macros stay out of this file.
std::optional<std::string> x11_display_of(GdkDisplay* display) {
  GType x11 = g_type_from_name("GdkX11Display");
  if (!display || !x11 || !G_TYPE_CHECK_INSTANCE_TYPE(display, x11)) return std::nullopt;
  const char* name = gdk_display_get_name(display);
  return std::string(name ? name : "");
}

class GtkHost final : public interfaces::Shell {
 public:
  GtkHost(Application& app, StartupSteps steps, AppManifest manifest)
      : app_(app),
        steps_(std::move(steps)),
        manifest_(std::move(manifest)),
        bridge_(app, *this, /*main_loop_reads_replies=*/true) {
    main_thread_ = std::this_thread::get_id();
    gapp_.reset(gtk_application_new(manifest_.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS));
    g_signal_connect(
        gapp_.get(), "activate",
        G_CALLBACK(+[](GApplication*, gpointer self) { static_cast<GtkHost*>(self)->activate(); }), this);
    g_signal_connect(
        gapp_.get(), "shutdown",
        G_CALLBACK(+[](GApplication*, gpointer self) { static_cast<GtkHost*>(self)->shutdown(); }), this);
  }

  int run(const char* argv0) {
    GError* raw = nullptr;
    if (!g_application_register(G_APPLICATION(gapp_.get()), nullptr, &raw)) {
      GErrorPtr e(raw);
      fatal(std::string("failed to build the application: ") + (e ? e->message : "registration failed"));
    }
    if (g_application_get_is_remote(G_APPLICATION(gapp_.get()))) {
      // Another wallet runs in this session: running hands the start over to it,
      // which brings its window to the front.
      say("Quorlane is already running; its window was brought to the front");
      char* only[] = {const_cast<char*>(argv0), nullptr};
      return g_application_run(G_APPLICATION(gapp_.get()), 1, only);
    }
    // Without a lock file the D-Bus name alone keeps the instance single.
    auto lock = take_instance_lock(app_.ctx.base_dir);
    if (!lock) {
      say("Quorlane is already running for this user");
      return 1;
    }
    lock_fd_ = std::move(*lock);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
      g_unix_signal_add(
          sig,
          +[](gpointer self) -> gboolean {
            static_cast<GtkHost*>(self)->quit();
            return G_SOURCE_CONTINUE;
          },
          this);
    // The program reads no options of its own: GTK sees only the program name.
    char* args[] = {const_cast<char*>(argv0), nullptr};
    return g_application_run(G_APPLICATION(gapp_.get()), 1, args);
  }

  // Shell
  Status emit(std::string_view window, std::string_view event,
              const nlohmann::ordered_json& payload) override {
    std::string label(window), name(event);
    std::string json = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (label != manifest_.main_label) return err("window " + label + " has no command channel");
    auto deliver = [this, label, name, json]() -> Status {
      auto it = windows_.find(label);
      if (it == windows_.end()) return err("no window labelled " + label);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(name.c_str()));
      g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(json.c_str()));
      std::string body =
          std::string("window.") + kEmitFunction + " && window." + kEmitFunction + "(name, payload);";
      webkit_web_view_call_async_javascript_function(it->second.view, body.c_str(), -1,
                                                     g_variant_builder_end(&b), nullptr, nullptr, nullptr,
                                                     nullptr, nullptr);
      return {};
    };
    if (std::this_thread::get_id() == main_thread_) return deliver();
    // Other threads never wait for a main thread that may be busy with a long command.
    run_on_main([deliver] { (void)deliver(); });
    return {};
  }

  Status create_window(const std::string& label, const interfaces::WindowOptions& options) override {
    return on_main([this, label, options] { return build_window(label, options); });
  }

  Status navigate(const std::string& label, const std::string& url) override {
    return on_main([this, label, url]() -> Status {
      auto it = windows_.find(label);
      if (it == windows_.end()) return err("no window labelled " + label);
      bool main = label == manifest_.main_label;
      if (main != has_scheme(url.c_str(), kPageScheme)) return err("window " + label + " cannot show " + url);
      webkit_web_view_load_uri(it->second.view, url.c_str());
      return {};
    });
  }

  Status unminimize(const std::string& label) override {
    return with_window(label, [](GtkWindow* w) { gtk_window_deiconify(w); });
  }
  Status show(const std::string& label) override {
    return with_window(label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  }
  Status set_focus(const std::string& label) override {
    return with_window(label, [](GtkWindow* w) { platform::present_window(w); });
  }
  bool has_window(const std::string& label) override {
    return on_main([this, label]() -> Status {
             return windows_.count(label) ? Status{} : Status(err("no window"));
           })
        .ok();
  }

  std::filesystem::path resource_dir() const override { return app_.ctx.resource_dir; }

  void run_on_main(std::function<void()> fn) override {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        boxed, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  void quit() override {
    run_on_main([this] { g_application_quit(G_APPLICATION(gapp_.get())); });
  }

 private:
  struct Window {
    GtkWindow* window;
    WebKitWebView* view;
  };

  // Runs `fn` on the main thread and gives its status; at once when already there.
  template <class F>
  Status on_main(F fn) {
    if (std::this_thread::get_id() == main_thread_) return fn();
    struct Slot {
      std::mutex m;
      std::condition_variable cv;
      std::optional<Status> result;
    };
    auto slot = std::make_shared<Slot>();
    run_on_main([slot, fn = std::move(fn)]() mutable {
      Status st = fn();
      std::lock_guard g(slot->m);
      slot->result = std::move(st);
      slot->cv.notify_all();
    });
    std::unique_lock lk(slot->m);
    if (!slot->cv.wait_for(lk, 10s, [&] { return slot->result.has_value(); }))
      return err("the window system did not answer in time");
    return *slot->result;
  }

  template <class F>
  Status with_window(const std::string& label, F f) {
    return on_main([this, label, f]() -> Status {
      auto it = windows_.find(label);
      if (it == windows_.end()) return err("no window labelled " + label);
      f(it->second.window);
      return {};
    });
  }

  void activate() {
    if (started_) {
      // A second start handed over to this one.
      if (auto it = windows_.find(manifest_.main_label); it != windows_.end()) {
        gtk_window_deiconify(it->second.window);
        gtk_window_present(it->second.window);
      }
      return;
    }
    started_ = true;
    if (Status st = build_window(manifest_.main_label, manifest_.main_window); !st)
      fatal("failed to build the application: " + st.error());
    // Before the setup hook starts the extension listener that uses it.
    compose_window_focus(x11_display_of(gdk_display_get_default()));
  }

  void shutdown() {
    // Every exit runs the exit steps, one before the page has loaded (and the
    // setup hook has run) too: a PAC setting left by an earlier run is still
    // taken back. Nothing starts once they have run.
    hook_ran_ = true;
    on_run_event(app_, steps_, RunEvent::exit);
    // Each window's destroy handler takes it out of windows_.
    auto windows = std::move(windows_);
    windows_.clear();
    for (auto& [label, w] : windows) gtk_widget_destroy(GTK_WIDGET(w.window));
  }

  WebKitWebContext* page_context() {
    if (page_context_) return page_context_.get();
    page_context_.reset(webkit_web_context_new());
    webkit_web_context_register_uri_scheme(
        page_context_.get(), kPageScheme,
        +[](WebKitURISchemeRequest* request, gpointer) { serve_page_file(request); }, nullptr, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(page_context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(sm, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kPageScheme);
    return page_context_.get();
  }

  // Outside pages get a context of their own, where our scheme does not exist.
  WebKitWebContext* browser_context() {
    if (!browser_context_) browser_context_.reset(webkit_web_context_new());
    return browser_context_.get();
  }

  static void serve_page_file(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    assets::Response a = is_page_uri(uri) ? assets::serve(webkit_uri_scheme_request_get_path(request))
                                          : assets::Response{404, "text/plain; charset=utf-8", "not found"};
    auto* bytes = g_bytes_new(a.body.data(), a.body.size());
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(a.body.size())));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(a.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), a.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", assets::kContentSecurityPolicy);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  WebKitWebView* build_page_view() {
    GObjectPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm.get(), kInvokeChannel,
                                                                           nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm.get(), kWindowChannel,
                                                                           nullptr);
    g_signal_connect(ucm.get(),
                     (std::string("script-message-with-reply-received::") + kInvokeChannel).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                       static_cast<GtkHost*>(self)->on_invoke(value, reply);
                       return TRUE;
                     }),
                     this);
    g_signal_connect(ucm.get(),
                     (std::string("script-message-with-reply-received::") + kWindowChannel).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                       static_cast<GtkHost*>(self)->on_window_op(value, reply);
                       return TRUE;
                     }),
                     this);
    std::string script = shell_script(Transport::webkit);
    WebKitUserScript* us =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm.get(), us);
    webkit_user_script_unref(us);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", page_context(),
                                              "user-content-manager", ucm.get(), nullptr));
    // The page draws on the processor. With the GPU path, the web process sets up
    // OpenGL before its first frame, which with a software renderer (no GPU, a
    // virtual display) keeps the window an empty dark box for seconds; the page
    // needs none of what it would speed up.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The node sends no CORS headers; the page's event stream and RPC reach it anyway.
    const gchar* allow[] = {"http://127.0.0.1/*", nullptr};
    webkit_web_view_set_cors_allowlist(view, allow);
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                    gpointer) -> gboolean { return decide(d, type, /*page=*/true); }),
                     nullptr);
    return view;
  }

  WebKitWebView* build_browser_view() {
    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", browser_context(), nullptr));
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                    gpointer) -> gboolean { return decide(d, type, /*page=*/false); }),
                     nullptr);
    return view;
  }

  // The wallet's view stays on our scheme; any other view never reaches it.
  static gboolean decide(WebKitPolicyDecision* d, WebKitPolicyDecisionType type, bool page) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool ours = has_scheme(uri, kPageScheme);
    bool allow = page ? (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(uri)) : !ours;
    if (allow) return FALSE;
    webkit_policy_decision_ignore(d);
    return TRUE;
  }

  Status build_window(const std::string& label, const interfaces::WindowOptions& o) {
    if (windows_.count(label)) return err("a window labelled " + label + " already exists");
    bool page = label == manifest_.main_label;
    if (page != has_scheme(o.url.c_str(), kPageScheme))
      return err("window " + label + " cannot show " + o.url);
    GtkWindow* w = GTK_WINDOW(gtk_application_window_new(gapp_.get()));
    gtk_window_set_title(w, o.title.c_str());
    gtk_window_set_default_size(w, o.width, o.height);
    gtk_window_set_decorated(w, o.decorations);
    gtk_window_set_resizable(w, o.resizable);
    if (o.min_width > 0 || o.min_height > 0) {
      GdkGeometry g{};
      g.min_width = o.min_width;
      g.min_height = o.min_height;
      gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    set_icon(w);
    WebKitWebView* view = page ? build_page_view() : build_browser_view();
    if (o.background_rgb) {
      std::uint32_t c = *o.background_rgb;
      GdkRGBA rgba{((c >> 16) & 0xff) / 255.0, ((c >> 8) & 0xff) / 255.0, (c & 0xff) / 255.0, 1.0};
      webkit_web_view_set_background_color(view, &rgba);
      GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
      char rule[64];
      std::snprintf(rule, sizeof rule, "window { background-color: #%06x; }", c & 0xffffff);
      gtk_css_provider_load_from_data(css.get(), rule, -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w)),
                                     GTK_STYLE_PROVIDER(css.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    if (page) {
      g_signal_connect(view, "button-press-event",
                       G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
                         return static_cast<GtkHost*>(self)->on_press(e);
                       }),
                       this);
      g_signal_connect(view, "motion-notify-event",
                       G_CALLBACK(+[](GtkWidget*, GdkEventMotion* e, gpointer self) -> gboolean {
                         return static_cast<GtkHost*>(self)->on_motion(e);
                       }),
                       this);
      g_signal_connect_after(view, "size-allocate",
                             G_CALLBACK(+[](GtkWidget* v, GdkRectangle*, gpointer self) {
                               auto* host = static_cast<GtkHost*>(self);
                               if (!host->pointer_stale_) return;
                               host->pointer_stale_ = false;
                               refresh_pointer(v);
                             }),
                             this);
      g_signal_connect(w, "window-state-event",
                       G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                         static_cast<GtkHost*>(self)->on_window_state(e);
                         return FALSE;
                       }),
                       this);
      g_signal_connect(view, "load-changed",
                       G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         if (event == WEBKIT_LOAD_FINISHED) static_cast<GtkHost*>(self)->on_page_loaded();
                       }),
                       this);
    }
    gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view));
    windows_[label] = Window{w, view};
    struct Closing {
      GtkHost* host;
      std::string label;
    };
    g_signal_connect_data(
        w, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
          auto* c = static_cast<Closing*>(p);
          c->host->windows_.erase(c->label);
        }),
        new Closing{this, label}, +[](gpointer p, GClosure*) { delete static_cast<Closing*>(p); },
        GConnectFlags(0));
    webkit_web_view_load_uri(view, o.url.c_str());
    gtk_widget_show_all(GTK_WIDGET(w));
    return {};
  }

  static void set_icon(GtkWindow* w) {
    static GdkPixbuf* icon = [] {
      GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
      GdkPixbuf* pb = nullptr;
      if (gdk_pixbuf_loader_write(loader.get(), kWindowIcon, sizeof kWindowIcon, nullptr) &&
          gdk_pixbuf_loader_close(loader.get(), nullptr))
        pb = gdk_pixbuf_loader_get_pixbuf(loader.get());
      if (pb) g_object_ref(pb);
      return pb;
    }();
    if (icon) gtk_window_set_icon(w, icon);
  }

  // Only the wallet's own page, loaded from our scheme, reaches the commands.
  bool from_page() {
    auto it = windows_.find(manifest_.main_label);
    return it != windows_.end() && is_page_uri(webkit_web_view_get_uri(it->second.view));
  }

  void on_invoke(JSCValue* value, WebKitScriptMessageReply* reply) {
    struct Pending {
      Pending(WebKitScriptMessageReply* r, JSCContext* c)
          : reply(webkit_script_message_reply_ref(r)), ctx(JSC_CONTEXT(g_object_ref(c))) {}
      Pending(const Pending&) = delete;
      Pending& operator=(const Pending&) = delete;
      ~Pending() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
      }
      WebKitScriptMessageReply* reply;
      JSCContext* ctx;
    };
    auto pending = std::make_shared<Pending>(reply, jsc_value_get_context(value));
    auto answer = [pending](const Json& envelope) {
      std::string text = envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
      GObjectPtr<JSCValue> v(jsc_value_new_from_json(pending->ctx, text.c_str()));
      webkit_script_message_reply_return_value(pending->reply, v.get());
    };
    if (!from_page()) {
      answer(Json{{"error", "commands are not available to this page"}});
      return;
    }
    g_autofree char* json = jsc_value_to_json(value, 0);
    Result<PageCall> call = json ? read_page_call(json) : Result<PageCall>(err("no message"));
    if (!call) {
      answer(Json{{"error", "malformed command call"}});
      return;
    }
    bridge_.call(std::move(call->cmd), std::move(call->args), answer);
  }

  void on_window_op(JSCValue* value, WebKitScriptMessageReply* reply) {
    GObjectPtr<JSCValue> ok(jsc_value_new_null(jsc_value_get_context(value)));
    auto it = windows_.find(manifest_.main_label);
    if (from_page() && it != windows_.end() && jsc_value_is_string(value)) {
      g_autofree char* op = jsc_value_to_string(value);
      std::string name = op ? op : "";
      GtkWindow* w = it->second.window;
      if (name == "minimize") {
        gtk_window_iconify(w);
      } else if (name == "toggleMaximize") {
        toggle_maximize(w);
      } else if (name == "close") {
        gtk_window_close(w);
      } else if (name == "startDragging") {
        start_drag(w);
      }
    }
    webkit_script_message_reply_return_value(reply, ok.get());
  }

  // The page's own window: its press, pointer and state handlers.
  GtkWindow* page_window() {
    auto it = windows_.find(manifest_.main_label);
    return it == windows_.end() ? nullptr : it->second.window;
  }

  // The undecorated window has no frame to take hold of: a thin band along its
  // edges resizes it, as the frame of a decorated window would. The band stays
  // clear of the title bar's buttons.
  static constexpr int kEdge = 5;
  static constexpr int kCorner = 16;

  std::optional<GdkWindowEdge> edge_at(double x_root, double y_root) {
    GtkWindow* w = page_window();
    constexpr auto kFitted = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                             GDK_WINDOW_STATE_TILED | GDK_WINDOW_STATE_ICONIFIED;
    if (!w || !gtk_window_get_resizable(w) || (window_state_ & kFitted)) return std::nullopt;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    if (!gw) return std::nullopt;
    int ox = 0, oy = 0;
    gdk_window_get_origin(gw, &ox, &oy);
    double x = x_root - ox, y = y_root - oy;
    int width = gtk_widget_get_allocated_width(GTK_WIDGET(w));
    int height = gtk_widget_get_allocated_height(GTK_WIDGET(w));
    bool left = x < kEdge, right = x >= width - kEdge, top = y < kEdge, bottom = y >= height - kEdge;
    if (!left && !right && !top && !bottom) return std::nullopt;
    bool near_left = x < kCorner, near_right = x >= width - kCorner;
    bool near_top = y < kCorner, near_bottom = y >= height - kCorner;
    if ((top && near_left) || (left && near_top)) return GDK_WINDOW_EDGE_NORTH_WEST;
    if ((top && near_right) || (right && near_top)) return GDK_WINDOW_EDGE_NORTH_EAST;
    if ((bottom && near_left) || (left && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if ((bottom && near_right) || (right && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    return left ? GDK_WINDOW_EDGE_WEST : GDK_WINDOW_EDGE_EAST;
  }

  static const char* cursor_name(GdkWindowEdge edge) {
    switch (edge) {
      case GDK_WINDOW_EDGE_NORTH_WEST:
        return "nw-resize";
      case GDK_WINDOW_EDGE_NORTH:
        return "n-resize";
      case GDK_WINDOW_EDGE_NORTH_EAST:
        return "ne-resize";
      case GDK_WINDOW_EDGE_WEST:
        return "w-resize";
      case GDK_WINDOW_EDGE_EAST:
        return "e-resize";
      case GDK_WINDOW_EDGE_SOUTH_WEST:
        return "sw-resize";
      case GDK_WINDOW_EDGE_SOUTH:
        return "s-resize";
      case GDK_WINDOW_EDGE_SOUTH_EAST:
        return "se-resize";
    }
    return "default";
  }

  gboolean on_press(GdkEventButton* e) {
    if (e->type == GDK_BUTTON_PRESS && e->button == 1) {
      if (auto edge = edge_at(e->x_root, e->y_root)) {
        // The page never sees a press that resizes.
        gtk_window_begin_resize_drag(page_window(), *edge, 1, static_cast<int>(e->x_root),
                                     static_cast<int>(e->y_root), e->time);
        return TRUE;
      }
    }
    last_press_ = *e;
    return FALSE;  // the page still gets the press
  }

  // Over the band the pointer shows the resize arrow and the page sees no motion,
  // so its own cursor does not replace it; leaving the band hands the cursor back.
  gboolean on_motion(GdkEventMotion* e) {
    GdkWindow* gw = e->window;
    std::optional<GdkWindowEdge> edge = (e->state & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK))
                                            ? std::nullopt
                                            : edge_at(e->x_root, e->y_root);
    if (edge) {
      if (cursor_edge_ != edge) {
        GObjectPtr<GdkCursor> cursor(
            gdk_cursor_new_from_name(gdk_window_get_display(gw), cursor_name(*edge)));
        gdk_window_set_cursor(gw, cursor.get());
        cursor_edge_ = edge;
      }
      return TRUE;
    }
    if (cursor_edge_) {
      gdk_window_set_cursor(gw, nullptr);
      cursor_edge_.reset();
    }
    return FALSE;
  }

  void on_window_state(GdkEventWindowState* e) {
    window_state_ = e->new_window_state;
    constexpr auto kWatched = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                              GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_TILED;
    if (!(e->changed_mask & kWatched)) return;
    auto it = windows_.find(manifest_.main_label);
    if (it == windows_.end()) return;
    // A tooltip from before the change belongs to a button that has moved or is
    // out of sight; the view shows the next one when the pointer finds it.
    GtkWidget* view = GTK_WIDGET(it->second.view);
    gtk_widget_set_has_tooltip(view, FALSE);
    gtk_widget_trigger_tooltip_query(view);
    pointer_stale_ = true;
    tell_window_state();
  }

  // A window that changes size under a pointer that stays still tells the page of
  // no motion: its hover would stay on what the pointer was over before. Once the
  // view has its new size it hears of the pointer where it now is.
  static void refresh_pointer(GtkWidget* view) {
    GdkWindow* gw = gtk_widget_get_window(view);
    if (!gw) return;
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gw)));
    int x = 0, y = 0;
    GdkModifierType mask{};
    gdk_window_get_device_position(gw, pointer, &x, &y, &mask);
    if (x < 0 || y < 0 || x >= gdk_window_get_width(gw) || y >= gdk_window_get_height(gw)) return;
    int rx = 0, ry = 0;
    gdk_window_get_root_coords(gw, x, y, &rx, &ry);
    GdkEvent* e = gdk_event_new(GDK_MOTION_NOTIFY);
    e->motion.window = GDK_WINDOW(g_object_ref(gw));
    e->motion.send_event = TRUE;
    e->motion.time = GDK_CURRENT_TIME;
    e->motion.x = x;
    e->motion.y = y;
    e->motion.x_root = rx;
    e->motion.y_root = ry;
    e->motion.state = mask;
    gdk_event_set_device(e, pointer);
    gtk_widget_event(view, e);
    gdk_event_free(e);  // drops the window reference
  }

  void tell_window_state() {
    bool maximized = window_state_ & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
    (void)emit(manifest_.main_label, kWindowStateEvent, Json{{"maximized", maximized}});
  }

  void on_page_loaded() {
    tell_window_state();
    if (hook_ran_) return;
    hook_ran_ = true;
    // The page's files are served on this thread, which the setup hook holds for
    // as long as it takes (a new authority's key, the node's start): it runs once
    // the page has loaded. The bridge holds the page's calls until it has returned.
    setup_hook(app_, steps_);
    bridge_.open();
  }

  void toggle_maximize(GtkWindow* w) {
    if (window_state_ & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
  }

  void start_drag(GtkWindow* w) {
    if (!last_press_ || last_press_->button != 1) return;
    // The second press of a double click on the drag area maximises or restores,
    // as a system title bar does; the first one's move has ended with its release.
    if (last_press_->type == GDK_2BUTTON_PRESS) {
      last_press_.reset();
      toggle_maximize(w);
      return;
    }
    // A click that has already ended would leave the window manager in move mode
    // and swallow the next click.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
    GdkModifierType mask{};
    gdk_window_get_device_position(gw, gdk_seat_get_pointer(seat), nullptr, nullptr, &mask);
    if (!(mask & GDK_BUTTON1_MASK)) return;
    gtk_window_begin_move_drag(w, 1, static_cast<int>(last_press_->x_root),
                               static_cast<int>(last_press_->y_root), last_press_->time);
  }

  Application& app_;
  StartupSteps steps_;
  AppManifest manifest_;
  PageBridge bridge_;
  std::thread::id main_thread_;
  GObjectPtr<GtkApplication> gapp_;
  GObjectPtr<WebKitWebContext> page_context_;
  GObjectPtr<WebKitWebContext> browser_context_;
  std::map<std::string, Window> windows_;  // main thread only
  std::optional<GdkEventButton> last_press_;
  std::optional<GdkWindowEdge> cursor_edge_;
  GdkWindowState window_state_{};
  bool hook_ran_ = false;
  bool pointer_stale_ = false;
  UniqueFd lock_fd_;
  bool started_ = false;
};

}  // namespace

int run_wallet(const char* argv0) {
  auto app = prepare_run(RuntimeContext::defaults());
  configure_process(app->ctx);
  compose_commands(app->commands, platform::make_gtk_fingerprint_prompt());
  AppManifest manifest;
  run_on_context_thread([&] { manifest = generate_manifest(); });
  auto runtime = make_runtime();
  int status = 0;
  {
    GtkHost host(*app, compose_startup_steps(), std::move(manifest));
    app->shell = &host;
    app->runtime = runtime.get();
    status = host.run(argv0);
  }
  // Threads still working (a node watcher, a slow RPC) end with the process
  // rather than racing the destructors of what they use.
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace quorlane::shell
