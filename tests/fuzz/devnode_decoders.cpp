// The development node's own decoders of outside text: partially signed
// transactions, the saved chain, wallet files, addresses, xpubs, swap scripts
// and the command line. The first byte picks the decoder; the rest is its input.
#include <filesystem>
#include <fstream>

#include "address.h"
#include "chain.h"
#include "fuzz_support.h"
#include "node.h"
#include "tx.h"
#include "util/json_read.h"
#include "wallet.h"

using namespace qnd;

namespace {

void pstx(const std::string& text) {
  std::optional<Tx> tx;
  try {
    tx = decode_pstx(text);
  } catch (const BadNumber&) {
    return;  // the RPC layer answers it as a parameter error
  }
  if (!tx) return;
  // What the node hands out again reads back as the same transaction.
  const std::string again = encode_pstx(*tx);
  auto round = decode_pstx(again);
  FUZZ_CHECK(round && encode_pstx(*round) == again);
}

void chain(const std::string& text) {
  // As the node reads its chain file.
  auto j = quorlane::parse_json_bounded(text);
  if (!j) return;
  try {
    Chain c = Chain::from_json(*j, Params{});
    // A chain the node loaded is one it can save and load again.
    const json saved = c.to_json();
    Chain again = Chain::from_json(saved, Params{});
    FUZZ_CHECK(again.height() == c.height());
  } catch (const std::exception&) {
  }
}

void wallet(const std::string& text) {
  const auto file = quorlane::fuzz::scratch_dir() / "wallet.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  auto w = Wallet::load(file, "main");
  if (!w) return;
  // The folder names the wallet, whatever the file says: it is saved nowhere else.
  FUZZ_CHECK(w->name() == file.parent_path().filename().string());
  // Saved again, a wallet takes about the room it took: indented output of a
  // value nested without bound would grow with the square of its depth.
  FUZZ_CHECK(w->to_json().dump(1).size() <= 100 * (text.size() + 4096));
  // Everything the node reads from a loaded wallet without its keys.
  (void)w->primary_address();
  (void)w->xpub();
  (void)w->to_json().dump();
  for (int i = 0; i < std::min({w->address_count(), w->pool_size(), 4}); ++i) (void)w->address_at(i);
  (void)w->secret();
}

void address(std::string_view text) {
  for (const char* network : {"main", "testnet", "regtest", "simnet"}) {
    const std::string hrp = address_prefix(network);
    auto program = decode_address(hrp, text);
    if (!program) continue;
    FUZZ_CHECK(program->size() == 20 || program->size() == 32);
    auto again = decode_address(hrp, encode_address(hrp, *program));
    FUZZ_CHECK(again && *again == *program);
  }
}

void htlc(std::span<const std::uint8_t> bytes) {
  auto h = parse_htlc(Bytes(bytes.begin(), bytes.end()));
  if (!h) return;
  auto again = parse_htlc(make_htlc(*h));
  FUZZ_CHECK(again && again->hashlock == h->hashlock && again->claim_key == h->claim_key &&
             again->refund_key == h->refund_key && again->locktime == h->locktime);
}

void options(std::string_view text) {
  std::vector<std::string> args;
  std::size_t at = 0;
  for (;;) {
    auto nul = text.find('\0', at);
    args.emplace_back(text.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }
  auto parsed = parse_options(args);
  if (parsed.help || !parsed.error.empty()) return;
  const Options& o = parsed.options;
  FUZZ_CHECK(o.miner_threads >= 0 && o.block_interval_ms > 0 && o.peers >= 0);
  FUZZ_CHECK(!o.rpc_port || *o.rpc_port > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = quorlane::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      pstx(std::string(rest));
      break;
    case 1:
      chain(std::string(rest));
      break;
    case 2:
      wallet(std::string(rest));
      break;
    case 3:
      address(rest);
      break;
    case 4:
      (void)Wallet::parse_xpub(std::string(rest));
      break;
    case 5:
      htlc({data + 1, size - 1});
      break;
    case 6:
      options(rest);
      break;
  }
  return 0;
}
