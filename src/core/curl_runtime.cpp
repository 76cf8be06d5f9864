#include "core/curl_runtime.h"

namespace quorlane {

CurlRuntime::CurlRuntime(unsigned threads) : pool_(threads) {}
CurlRuntime::~CurlRuntime() = default;
// Short tasks (an rpc_call reading its arguments and starting its request) run
// on the caller's thread: the contract of spawn is that they never block, and a
// hand-over to another thread costs a wake-up per call.
void CurlRuntime::spawn(std::function<void()> task) { task(); }
void CurlRuntime::spawn_blocking(std::function<void()> task) { pool_.spawn_blocking(std::move(task)); }
void CurlRuntime::release_idle_connections() { http_.release_idle(); }

}  // namespace quorlane
