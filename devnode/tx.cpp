/*
 * Converts covenants and transactions to and from JSON, derives signature digests and txids from
 * that JSON, wraps it as hex pstx text, counts valid signatures, and writes and reads the swap
 * script. The JSON of a transaction without its signatures is dumped and hashed into the digest
 * every signature commits to, so adding signatures never changes the txid. decode_pstx trims,
 * unhexes, parses and bounds depth before it calls tx_from_json, whose checked integers throw
 * BadNumber on numbers out of range.
 */
#include "tx.h"

#include <set>

namespace qnd {

// Only non-empty fields are written, so a plain output's covenant is just its type;
// covenant_from_json fills the missing fields with the same defaults.
json covenant_to_json(const Covenant& c) {
  json j = {{"type", c.type}};
  if (!c.name.empty()) j["name"] = c.name;
  if (!c.blind.empty()) j["blind"] = c.blind;
  if (!c.nonce.empty()) j["nonce"] = c.nonce;
  if (!c.to.empty()) j["to"] = c.to;
  if (!c.proof.empty()) j["proof"] = c.proof;
  if (!c.resource.is_null()) j["resource"] = c.resource;
  if (c.auction_subdomains) j["auctionSubdomains"] = true;
  return j;
}

Covenant covenant_from_json(const json& j) {
  Covenant c;
  c.type = j.at("type").get<std::string>();
  c.name = j.value("name", "");
  c.blind = j.value("blind", "");
  c.nonce = j.value("nonce", "");
  c.to = j.value("to", "");
  c.proof = j.value("proof", "");
  if (j.contains("resource")) c.resource = j["resource"];
  c.auction_subdomains = j.value("auctionSubdomains", false);
  return c;
}

// m and keys go out for key and multisig inputs, and script and branch for htlc ones. sigs and the
// htlc preimage go out only when with_sigs is set, which keeps them out of the digest sighash
// takes. The JSON library's default object keeps keys sorted, so equal transactions dump to equal
// text.
json tx_to_json(const Tx& tx, bool with_sigs) {
  json ins = json::array();
  for (auto& i : tx.in) {
    json ji = {
        {"hash", i.hash}, {"index", i.index}, {"value", i.value}, {"address", i.address}, {"kind", i.kind}};
    if (i.kind == "multisig" || i.kind == "key") {
      ji["m"] = i.m;
      ji["keys"] = i.keys;
    }
    if (i.kind == "htlc") {
      ji["script"] = i.script;
      ji["branch"] = i.branch;
      if (with_sigs) ji["preimage"] = i.preimage;
    }
    if (with_sigs) ji["sigs"] = i.sigs;
    ins.push_back(ji);
  }
  json outs = json::array();
  for (auto& o : tx.out)
    outs.push_back({{"address", o.address}, {"value", o.value}, {"covenant", covenant_to_json(o.cov)}});
  json j = {{"version", 1}, {"inputs", ins}, {"outputs", outs}, {"locktime", tx.locktime}, {"fee", tx.fee}};
  if (tx.coinbase_height >= 0) j["coinbase"] = tx.coinbase_height;
  return j;
}

Tx tx_from_json(const json& j) {
  Tx tx;
  // Only version 1 is read, and any input kind other than key, multisig and htlc is refused; an
  // absent m, locktime, fee or coinbase falls back to 1, 0, 0 or -1.
  if (checked_integer<int>(j.at("version"), "version") != 1)
    throw std::runtime_error("unknown transaction version");
  for (auto& ji : j.at("inputs")) {
    TxIn i;
    i.hash = ji.at("hash").get<std::string>();
    i.index = checked_integer<std::uint32_t>(ji.at("index"), "index");
    i.value = checked_integer<std::int64_t>(ji.at("value"), "value");
    i.address = ji.at("address").get<std::string>();
    i.kind = ji.at("kind").get<std::string>();
    if (i.kind != "key" && i.kind != "multisig" && i.kind != "htlc")
      throw std::runtime_error("unknown input kind");
    i.m = checked_integer_or(ji, "m", 1);
    if (ji.contains("keys")) i.keys = ji["keys"].get<std::vector<std::string>>();
    if (ji.contains("sigs")) i.sigs = ji["sigs"].get<std::map<std::string, std::string>>();
    i.script = ji.value("script", "");
    i.branch = ji.value("branch", "");
    i.preimage = ji.value("preimage", "");
    tx.in.push_back(std::move(i));
  }
  for (auto& jo : j.at("outputs")) {
    TxOut o;
    o.address = jo.at("address").get<std::string>();
    o.value = checked_integer<std::int64_t>(jo.at("value"), "value");
    o.cov = covenant_from_json(jo.at("covenant"));
    tx.out.push_back(std::move(o));
  }
  tx.locktime = checked_integer_or(j, "locktime", decltype(tx.locktime){0});
  tx.fee = checked_integer_or(j, "fee", std::int64_t{0});
  tx.coinbase_height = checked_integer_or(j, "coinbase", decltype(tx.coinbase_height){-1});
  return tx;
}

Bytes sighash(const Tx& tx) { return sha256(tx_to_json(tx, false).dump()); }
std::string txid_of(const Tx& tx) { return hex(sighash(tx)); }

std::string encode_pstx(const Tx& tx) { return hex(to_bytes(tx_to_json(tx).dump())); }

std::optional<Tx> decode_pstx(const std::string& text) {
  // A pasted text may carry surrounding white space.
  auto b = text.find_first_not_of(" \t\r\n");
  auto e = text.find_last_not_of(" \t\r\n");
  // Text that is empty or only white space decodes to nothing.
  if (b == std::string::npos) return std::nullopt;
  auto raw = unhex(std::string_view(text).substr(b, e - b + 1));
  if (!raw) return std::nullopt;
  // BadNumber passes through so a caller can tell a number out of range from a malformed document;
  // other errors, such as bad JSON, missing members or wrong types, give nullopt.
  try {
    auto j = json::parse(raw->begin(), raw->end());
    if (!depth_within(j, 16)) return std::nullopt;
    return tx_from_json(j);
  } catch (const BadNumber&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Each array or object level uses one unit of max and scalars use none: [[1]] fails with max 1 and
// passes with max 2.
bool depth_within(const json& v, int max) {
  if (!v.is_structured()) return true;
  if (max <= 0) return false;
  for (auto& child : v)
    if (!depth_within(child, max - 1)) return false;
  return true;
}

// Joins hash and index with a colon, so index 3 gives the hash followed by :3; m_getauctionbids
// splits keys of this form.
std::string outpoint_key(const std::string& hash, std::uint32_t index) {
  return hash + ":" + std::to_string(index);
}

// An htlc input needs one signature and accepts any that verifies, because the signer picks its
// key from the script. A key or multisig input needs m and counts only verifying signatures from
// its listed keys. Signatures are keyed by public key, so each key counts once: a 2-of-3 input
// with one listed and one unlisted valid signature has 1 of 2.
SigCount count_signatures(const Tx&, const TxIn& in, const Bytes& digest) {
  SigCount c;
  if (in.kind == "htlc") {
    c.need = 1;
    for (auto& [pk, sig] : in.sigs) {
      auto p = unhex(pk), s = unhex(sig);
      if (p && s && verify(*p, digest, *s)) c.have = 1;
    }
    return c;
  }
  c.need = in.m;
  std::set<std::string> keys(in.keys.begin(), in.keys.end());
  for (auto& [pk, sig] : in.sigs) {
    if (!keys.count(pk)) continue;
    auto p = unhex(pk), s = unhex(sig);
    if (p && s && verify(*p, digest, *s)) ++c.have;
  }
  return c;
}

}  // namespace qnd

namespace qnd {

// p is a cursor over s: take consumes one expected byte, and push32 consumes a 0x20 length byte
// and the 32 bytes after it, failing at the end of s.
std::optional<Htlc> parse_htlc(const Bytes& s) {
  std::size_t p = 0;
  auto take = [&](std::uint8_t b) {
    if (p < s.size() && s[p] == b) {
      ++p;
      return true;
    }
    return false;
  };
  auto push32 = [&](Bytes& out) {
    if (!take(0x20) || p + 32 > s.size()) return false;
    out.assign(s.begin() + static_cast<long>(p), s.begin() + static_cast<long>(p + 32));
    p += 32;
    return true;
  };
  Htlc h;
  if (!take(0x63) || !take(0xa8) || !push32(h.hashlock) || !take(0x88) || !push32(h.claim_key) || !take(0x67))
    return std::nullopt;
  if (p >= s.size()) return std::nullopt;
  // The locktime is 1 to 4 little-endian bytes; the two bytes 0x10 0x27 give 0x2710, which is
  // 10000.
  std::size_t n = s[p++];
  if (n < 1 || n > 4 || p + n > s.size()) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) h.locktime |= static_cast<std::uint32_t>(s[p + i]) << (8 * i);
  p += n;
  // The check p != s.size() refuses any bytes after the last expected one.
  if (!take(0xb1) || !take(0x75) || !push32(h.refund_key) || !take(0x68) || !take(0xac) || p != s.size())
    return std::nullopt;
  return h;
}

// The locktime is always written as 4 bytes; parse_htlc reads the result back only when the
// hashlock and both keys are 32 bytes, since a fixed 0x20 length byte precedes each.
Bytes make_htlc(const Htlc& h) {
  Bytes s{0x63, 0xa8, 0x20};
  s.insert(s.end(), h.hashlock.begin(), h.hashlock.end());
  s.push_back(0x88);
  s.push_back(0x20);
  s.insert(s.end(), h.claim_key.begin(), h.claim_key.end());
  s.push_back(0x67);
  s.push_back(4);
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<std::uint8_t>(h.locktime >> (8 * i)));
  s.push_back(0xb1);
  s.push_back(0x75);
  s.push_back(0x20);
  s.insert(s.end(), h.refund_key.begin(), h.refund_key.end());
  s.push_back(0x68);
  s.push_back(0xac);
  return s;
}

}  // namespace qnd
