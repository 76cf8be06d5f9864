#include "proxy/net/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "util/log.h"
#include "proxy/net/connect.h"
#include "proxy/net/error_pages.h"
#include "proxy/net/naming.h"
#include "proxy/net/net_io.h"
#include "proxy/net/socks5.h"

namespace quorlane::proxy {

using net::Millis;

DaneBypassSet DANE_BYPASS;

bool DaneBypassSet::contains(const std::string& host) {
  std::lock_guard g(m_);
  return hosts_.count(host) != 0;
}

void DaneBypassSet::add(const std::string& host) {
  std::lock_guard g(m_);
  if (!hosts_.insert(host).second) return;
  order_.push_back(host);
  if (order_.size() > kCapacity) {
    hosts_.erase(order_.front());
    order_.pop_front();
  }
}

const std::string& bypass_token() {
  static const std::string token = [] {
    unsigned char raw[16];
    std::size_t have = 0;
    while (have < sizeof raw) {
      ssize_t n = ::getrandom(raw + have, sizeof raw - have, 0);
      if (n > 0) have += static_cast<std::size_t>(n);
    }
    std::string hex;
    char b[3];
    for (unsigned char c : raw) {
      std::snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    return hex;
  }();
  return token;
}

std::string bypass_link(std::uint16_t http_port, std::string_view host) {
  return "http://127.0.0.1:" + std::to_string(http_port) +
         "/.quorlane/dane-bypass?host=" + std::string(host) + "&token=" + bypass_token();
}

std::string pac_body(std::uint16_t http_port) {
  return "function FindProxyForURL(url, host) {\n"
         "    if (host === 'localhost' || host === '127.0.0.1' || host === '::1') {\n"
         "        return 'DIRECT';\n"
         "    }\n"
         "    if (/^\\d+\\.\\d+\\.\\d+\\.\\d+$/.test(host)) {\n"
         "        return 'DIRECT';\n"
         "    }\n"
         "    return 'PROXY 127.0.0.1:" +
         std::to_string(http_port) +
         "; DIRECT';\n"
         "}";
}

Status serve_pac(int client, std::uint16_t http_port) {
  std::string body = pac_body(http_port);
  return net::send_all(client,
                       "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                       "Cache-Control: max-age=3600\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The query parameter `name=` of a target, up to the next '&'.
std::string_view query_value(std::string_view target, std::string_view name) {
  std::size_t at = 0;
  for (;;) {
    at = target.find(name, at);
    if (at == std::string_view::npos) return {};
    if (at > 0 && (target[at - 1] == '?' || target[at - 1] == '&')) break;
    at += name.size();
  }
  std::string_view rest = target.substr(at + name.size());
  return rest.substr(0, rest.find('&'));
}

bool token_matches(std::string_view given) {
  const std::string& want = bypass_token();
  return given.size() == want.size() && CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

Status serve_bypass_refused(int client) {
  const std::string body =
      "<html><head><title>quorlane-error</title></head><body><p>This DANE bypass link is not valid. Open the "
      "site again and use the link on its error page.</p></body></html>";
  return net::send_all(
      client, "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace

Status handle_connection(int client, const ProxyEnv& env) {
  if (auto s = net::set_timeouts(client, Millis(10000), Millis(10000)); !s) return s;
  net::LineReader reader(client);
  auto head = net::read_request_head(reader);
  if (!head) return err(head.error());
  if (head->method.empty()) return {};
  const std::string& target = head->target;
  const std::string origin = "http://127.0.0.1:" + std::to_string(env.http_port);

  if (target == "/.quorlane/proxy.pac" || target == origin + "/.quorlane/proxy.pac") {
    return serve_pac(client, env.http_port);
  }
  const std::string bypass_path = "/.quorlane/dane-bypass?host=";
  if (starts_with(target, bypass_path) || starts_with(target, origin + bypass_path)) {
    std::string_view after = std::string_view(target).substr(target.find("host=") + 5);
    std::string host(net::trim(after.substr(0, after.find('&'))));
    if (!host.empty()) {
      if (!token_matches(query_value(target, "token="))) {
        say("DANE bypass refused (no valid token) for: " + host);
        return serve_bypass_refused(client);
      }
      say("DANE bypass accepted for: " + host);
      DANE_BYPASS.add(host);
      return net::send_all(client, "HTTP/1.1 302 Found\r\nLocation: https://" + host +
                                       "/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
  }
  if (net::ascii_lower(head->method) == "connect") {
    return handle_connect(client, target, env, reader.take_buffered());
  }
  return handle_http(client, head->method, target, head->headers, reader);
}

namespace {

// Relays a chunked request body as received, chunk by chunk, so that nothing is
// held whole and the upstream sees exactly the client's framing.
Status relay_chunked(net::LineReader& reader, int upstream) {
  constexpr std::size_t kLineLimit = 4096;
  char buf[16384];
  for (;;) {
    auto size_line = reader.read_line(kLineLimit);
    if (!size_line) return err(size_line.error());
    if (size_line->empty()) return err("unexpected eof in chunked request body");
    if (auto s = net::send_all(upstream, *size_line); !s) return s;
    std::string_view digits = net::trim(std::string_view(*size_line).substr(0, size_line->find(';')));
    if (digits.empty() || digits.size() > 15) return err("malformed chunk size");
    std::uint64_t size = 0;
    for (char c : digits) {
      int v = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (v < 0) return err("malformed chunk size");
      size = size * 16 + static_cast<std::uint64_t>(v);
    }
    if (size == 0) break;
    // The chunk's data and the line ending after it.
    for (std::uint64_t left = size; left > 0;) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buf));
      if (auto s = reader.read_exact(buf, want); !s) return s;
      if (auto s = net::send_all(upstream, std::string_view(buf, want)); !s) return s;
      left -= want;
    }
    auto crlf = reader.read_line(kLineLimit);
    if (!crlf) return err(crlf.error());
    if (auto s = net::send_all(upstream, *crlf); !s) return s;
  }
  // Trailer fields, then the empty line that ends the body.
  for (std::size_t lines = 0;; ++lines) {
    if (lines > net::kMaxHeaderLines) return err("request trailer too large");
    auto line = reader.read_line(kLineLimit);
    if (!line) return err(line.error());
    if (line->empty()) return err("unexpected eof in chunked request body");
    if (auto s = net::send_all(upstream, *line); !s) return s;
    if (net::trim(*line).empty()) return {};
  }
}

bool is_chunked(const std::vector<std::string>& headers) {
  for (const auto& h : headers) {
    std::string lower = net::ascii_lower(h);
    if (!starts_with(lower, "transfer-encoding:")) continue;
    std::string_view value = net::trim(std::string_view(lower).substr(18));
    auto comma = value.rfind(',');
    if (net::trim(comma == std::string_view::npos ? value : value.substr(comma + 1)) == "chunked")
      return true;
  }
  return false;
}

}  // namespace

Status handle_http(int client, const std::string& method, const std::string& target,
                   const std::vector<std::string>& headers, net::LineReader& reader) {
  std::string_view url = target;
  if (starts_with(url, "http://")) url.remove_prefix(7);
  auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  net::HostPort hp = net::split_host_port(authority, 80);
  const std::string& host = hp.host;

  std::string address = host;
  if (net::goes_to_node(host)) {
    auto resolved = dns::resolve_full(host);
    if (const auto* e = std::get_if<dns::ResolveError>(&resolved)) {
      auto page = error_pages::make_page(net::page_for(*e), host);
      return error_pages::serve_http_error(client, page.badge, page.heading, page.body);
    }
    auto picked = net::pick_address(std::get<dns::ResolvedName>(resolved));
    if (!picked) {
      auto page = error_pages::make_page(error_pages::Page::ConnectionFailed, host);
      return error_pages::serve_http_error(client, page.badge, page.heading, page.body);
    }
    address = *picked;
  }
  auto upstream = net::connect_tcp(address, hp.port, std::nullopt);
  if (!upstream) {
    auto page = error_pages::make_page(error_pages::Page::ConnectionFailed, host);
    return error_pages::serve_http_error(client, page.badge, page.heading, page.body);
  }
  int up = upstream->get();
  if (auto s = net::set_timeouts(up, Millis(30000), Millis(30000)); !s) return s;

  const bool chunked = is_chunked(headers);
  std::string out = method + " " + path + " HTTP/1.1\r\n";
  bool had_host = false;
  std::optional<std::uint64_t> content_length;
  bool saw_length = false;
  for (const auto& h : headers) {
    std::string lower = net::ascii_lower(h);
    if (starts_with(lower, "host:")) {
      out += "Host: " + host + "\r\n";
      had_host = true;
      continue;
    }
    if (starts_with(lower, "connection:") || starts_with(lower, "proxy-connection:")) continue;
    if (starts_with(lower, "content-length:")) {
      if (!saw_length) {
        saw_length = true;
        std::string_view value = std::string_view(h).substr(h.find(':') + 1);
        content_length = net::parse_unsigned(net::trim(value.substr(0, value.find(':'))), UINT64_MAX);
      }
      // With chunked framing the length is not the body's (RFC 9112 6.3): a
      // proxy forwards one framing only.
      if (chunked) continue;
    }
    out += h;
  }
  if (!had_host) out += "Host: " + host + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (auto s = net::send_all(up, out); !s) return s;

  if (chunked) {
    if (auto s = relay_chunked(reader, up); !s) return s;
  } else if (content_length && *content_length > 0) {
    char buf[16384];
    for (std::uint64_t left = *content_length; left > 0;) {
      auto got = reader.read_some(buf, static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buf)));
      if (!got) return err(got.error());
      if (*got == 0) return err("unexpected eof in request body");
      if (auto s = net::send_all(up, std::string_view(buf, *got)); !s) return s;
      left -= *got;
    }
  }

  char buf[16384];
  for (;;) {
    auto got = net::recv_some(up, buf, sizeof buf);
    if (!got || *got == 0) break;
    if (!net::send_all(client, std::string_view(buf, *got))) break;
  }
  return {};
}

namespace {

struct ListenerTexts {
  std::string_view prefix;  // "proxy" or "socks5"
  std::string_view error_prefix;
};

using Handler = std::function<Status(int client)>;

constexpr Millis kAcceptPause{1000};

bool is_resource_exhaustion(int e) { return e == EMFILE || e == ENFILE || e == ENOMEM || e == ENOBUFS; }

void run_connection(UniqueFd client, const Handler& handler, std::string_view error_prefix) {
  Status s = handler(client.get());
  if (!s && !net::is_quiet_error(s.error())) say(std::string(error_prefix) + s.error());
}

// The listening socket and what keeps it usable: only the thread accepting
// at the time touches it.
class Listener {
 public:
  Listener(std::uint16_t port, std::string prefix, std::string address, UniqueFd bound)
      : port_(port), p_(std::move(prefix)), address_(std::move(address)), fd_(std::move(bound)) {}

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
        std::this_thread::sleep_for(kAcceptPause);
        continue;
      }
      say(p_ + " accept error: " + net::os_error_text(e) + ", rebinding...");
      std::this_thread::sleep_for(kAcceptPause);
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

void run_listener(std::uint16_t port, ListenerTexts texts, Handler handler) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string p(texts.prefix);
  auto bound = net::listen_loopback(port);
  if (!bound) {
    say(p + " failed to bind " + address + ": " + bound.error());
    return;
  }
  say(p + " listening on " + address);
  ConnectionThreads::run(Listener(port, p, address, std::move(*bound)), std::move(handler),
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
                    Handler([env](int client) { return handle_socks5(client, *env); }));
  socks.detach();
  std::thread http(run_listener, env->http_port, ListenerTexts{"proxy", "proxy error: "},
                   Handler([env](int client) { return handle_connection(client, *env); }));
  http.detach();
}

void start_proxy(App& app) {
  if (!app.authority) {
    // Start-up stops before this when the authority cannot be had; without
    // one no TLS connection could be served, so nothing is started.
    say("proxy not started: no local certificate authority");
    return;
  }
  raise_fd_limit();
  OPENSSL_init_ssl(0, nullptr);
  auto env = std::make_shared<ProxyEnv>();
  env->ca = app.authority;
  env->http_port = app.ctx.ports.proxy_http;
  env->socks_port = app.ctx.ports.proxy_socks;
  start_listeners(std::move(env));
}

}  // namespace quorlane::proxy
