#pragma once
// The DANE bypass: the hosts for which the user chose to continue despite a
// failed DANE check, the link that the error pages offer for it, and the
// route on the HTTP proxy port that the link reaches.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "util/result.h"

namespace quorlane::proxy {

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

// The bypass route for a request `target` on the HTTP proxy whose absolute
// form begins with `origin` ("http://127.0.0.1:<port>"): the answer written,
// or none when the target is no bypass request (no host), so routing goes on.
std::optional<Status> serve_dane_bypass(int client, const std::string& target, const std::string& origin);

}  // namespace quorlane::proxy
