// The node's answer to the getwalletinfo that gives a connecting site its
// address (current_address), from a stand-in node on the loopback interface.
// The first byte picks the form: even, the rest is the body of a 200 answer;
// odd, the rest is the whole HTTP answer. Replies are read up to 4 KiB.
#include "core/application.h"
#include "extension/origins.h"
#include "fuzz_support.h"

using namespace quorlane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::TcpStandIn* node = nullptr;
  static Application* app = [] {
    fuzz::silence_stdout();
    fuzz::isolate_network();
    node = new fuzz::TcpStandIn("");
    RuntimeContext ctx = RuntimeContext::for_home(fuzz::scratch_dir() / "home");
    ctx.ports.node_rpc = node->port();
    // Small enough that inputs reach past it, chunked or not.
    ctx.limits.node_reply_bytes = 4096;
    return new Application(std::move(ctx), Settings{});
  }();
  if (size == 0) return 0;
  const std::string rest(fuzz::as_text(data + 1, size - 1));
  node->set_reply(data[0] % 2 ? rest
                              : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(rest.size()) + "\r\nConnection: close\r\n\r\n" + rest);
  auto address = extension::current_address(*app, "fuzz");
  auto [sent, connections] = node->take();
  FUZZ_CHECK(connections == 1);
  FUZZ_CHECK(sent.find("\"getwalletinfo\"") != std::string::npos);
  // A failure always says why (the page shows it after "wallet RPC failed: ").
  if (!address) FUZZ_CHECK(address.error().find_first_not_of(" \t\r\n") != std::string::npos);
  return 0;
}
