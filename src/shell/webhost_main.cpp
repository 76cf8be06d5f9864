// quorlane-webhost: the wallet's native side behind a loopback web server, for browser tests.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "core/runtime.h"
#include "shell/compose.h"
#include "shell/instance_lock.h"
#include "shell/web_host.h"
#include "util/log.h"

namespace quorlane::shell {
namespace {

int webhost_main(int argc, const char* const* argv) {
  auto options = parse_webhost_args(argc, argv);
  if (!options) {
    print_error("quorlane-webhost: " + options.error());
    print_error(
        "usage: quorlane-webhost --port N [--node-rpc-port N] [--node-dns-port N] [--proxy-http-port N] "
        "[--proxy-socks-port N]");
    return 2;
  }
  // Blocked before any thread exists, so every thread inherits the mask and the
  // watcher below is the only one to see them.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGTERM);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  RuntimeContext ctx = RuntimeContext::defaults();
  apply_ports(*options, ctx);
  auto app = prepare_run(std::move(ctx));
  configure_process(app->ctx);
  auto runtime = make_runtime();
  compose_commands(app->commands);
  WebHost host(*app, compose_startup_steps());
  app->shell = &host;
  app->runtime = runtime.get();
  if (Status st = host.listen(options->port); !st) {
    print_error("quorlane-webhost: " + st.error());
    return 1;
  }
  say("web host serving http://127.0.0.1:" + std::to_string(host.port()) + "/");
  std::thread([&host, quit_signals] {
    int sig = 0;
    sigwait(&quit_signals, &sig);
    host.quit();
  }).detach();
  host.run();
  // Threads still working end with the process rather than racing the
  // destructors of what they use.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace
}  // namespace quorlane::shell

int main(int argc, char** argv) {
  // Held for the whole run, as the GTK host holds it: a second wallet on this
  // HOME would end the first one's node.
  auto lock = quorlane::shell::take_instance_lock(quorlane::RuntimeContext::defaults().base_dir);
  if (!lock) {
    quorlane::say("Quorlane is already running for this user");
    return 1;
  }
  return quorlane::shell::webhost_main(argc, argv);
}
