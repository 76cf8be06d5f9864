#pragma once
// How a host serves the page's command calls: no call runs before the setup hook
// has returned; synchronous commands run one at a time on the main thread (the
// host calls `call` there); every answer, asynchronous ones included, is handed
// back on the main thread as {"ok": value} or {"error": text}.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/application.h"
#include "interfaces/shell.h"

namespace quorlane::shell {

Json reply_envelope(CommandResult r);

// A command call as the page sends it, {"cmd": name, "args": value}; absent
// arguments read as an empty object.
struct PageCall {
  std::string cmd;
  Json args;
};

// The call a page message holds (the web host's /invoke body, the GTK host's
// script message as JSON), or why it holds none.
Result<PageCall> read_page_call(std::string_view text);

class PageBridge {
 public:
  using Deliver = std::function<void(Json envelope)>;
  // With `main_loop_reads_replies`, the host's main thread runs the default
  // GLib main context: what a call started there waits on (the connection of
  // an rpc_call) is watched by that loop, which reads the reply itself.
  PageBridge(Application& app, interfaces::Shell& shell, bool main_loop_reads_replies = false)
      : app_(app), shell_(shell), main_loop_reads_replies_(main_loop_reads_replies) {}

  // Main thread only. `deliver` runs later on the main thread.
  void call(std::string cmd, Json args, Deliver deliver);
  // Main thread only: the setup hook has returned; held calls run now, in order.
  void open();

 private:
  struct Held {
    std::string cmd;
    Json args;
    Deliver deliver;
  };
  void dispatch(const std::string& cmd, Json args, Deliver deliver);
  Application& app_;
  interfaces::Shell& shell_;
  bool main_loop_reads_replies_;
  bool open_ = false;
  std::vector<Held> held_;
};

}  // namespace quorlane::shell
