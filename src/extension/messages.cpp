/*
 * Turns one extension frame into one JSON reply. The body is rejected if it holds a NUL byte, then
 * parsed. If parsing fails, it is parsed a second time after every number literal that overflows a
 * double has been rewritten as null, so that number fails its field check instead of the whole
 * frame. `info` is answered here from the approved-origins list. Every other type goes through
 * check_request, which validates that type's fields in a fixed order and builds a Handoff of kind,
 * page event and normalised params. The Handoff goes to connect_flow or dispatch_frontend_request.
 * The field helpers treat absent and wrongly typed values alike, so each check can name the field
 * it wants.
 */
#include "extension/messages.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "core/application.h"
#include "extension/approvals.h"
#include "extension/identity.h"
#include "extension/origins.h"

namespace quorlane::extension {
using Json = nlohmann::json;

namespace {

// Compared with std::string::size, so the limit counts UTF-8 bytes, not characters.
constexpr std::size_t kMaxMessageBytes = 8192;
// Counted in hex digits: 20000 digits are at most 10000 script bytes.
constexpr std::size_t kMaxFundScriptChars = 20000;
// This is the largest unsigned 32-bit value, so an index above it is refused before to_u64 sees
// it.
constexpr double kMaxVout = 4294967295.0;

// The pointer points into `request` and lives only as long as it does. A request that is not an
// object (an array, a number) gives nullptr for every key.
const Json* field(const Json& request, const char* key) {
  if (!request.is_object()) return nullptr;
  auto it = request.find(key);
  return it == request.end() ? nullptr : &*it;
}

// A present value that is not a string (a number, null) is reported exactly as a missing field.
std::optional<std::string> string_field(const Json& request, const char* key) {
  const Json* v = field(request, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Any JSON number, as a double. A literal too large for a double (1e400)
// reads as infinity and counts as no number at all.
std::optional<double> number_field(const Json& request, const char* key) {
  const Json* v = field(request, key);
  if (!v || !v->is_number()) return std::nullopt;
  // Integers convert too and may round, e.g. 9007199254740993 arrives as 9007199254740992.
  double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// The body with every number literal too large for a double (1e400, -1e400,
// or 400 digits) written as null, which every check reads as it reads an
// infinite number: as no number. None when the body holds no such literal.
std::optional<std::string> without_overflowing_numbers(std::string_view body) {
  // The C locale makes strtod_l read '.' as the decimal point whatever the process locale is. It
  // is created once; if that fails, no literal is ever replaced and the function returns none.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  std::string out;
  bool changed = false, in_string = false;
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    // A backslash and the character after it are copied together, so an escaped quote does not end
    // the string and digits inside strings are never touched.
    if (in_string) {
      if (c == '\\' && i + 1 < body.size()) {
        out.append(body.substr(i, 2));
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      out += c;
      ++i;
      continue;
    }
    if (c == '"') in_string = true;
    // An opening quote also lands here and is copied; outside strings, only '-' or a digit can
    // begin a number.
    if (c != '-' && (c < '0' || c > '9')) {
      out += c;
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < body.size() && std::strchr("0123456789+-.eE", body[end]) != nullptr) ++end;
    const std::string literal(body.substr(i, end - i));
    // Overflow gives ±HUGE_VAL, which isinf detects. For example {"amount":1e400} becomes
    // {"amount":null}, while 1e-400 underflows toward zero and stays as written.
    if (c_locale && std::isinf(::strtod_l(literal.c_str(), nullptr, c_locale))) {
      out += "null";
      changed = true;
    } else {
      out += literal;
    }
    i = end;
  }
  // Returning none when nothing changed spares the caller a second parse of identical text.
  if (!changed) return std::nullopt;
  return out;
}

// An empty string counts as absent, so an optional field such as "name":"" is dropped from the
// params.
std::optional<std::string> nonempty_string_field(const Json& request, const char* key) {
  auto s = string_field(request, key);
  if (!s || s->empty()) return std::nullopt;
  return s;
}

bool is_hex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// An even length means the digits make whole bytes, and an empty script is refused.
bool is_hex_bytes(const std::string& s) { return !s.empty() && s.size() % 2 == 0 && is_hex(s); }
// Exactly 64 hex digits, i.e. 32 bytes, in either letter case.
bool is_hex64(const std::string& s) { return s.size() == 64 && is_hex(s); }
bool is_whole(double d) { return std::floor(d) == d; }

// Clamps instead of casting out of range, which would be undefined. Callers pass only positive
// whole values, so in practice the upper clamp is the one that matters: fundingAmount 1e20 becomes
// 18446744073709551615.
std::uint64_t to_u64(double d) {
  if (d <= 0) return 0;
  if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

Result<Handoff> check_send_tx(const Json& r) {
  auto to = string_field(r, "to");
  if (!to) return err("missing `to` field");
  if (to->empty()) return err("`to` is empty");
  auto amount = number_field(r, "amount");
  // The amount stays a double in QLN; zero and negative values both fail this test.
  if (!amount || !(*amount > 0)) return err("`amount` must be a positive number (QLN)");
  return Handoff{"sendTx", "ext://tx-request", Json{{"to", *to}, {"amount", *amount}}};
}

Result<Handoff> check_sign_message(const Json& r) {
  auto message = string_field(r, "message");
  if (!message) return err("missing `message` field");
  // 8192 bytes pass and 8193 fail.
  if (message->size() > kMaxMessageBytes) return err("message too long (max 8 KB)");
  Json params{{"message", *message}};
  if (auto name = nonempty_string_field(r, "name")) params["name"] = *name;
  return Handoff{"signMessage", "ext://sign-request", std::move(params)};
}

Result<Handoff> check_fund_htlc(const Json& r) {
  auto script = string_field(r, "witnessScriptHex");
  if (!script) return err("missing `witnessScriptHex` field");
  if (!is_hex_bytes(*script)) return err("`witnessScriptHex` must be a hex string");
  // The hex check runs first, so an oversized string that is not hex gets the hex error.
  if (script->size() > kMaxFundScriptChars) return err("`witnessScriptHex` is too large");
  auto amount = number_field(r, "amount");
  if (!amount || !(*amount > 0)) return err("`amount` must be a positive number (QLN)");
  Json params{{"witnessScriptHex", *script}, {"amount", *amount}};
  if (auto memo = nonempty_string_field(r, "memo")) params["memo"] = *memo;
  return Handoff{"fundHtlc", "ext://htlc-fund-request", std::move(params)};
}

// The checks run in this order: txid, vout, amount, script, branch, preimage, destination, fee. A
// request with several bad fields is told only about the first one.
Result<Handoff> check_sign_htlc_spend(const Json& r) {
  auto txid = string_field(r, "fundingTxid");
  if (!txid) return err("missing `fundingTxid`");
  if (!is_hex64(*txid)) return err("`fundingTxid` must be 64 hex chars");
  auto vout = number_field(r, "fundingVout");
  // 0 and 4294967295 pass; -1, 1.5 and 4294967296 fail.
  if (!vout || *vout < 0 || !is_whole(*vout) || *vout > kMaxVout)
    return err("`fundingVout` must be a non-negative integer");
  auto amount = number_field(r, "fundingAmount");
  if (!amount) return err("`fundingAmount` must be a positive number (quorls)");
  // Unlike the QLN amounts of the other requests, this amount is in quorls and must be whole:
  // 1500.5 fails.
  if (!(*amount > 0) || !is_whole(*amount)) return err("`fundingAmount` must be a positive integer");
  auto script = string_field(r, "witnessScriptHex");
  if (!script) return err("missing `witnessScriptHex`");
  if (!is_hex_bytes(*script)) return err("`witnessScriptHex` must be a hex string");
  auto branch = string_field(r, "branch");
  if (!branch) return err("missing `branch`");
  if (*branch != "claim" && *branch != "refund") return err("`branch` must be \"claim\" or \"refund\"");
  // Only a claim needs the preimage; a refund passes one on as it came.
  auto preimage = nonempty_string_field(r, "preimageHex");
  // A claim needs exactly 64 hex digits; a refund's preimage is not checked at all.
  if (*branch == "claim" && (!preimage || !is_hex64(*preimage)))
    return err("claim branch requires `preimageHex` (64 hex chars)");
  auto destination = string_field(r, "destinationAddress");
  if (!destination) return err("missing `destinationAddress`");
  if (destination->empty()) return err("`destinationAddress` is empty");
  auto fee = number_field(r, "feeRate");
  if (!fee || !(*fee > 0) || !is_whole(*fee)) return err("`feeRate` must be a positive integer");

  // Converting to unsigned integers makes them serialize as 1000 rather than the double form
  // 1000.0.
  Json params{{"fundingTxid", *txid},
              {"fundingVout", to_u64(*vout)},
              {"fundingAmount", to_u64(*amount)},
              {"witnessScriptHex", *script},
              {"branch", *branch},
              {"destinationAddress", *destination},
              {"feeRate", to_u64(*fee)}};
  // The preimage is forwarded whenever it is non-empty, so for a refund it goes on unchecked.
  if (preimage) params["preimageHex"] = *preimage;
  return Handoff{"signHtlcSpend", "ext://htlc-spend-request", std::move(params)};
}

Json error_reply(std::string text) { return Json{{"error", std::move(text)}}; }

}  // namespace

Result<Handoff> check_request(const Json& request, const std::string& type, const std::string& origin) {
  const bool known = type == "connect" || type == "sendTx" || type == "signMessage" ||
                     type == "getPublicKey" || type == "fundHtlc" || type == "signHtlcSpend";
  // The type is checked before the origin, so a frame with neither is reported as an unknown type
  // with an empty name.
  if (!known) return err("unknown request type: " + type);
  if (origin.empty()) return err("missing origin");
  // connect and getPublicKey carry no fields of their own, only the origin.
  if (type == "connect") return Handoff{"connect", "ext://request", Json::object()};
  if (type == "getPublicKey") return Handoff{"getPublicKey", "ext://swap-pubkey-request", Json::object()};
  if (type == "sendTx") return check_send_tx(request);
  if (type == "signMessage") return check_sign_message(request);
  if (type == "fundHtlc") return check_fund_htlc(request);
  // The `known` test leaves signHtlcSpend as the only type that can reach this line.
  return check_sign_htlc_spend(request);
}

Json process_ipc_message(std::string_view body, Application& app) {
  // The JSON reader stops at a NUL byte as if the input ended there, which
  // would let anything after it ride along unseen. A JSON text never holds a
  // raw NUL, so a body with one is not one JSON text.
  if (body.find('\0') != std::string_view::npos) return error_reply("invalid json frame");
  // With exceptions off, a bad text yields a discarded value instead of a throw, which keeps this
  // function from ever failing.
  Json request = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded()) {
    // The reader refuses a number too large for a double as if the text were
    // not JSON; it is JSON all the same, and that number is no finite amount.
    if (auto tamed = without_overflowing_numbers(body))
      request = Json::parse(tamed->begin(), tamed->end(), nullptr, /*allow_exceptions=*/false);
    if (request.is_discarded()) return error_reply("invalid json frame");
  }

  // A missing or non-string type reads as "", which check_request then reports as unknown.
  const std::string type = string_field(request, "type").value_or("");
  const std::string origin = string_field(request, "origin").value_or("");

  if (type == "info") {
    bool connected = false;
    // An empty origin never counts as connected, even if "" is stored in the approved list.
    if (!origin.empty()) {
      auto list = approved_origins(app.ctx.base_dir);
      connected = std::find(list.begin(), list.end(), origin) != list.end();
    }
    return Json{{"connected", connected}, {"ok", true}, {"running", true}, {"version", kWalletVersion}};
  }

  auto handoff = check_request(request, type, origin);
  if (!handoff) return error_reply(handoff.error());
  // connect gets its own flow; every other kind goes to the frontend with its page event and
  // checked params.
  if (handoff->kind == "connect") return connect_flow(app, origin);
  return dispatch_frontend_request(app, origin, handoff->kind, handoff->event, handoff->params);
}

}  // namespace quorlane::extension
