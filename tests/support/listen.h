#pragma once
// The one loopback listener of the tests and benchmarks.
#include <cstdint>
#include <string>

#include "util/fd.h"

namespace quorlane::testing {

// A listening TCP socket on ip:port, or on a port of ip the system chooses when
// `port` is 0; `port` is then the one taken. Empty when it cannot listen.
UniqueFd listen_on(const std::string& ip, std::uint16_t& port, int backlog = 64);

}  // namespace quorlane::testing
