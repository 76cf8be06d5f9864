// Benchmark-only preload for the real wallet (never part of the program): it
// times the page's command calls from inside the wallet's process. The
// benchmark hands it one end of a socket pair, named by
// $QUORLANE_BENCH_WINDOW_FD, and writes lines to it:
//   "ready"     answered "ready" once the wallet's page has loaded;
//   "rounds N"  answered with one line of JSON: the round trips, in
//               microseconds, of N scripts run in the page for each of
//               "nothing" (a script that returns at once), "noop" (the page's
//               call of get_wallet_build_hash, which only answers a constant)
//               and "rpc" (the page's rpc_call of getblockcount), in rounds
//               whose order turns each time; for "noop" and "rpc" also the
//               time inside the wallet from the call's arrival to its answer
//               ("noop_inside", "rpc_inside"); and "error" with the first
//               failure's text, empty when there was none.
// The page's own clock counts whole milliseconds, so each script is timed
// here, from the moment it is handed to the web view to its value; a script's
// round trip into the page comes with every call, and "nothing" shows it.
// The time inside comes from a hook on the signal that brings the page's
// calls and from this module's stand-in for the function that answers them,
// which hands on to the real one.
#include <dlfcn.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "probe_common.h"

namespace {

enum Kind { kNothing, kNoop, kRpc, kKinds };
constexpr const char* kNames[kKinds] = {"nothing", "noop", "rpc"};
constexpr const char* kBodies[kKinds] = {
    "return 1;",
    "return JSON.stringify(await window.quorlaneShell.invoke('get_wallet_build_hash'));",
    ("const args = {method: 'getblockcount', params: []};\n"
     "return JSON.stringify(await window.quorlaneShell.invoke('rpc_call', args));"),
};

// Built on first use: this module's constructors may run before its static objects are made.
struct State {
  int fd = -1;
  std::string input;
  bool ready_asked = false;
  int rounds = 0, round = 0, step = 0;
  gint64 started = 0;
  std::vector<double> times[kKinds], inside[kKinds];
  gint64 arrived = 0, answered = 0;  // the current call's, inside the wallet
  std::string error;
};
State* g_state = nullptr;

gboolean on_call_arrived(GSignalInvocationHint*, guint, const GValue*, gpointer) {
  if (g_state) g_state->arrived = g_get_monotonic_time();
  return TRUE;  // stays for every call
}

}  // namespace

// Every answer to a page's call goes through here (the wallet's own call of it
// finds this module's first).
extern "C" void webkit_script_message_reply_return_value(WebKitScriptMessageReply* reply, JSCValue* value) {
  using Real = void (*)(WebKitScriptMessageReply*, JSCValue*);
  static const Real real =
      reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "webkit_script_message_reply_return_value"));
  if (g_state) g_state->answered = g_get_monotonic_time();
  real(reply, value);
}

namespace {

void say(const std::string& line) {
  const std::string out = line + "\n";
  for (std::size_t at = 0; at < out.size();) {
    const ssize_t n = ::write(g_state->fd, out.data() + at, out.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

WebKitWebView* loaded_view() {
  WebKitWebView* v = quorlane::gui_probe::wallet_view();
  if (!v || webkit_web_view_is_loading(v)) return nullptr;
  const char* uri = webkit_web_view_get_uri(v);
  return uri && g_str_has_prefix(uri, "quorlane://") ? v : nullptr;
}

Kind kind_at(int round, int step) { return static_cast<Kind>(round % 2 ? kKinds - 1 - step : step); }

void run_step();

void finished(GObject* o, GAsyncResult* res, gpointer) {
  State& s = *g_state;
  const double us = static_cast<double>(g_get_monotonic_time() - s.started);
  const Kind kind = kind_at(s.round, s.step);
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(o), res, &error);
  std::string text;
  const bool ran = quorlane::gui_probe::result_text(v, error, text);
  // Only a call that did what it was asked counts.
  const bool right = ran && (kind == kNothing ? text == "1"
                             : kind == kNoop  ? text.size() > 2 && text.front() == '"'
                                              : text.rfind("{\"result\":", 0) == 0 && text.size() > 10 &&
                                                   g_ascii_isdigit(text[10]));
  if (right) {
    s.times[kind].push_back(us);
    if (kind != kNothing && s.arrived && s.answered > s.arrived)
      s.inside[kind].push_back(static_cast<double>(s.answered - s.arrived));
  } else if (s.error.empty()) {
    s.error = std::string(kNames[kind]) + ": " + text;
  }
  if (++s.step == kKinds) {
    s.step = 0;
    ++s.round;
  }
  run_step();
}

void run_step() {
  State& s = *g_state;
  WebKitWebView* view = loaded_view();
  if (s.round == s.rounds || !view) {
    if (!view && s.error.empty()) s.error = "the wallet's page went away";
    std::string line = "{";
    auto add = [&line](const std::string& name, std::vector<double>& v) {
      line += "\"" + name + "\":[";
      for (std::size_t i = 0; i < v.size(); ++i) line += (i ? "," : "") + std::to_string(v[i]);
      line += "],";
      v.clear();
    };
    for (int k = 0; k < kKinds; ++k) {
      add(kNames[k], s.times[k]);
      if (k != kNothing) add(std::string(kNames[k]) + "_inside", s.inside[k]);
    }
    gchar* error = g_strescape(s.error.c_str(), nullptr);
    line += std::string("\"error\":\"") + error + "\"}";
    g_free(error);
    s.rounds = 0;
    say(line);
    return;
  }
  s.arrived = s.answered = 0;
  s.started = g_get_monotonic_time();
  webkit_web_view_call_async_javascript_function(view, kBodies[kind_at(s.round, s.step)], -1, nullptr,
                                                 nullptr, nullptr, nullptr, finished, nullptr);
}

void handle(const std::string& line) {
  State& s = *g_state;
  if (line == "ready") {
    s.ready_asked = true;
  } else if (line.rfind("rounds ", 0) == 0 && s.rounds == 0) {
    s.rounds = std::atoi(line.c_str() + 7);
    s.round = s.step = 0;
    s.error.clear();
    if (s.rounds > 0) run_step();
  }
}

gboolean on_input(gint fd, GIOCondition, gpointer) {
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return G_SOURCE_REMOVE;  // the benchmark has gone
  g_state->input.append(buf, static_cast<std::size_t>(n));
  for (std::size_t end; (end = g_state->input.find('\n')) != std::string::npos;) {
    const std::string line = g_state->input.substr(0, end);
    g_state->input.erase(0, end + 1);
    handle(line);
  }
  return G_SOURCE_CONTINUE;
}

gboolean watch_ready(gpointer) {
  if (g_state->ready_asked && loaded_view()) {
    g_state->ready_asked = false;
    say("ready");
  }
  return G_SOURCE_CONTINUE;
}

__attribute__((constructor)) void install() {
  const char* fd = std::getenv("QUORLANE_BENCH_WINDOW_FD");
  if (!fd || !quorlane::gui_probe::take_wallet_process()) return;
  const int n = std::atoi(fd);
  // Not for the node or the web processes the wallet starts.
  ::fcntl(n, F_SETFD, FD_CLOEXEC);
  g_timeout_add(
      20,
      +[](gpointer p) -> gboolean {
        g_state = new State;
        g_state->fd = GPOINTER_TO_INT(p);
        g_unix_fd_add(g_state->fd, G_IO_IN, on_input, nullptr);
        g_timeout_add(20, watch_ready, nullptr);
        g_signal_add_emission_hook(
            g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER),
            g_quark_from_static_string("quorlane"), on_call_arrived, nullptr, nullptr);
        return G_SOURCE_REMOVE;
      },
      GINT_TO_POINTER(n));
}

}  // namespace
