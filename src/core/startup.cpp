#include "core/startup.h"

#include <openssl/ssl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "core/settings.h"
#include "util/log.h"

namespace quorlane {

void fatal(std::string_view message) {
  print_error(message);
  std::fflush(nullptr);
  // Other threads may still be running; static destructors must not race them.
  ::_exit(1);
}

namespace {

// The steps after the node's start. `fail` does not return.
void setup_after_node(Application& app, const StartupSteps& steps,
                      const std::function<void(const std::string&)>& fail) {
  if (steps.load_authority) {
    if (Status st = steps.load_authority(app); !st) fail("failed to initialize CA: " + st.error());
  }

  // Nothing is claimed about the trust or the PAC setting when the step that
  // would find out is missing.
  if (steps.is_ca_installed) {
    if (steps.is_ca_installed(app)) {
      say("root CA already trusted");
      // The PAC decision follows the settings file as it stands now.
      if (load_settings(app.ctx.base_dir).proxyEnabled && steps.is_pac_installed) {
        if (steps.is_pac_installed(app)) {
          say("PAC proxy already configured");
        } else if (steps.install_pac) {
          steps.install_pac(app);
          say("PAC proxy installed on launch");
        }
      }
    } else {
      say("root CA not yet trusted, deferring to setup wizard");
    }
  }

  if (steps.start_proxy) steps.start_proxy(app);
  if (steps.start_ipc_listener) steps.start_ipc_listener(app);
  if (steps.install_native_messaging_host) steps.install_native_messaging_host(app);
}

}  // namespace

void setup_hook(Application& app, const StartupSteps& steps) {
  if (steps.sweep_leftovers) steps.sweep_leftovers(app);
  std::optional<MigrationCandidate> candidate;
  if (steps.detect_migration_candidate) candidate = steps.detect_migration_candidate(app);
  if (!candidate) {
    if (steps.start_node) steps.start_node(app);
  } else {
    say("legacy qnd install detected at " + candidate->source.string() + " (" +
        std::to_string(candidate->wallet_count) + " wallet(s)) — waiting for user decision");
    app.state.pending_migration.set(std::move(candidate));
  }

  // A start-up that fails from here on stops the node it started: nothing would
  // supervise it once this process has gone.
  auto fail = [&](const std::string& message) {
    if (steps.stop_node) steps.stop_node(app);
    fatal(message);
  };
  try {
    setup_after_node(app, steps, fail);
  } catch (const std::exception& e) {
    fail(std::string("start-up failed: ") + e.what());
  }
}

void on_run_event(Application& app, const StartupSteps& steps, RunEvent event) {
  if (event != RunEvent::exit) return;
  if (steps.stop_node) steps.stop_node(app);
  if (steps.remove_pac) steps.remove_pac(app);
}

std::unique_ptr<Application> prepare_run(RuntimeContext ctx) {
  // OpenSSL keeps one set of defaults per process; a repeated call is a no-op.
  OPENSSL_init_ssl(0, nullptr);
  Settings settings = load_settings(ctx.base_dir);
  return std::make_unique<Application>(std::move(ctx), std::move(settings));
}

namespace {

struct ContextJob {
  const std::function<void()>* fn;
  bool failed = false;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "gen-context");
  try {
    (*job->fn)();
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

void run_on_context_thread(const std::function<void()>& fn) {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  ContextJob job{&fn};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kStack);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (job.failed) {
    print_error("the generated application context failed during its creation");
    std::fflush(nullptr);
    ::_exit(101);
  }
}

}  // namespace quorlane
