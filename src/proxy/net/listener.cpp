#include "proxy/net/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "proxy/ca.h"
#include "proxy/net/net_io.h"
#include "proxy/net/routing.h"
#include "proxy/net/socks5.h"
#include "util/log.h"

namespace quorlane::proxy {

using net::Millis;

namespace {

struct ListenerTexts {
  std::string_view prefix;  // "proxy" or "socks5"
  std::string_view error_prefix;
};

using Handler = std::function<Status(int client)>;

bool is_resource_exhaustion(int e) { return e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS; }

void run_connection(UniqueFd client, const Handler& handler, std::string_view error_prefix) {
  Status s = handler(client.get());
  if (!s && !net::is_quiet_error(s.error())) say(std::string(error_prefix) + s.error());
}

// The listening socket and what keeps it usable: only the thread accepting
// at the time touches it.
class Listener {
 public:
  Listener(std::uint16_t port, std::string prefix, std::string address, UniqueFd bound, Millis accept_pause)
      : port_(port),
        p_(std::move(prefix)),
        address_(std::move(address)),
        fd_(std::move(bound)),
        accept_pause_(accept_pause) {}

  // The next connection; none once the port is lost for good.
  std::optional<UniqueFd> next() {
    for (;;) {
      int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // Handshakes and short answers go out at once rather than waiting on
        // the client's delayed acknowledgements.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return UniqueFd(fd);
      }
      int e = errno;
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (is_resource_exhaustion(e)) {
        // Too many open descriptors right now: the socket itself is fine, so
        // wait for connections to end instead of giving the port up.
        say(p_ + " accept error: " + net::os_error_text(e) + ", retrying...");
        std::this_thread::sleep_for(accept_pause_);
        continue;
      }
      say(p_ + " accept error: " + net::os_error_text(e) + ", rebinding...");
      std::this_thread::sleep_for(accept_pause_);
      fd_.reset();  // the port must be free before it can be bound again
      auto fresh = net::listen_loopback(port_);
      if (!fresh) {
        say(p_ + " rebind failed: " + fresh.error());
        return std::nullopt;
      }
      fd_ = std::move(*fresh);
      say(p_ + " rebound on " + address_);
    }
  }

 private:
  std::uint16_t port_;
  std::string p_;
  std::string address_;
  UniqueFd fd_;
  Millis accept_pause_;
};

// Every connection has a thread of its own: the one that accepted it. Before
// it serves the connection it hands accepting on to a thread that waits for
// that (or starts one), so a connection is read by the thread the kernel woke
// for it, not after a second wake-up. A thread whose connection ended waits a
// while to accept again instead of ending: a new thread costs its creation
// and, in the TLS library, the first use of its random generator and handshake
// state, which a new connection would otherwise pay each time.
class ConnectionThreads {
 public:
  static constexpr std::size_t kMaxWaiting = 32;
  static constexpr std::chrono::seconds kWait{10};

  // Accepts and serves on the calling thread (and those it hands on to) until
  // the port is lost.
  static void run(Listener listener, Handler handler, std::string_view error_prefix) {
    lead(std::make_shared<Shared>(std::move(listener), std::move(handler), error_prefix));
  }

 private:
  struct Shared {
    Shared(Listener l, Handler h, std::string_view p)
        : listener(std::move(l)), handler(std::move(h)), error_prefix(p) {}
    Listener listener;  // used by the accepting thread alone
    const Handler handler;
    const std::string_view error_prefix;
    std::mutex m;
    std::condition_variable cv;
    std::size_t waiting = 0;  // threads waiting to accept
    std::size_t offered = 0;  // turns to accept offered to them, not yet taken
    bool gone = false;        // the port is lost: nobody accepts any more
  };

  // Offers the turn to accept to a waiting thread; false when none waits.
  static bool hand_on(Shared& s) {
    std::lock_guard g(s.m);
    if (s.waiting <= s.offered) return false;
    ++s.offered;
    s.cv.notify_one();
    return true;
  }

  static void lead(std::shared_ptr<Shared> s) {
    for (;;) {
      std::optional<UniqueFd> client = s->listener.next();
      if (!client) {
        std::lock_guard g(s->m);
        s->gone = true;
        s->cv.notify_all();
        return;
      }
      if (!hand_on(*s)) {
        try {
          std::thread([s] { lead(s); }).detach();
        } catch (const std::system_error&) {
          // Without a thread to accept next the connection is closed and
          // this one keeps accepting.
          continue;
        }
      }
      run_connection(std::move(*client), s->handler, s->error_prefix);
      std::unique_lock lk(s->m);
      if (s->waiting >= kMaxWaiting) return;
      ++s->waiting;
      const bool turn = s->cv.wait_for(lk, kWait, [&] { return s->offered > 0 || s->gone; });
      --s->waiting;
      if (!turn || s->gone) return;
      --s->offered;
    }
  }
};

void run_listener(std::uint16_t port, ListenerTexts texts, Millis accept_pause, Handler handler) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string p(texts.prefix);
  auto bound = net::listen_loopback(port);
  if (!bound) {
    say(p + " failed to bind " + address + ": " + bound.error());
    return;
  }
  say(p + " listening on " + address);
  ConnectionThreads::run(Listener(port, p, address, std::move(*bound), accept_pause), std::move(handler),
                         texts.error_prefix);
}

void raise_fd_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  rlim_t old = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  say("raised fd limit " + std::to_string(old) + " \u2192 " + std::to_string(lim.rlim_cur));
}

}  // namespace

void start_listeners(std::shared_ptr<const ProxyEnv> env) {
  std::thread socks(run_listener, env->socks_port, ListenerTexts{"socks5", "socks5 error: "},
                    env->timings.accept_pause,
                    Handler([env](int client) { return handle_socks5(client, *env); }));
  socks.detach();
  std::thread http(run_listener, env->http_port, ListenerTexts{"proxy", "proxy error: "},
                   env->timings.accept_pause,
                   Handler([env](int client) { return handle_connection(client, *env); }));
  http.detach();
}

void start_proxy(const Application& app, const ProxyState& state) {
  if (!state.authority) {
    // Start-up stops before this when the authority cannot be had; without
    // one no TLS connection could be served, so nothing is started.
    say("proxy not started: no local certificate authority");
    return;
  }
  raise_fd_limit();
  OPENSSL_init_ssl(0, nullptr);
  auto env = std::make_shared<ProxyEnv>();
  env->ca = state.authority;
  env->http_port = app.ctx.ports.proxy_http;
  env->socks_port = app.ctx.ports.proxy_socks;
  env->timings = app.ctx.timings.proxy;
  start_listeners(std::move(env));
}

}  // namespace quorlane::proxy
