#pragma once
// The SOCKS5 proxy (RFC 1928, CONNECT only, no authentication).
#include <cstdint>
#include <optional>
#include <string>

#include "proxy/net/net_io.h"
#include "util/result.h"

namespace quorlane::proxy {

struct ProxyEnv;

namespace socks5 {

inline constexpr char kMethodSelection[] = {0x05, 0x00};
inline constexpr char kSuccessReply[] = {0x05, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
inline constexpr char kRefusalReply[] = {0x05, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

struct Request {
  std::string host;  // dotted quad, decoded name, or eight IPv6 groups without brackets
  std::uint16_t port = 0;
  std::uint8_t address_type = 0;
};

// Reads the greeting, answers the method selection and reads the request; with
// a deadline, all of it must have arrived by then.
Result<Request> negotiate(int client, std::optional<net::Deadline> by = std::nullopt);

}  // namespace socks5

Status handle_socks5(int client, const ProxyEnv& env);
// Blockchain name on port 443: DANE-checked interception.
Status handle_socks5_tls(int client, int upstream, const ProxyEnv& env, const std::string& host);

namespace tls {
class Connection;
}
// After a trusted upstream handshake (ICANN roots, or DANE): serves the client
// a leaf minted for the host and relays between the two TLS connections. The
// caller has set the upstream's write wait; the client's is the SOCKS5 relay's.
Status handle_socks5_icann_relay(int client, tls::Connection& upstream, const ProxyEnv& env,
                                 const std::string& host);

}  // namespace quorlane::proxy
