#pragma once
// The naming proxy's two local listeners (HTTP with CONNECT, and SOCKS5), the
// routing of the HTTP port, plain HTTP forwarding, the PAC file and the DANE
// bypass.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/app.h"
#include "core/log.h"
#include "core/result.h"
#include "proxy/net/request_head.h"
#include "proxy/tls.h"

namespace quorlane::proxy {

class CertAuthority;

// What every connection thread of both proxies shares.
struct ProxyEnv {
  std::shared_ptr<CertAuthority> ca;
  // Verifies ICANN servers behind SOCKS5 port 443; the built-in roots when unset.
  std::shared_ptr<const tls::ClientConfig> icann_tls;
  // Sessions of blockchain names' servers, so that the next connection to the
  // same server resumes; none are kept when unset.
  std::shared_ptr<tls::SessionCache> upstream_sessions = std::make_shared<tls::SessionCache>();
  std::uint16_t http_port = 17350;
  std::uint16_t socks_port = 17351;
  // Every step of a connection gets its line; by default a connection prints
  // at most two (what it asked for, and how it ended).
  bool log_every_step = false;
};

// A line about one step of a connection: printed only when every step is logged.
inline void say_step(const ProxyEnv& env, std::string_view line) {
  if (env.log_every_step) say(line);
}

// The hosts for which the user chose to continue despite a failed DANE check.
// Exact, case-sensitive texts; memory only. Bounded: past the cap the oldest
// entry makes room, so no client can grow it without end.
class DaneBypassSet {
 public:
  static constexpr std::size_t kCapacity = 4096;
  bool contains(const std::string& host);
  void add(const std::string& host);

 private:
  std::mutex m_;
  std::unordered_set<std::string> hosts_;
  std::deque<std::string> order_;
};
extern DaneBypassSet DANE_BYPASS;

// The random per-process token that a bypass link must carry, so that no page
// other than our own error page can switch the DANE check off for a name.
const std::string& bypass_token();
// "http://127.0.0.1:<port>/.quorlane/dane-bypass?host=<host>&token=<token>".
std::string bypass_link(std::uint16_t http_port, std::string_view host);

// The PAC body for the HTTP proxy port.
std::string pac_body(std::uint16_t http_port);

// Starts both listeners on the context's ports and returns at once.
void start_proxy(App& app);
// The same with an explicit environment (start_proxy uses it; so do tests).
void start_listeners(std::shared_ptr<const ProxyEnv> env);

Status handle_connection(int client, const ProxyEnv& env);
Status handle_http(int client, const std::string& method, const std::string& target,
                   const std::vector<std::string>& headers, net::LineReader& reader);
Status serve_pac(int client, std::uint16_t http_port);

}  // namespace quorlane::proxy
