// A JSON-RPC request body to the development node, and the Basic credentials
// its HTTP side decodes: every body gets one reply body that is JSON.
#include <nlohmann/json.hpp>

#include "crypto.h"
#include "fuzz_support.h"
#include "node.h"
#include "rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qnd::Node* node = [] {
    qnd::Options o;
    o.datadir = quorlane::fuzz::scratch_dir() / "qnd";
    auto* n = new qnd::Node(o);
    n->log.set_level(qnd::Log::error);
    if (!n->open()) std::abort();
    return n;
  }();
  const std::string body(quorlane::fuzz::as_text(data, size));
  const std::string reply = qnd::handle_rpc_body(*node, body);
  auto doc = nlohmann::json::parse(reply, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(doc.is_object());
  FUZZ_CHECK(doc.contains("result") || doc.contains("error"));
  (void)qnd::unbase64(body);
  return 0;
}
