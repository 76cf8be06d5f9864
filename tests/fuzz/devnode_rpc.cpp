// A JSON-RPC request body to the development node, and the Basic credentials
// its HTTP side decodes: every body gets one reply body that is JSON. Each
// input meets a node of its own, copied from one prepared at start: a wallet
// "fuzz" with spendable coins and an auction, and a second wallet "other", so
// that the methods which spend, sign and bid get past their checks. The
// wallets come from fixed phrases, so that kept inputs name the same
// addresses and coins in every run.
#include <nlohmann/json.hpp>

#include "crypto.h"
#include "fuzz_support.h"
#include "node.h"
#include "rpc.h"

namespace fs = std::filesystem;

namespace {

qnd::Options options_for(const fs::path& dir) {
  qnd::Options o;
  o.datadir = dir;
  return o;
}

nlohmann::json must(qnd::Node& n, const nlohmann::json& request) {
  auto reply = nlohmann::json::parse(qnd::handle_rpc_body(n, request.dump()));
  if (!reply.contains("result") || (reply.contains("error") && !reply["error"].is_null())) {
    std::fprintf(stderr, "preparing the node: %s -> %s\n", request.dump().c_str(), reply.dump().c_str());
    std::abort();
  }
  return reply["result"];
}

const fs::path& prepared() {
  static const fs::path dir = [] {
    fs::path d = quorlane::fuzz::scratch_dir() / "prepared";
    qnd::Node n(options_for(d));
    n.log.set_level(qnd::Log::error);
    if (!n.open()) std::abort();
    must(n, {{"method", "createwallet"},
             {"params",
              {"fuzz",
               "sale buge kupi sara fafe rile meze sibu soge navi neni sofi kale ganu mova tuzu sula dubi "
               "losu mapa zudu seto dora bega"}}});
    must(n, {{"method", "createwallet"},
             {"params",
              {"other",
               "zime menu nebe rome zifu sizu luno napo melu lobi salo fevu sape silu mige vido sipe gilu "
               "fibe depo rufo gote nusi rema"}}});
    const std::string mine =
        must(n, {{"method", "getnewaddress"}, {"params", nlohmann::json::array()}, {"wallet", "fuzz"}});
    n.mine_blocks(12, mine);
    must(n, {{"method", "sendopen"}, {"params", {"site"}}, {"wallet", "fuzz"}});
    n.mine_blocks(3, mine);
    n.save_all();
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& from = prepared();
  const fs::path dir = quorlane::fuzz::scratch_dir() / "node";
  fs::remove_all(dir);
  fs::copy(from, dir, fs::copy_options::recursive);
  qnd::Node node(options_for(dir));
  node.log.set_level(qnd::Log::error);
  if (!node.open()) std::abort();

  const std::string body(quorlane::fuzz::as_text(data, size));
  const std::string reply = qnd::handle_rpc_body(node, body);
  auto doc = nlohmann::json::parse(reply, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(doc.is_object());
  FUZZ_CHECK(doc.contains("result") || doc.contains("error"));
  (void)qnd::unbase64(body);
  return 0;
}
