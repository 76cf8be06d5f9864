/*
 * Runs the commands that leave the wallet window and adds them to a command table. browse and
 * open_external read a URL argument, pass it through hook_text and give it to a host-hook handler
 * when one is set; only without a hook do they check it with check_web_url and use the shell or
 * GIO's default handler. scan_qr requires its hook, parks the sender of a fresh channel in
 * QR_SCAN_TX and waits for the scanned text on a blocking task; scan_qr_stop pushes an empty text
 * through a parked sender, which that task reports as a cancelled scan.
 */
#include "core/host_commands.h"

#include <gio/gio.h>

#include <memory>

#include "core/application.h"
#include "core/glib_ptr.h"
#include "core/host_hooks.h"
#include "interfaces/shell.h"

namespace quorlane {
namespace {

struct GUriUnref {
  void operator()(GUri* u) const { g_uri_unref(u); }
};

constexpr const char* kBrowserLabel = "browser";

CommandResult browse(Application& app, const Json& a) {
  auto url = args::string(a, "url", "browse");
  if (!url) return err(url.error());
  auto dark = args::boolean(a, "dark", "browse");
  if (!dark) return err(dark.error());
  // A NUL would cut the text short for the hook and for the URL parser alike.
  auto text = hook_text(*url);
  if (!text) return err(text.error());
  // A set hook takes the text unchecked: the http/https check below runs only on the built-in
  // path.
  if (auto* hook = hooks::BROWSE_HANDLER.get()) {
    hook(text->c_str(), *dark);
    return Json(nullptr);
  }
  if (Status st = check_web_url(*text); !st) return err(st.error());
  if (!app.shell) return err("no window system");
  // One browser window at most: a second browse navigates the window labelled "browser" instead of
  // opening another.
  if (app.shell->has_window(kBrowserLabel)) {
    (void)app.shell->navigate(kBrowserLabel, *text);  // a failed navigation is not the caller's concern
    return Json(nullptr);
  }
  if (Status st = app.shell->create_window(kBrowserLabel, browser_window_options(*text)); !st)
    return err(st.error());
  return Json(nullptr);
}

CommandResult open_external(Application&, const Json& a) {
  auto url = args::string(a, "url", "open_external");
  if (!url) return err(url.error());
  auto text = hook_text(*url);
  if (!text) return err(text.error());
  if (auto* hook = hooks::OPEN_URL_HANDLER.get()) {
    hook(text->c_str());
    return Json(nullptr);
  }
  if (Status st = check_web_url(*text); !st) return err(st.error());
  // GIO hands the URL to the desktop's handler and returns once it is launched,
  // where a plain xdg-open could wait until the browser exits.
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(text->c_str(), nullptr, &raw)) {
    GErrorPtr e(raw);
    return err("failed to open " + *text + ": " + (e ? e->message : "unknown error"));
  }
  return Json(nullptr);
}

void scan_qr(Application& app, const Json&, const Reply& reply) {
  auto* hook = hooks::QR_SCAN_HANDLER.get();
  if (!hook) {
    reply.fail("QR scanning not available on this platform");
    return;
  }
  auto channel = std::make_shared<hooks::StringChannel>();
  {
    // Replacing the sender drops the older one, which ends the scan that waited on it.
    auto tx = hooks::QR_SCAN_TX.lock();
    *tx = std::make_unique<hooks::StringSender>(channel);
  }
  hook();
  auto wait = app.ctx.timings.qr_scan_wait;
  // The task owns copies of the channel and reply, so it may outlive this call and answer from
  // another thread.
  auto task = [channel, wait, reply] {
    try {
      // A time-out, a closed channel and the empty text sent by scan_qr_stop all become "" here
      // and end as "Scan cancelled".
      std::string text = channel->receive_for(wait).value_or("");
      if (text.empty())
        reply.fail("Scan cancelled");
      else
        reply.ok(Json(std::move(text)));
    } catch (const std::exception& e) {
      reply.fail(e.what());
    }
  };
  // Without a runtime the wait blocks the calling thread for up to qr_scan_wait.
  if (app.runtime)
    app.runtime->spawn_blocking(std::move(task));
  else
    task();
}

CommandResult scan_qr_stop(Application&, const Json&) {
  {
    auto tx = hooks::QR_SCAN_TX.lock();
    // Moving out empties the slot; the sender is destroyed at the end of this statement, so the
    // channel closes right after the empty text is sent.
    if (auto sender = std::move(*tx)) sender->send("");
  }
  if (auto* hook = hooks::QR_SCAN_STOP_HANDLER.get()) hook();
  return Json(nullptr);
}

}  // namespace

Status check_web_url(std::string_view url) {
  std::string text(url);
  GError* raw = nullptr;
  // G_URI_FLAGS_NONE accepts only absolute URLs; a relative one fails here with GLib's message.
  std::unique_ptr<GUri, GUriUnref> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &raw));
  if (!uri) {
    GErrorPtr e(raw);
    return err(e ? e->message : "invalid URL");
  }
  std::string scheme = g_uri_get_scheme(uri.get());
  if (scheme != "http" && scheme != "https")
    return err("only http and https addresses can be opened, not " + scheme + ":");
  const char* host = g_uri_get_host(uri.get());
  // Refuses a URL whose host is absent or empty.
  if (!host || !*host) return err("the address " + text + " names no host");
  return {};
}

interfaces::WindowOptions browser_window_options(const std::string& url) {
  interfaces::WindowOptions o;
  o.url = url;
  o.title = "Quorlane Browser";
  o.width = 1000;
  o.height = 700;
  o.min_width = 400;
  o.min_height = 300;
  return o;
}

void register_host_commands(CommandTable& table) {
  table.add_sync("browse", browse);
  table.add_sync("open_external", open_external);
  table.add("scan_qr", Mode::async, scan_qr);
  table.add_sync("scan_qr_stop", scan_qr_stop);
}

}  // namespace quorlane
