#include "extension/origins.h"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "core/application.h"
#include "core/http_loop.h"
#include "core/rpc.h"
#include "core/settings.h"
#include "util/files.h"
#include "util/json_read.h"

namespace quorlane::extension {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// One limit for the whole lookup exchange.
constexpr Millis kLookupTimeout{5000};
// The interval between checks of the active wallet while address_value waits.
constexpr std::chrono::milliseconds kWalletPoll{200};

// "code N and " for a node error object's integer code, nothing otherwise.
std::string code_text(const Json& error) {
  // A missing code, a string or a fractional code all give "", so the text reads "failed with no
  // message".
  auto c = error.find("code");
  if (c == error.end() || !c->is_number_integer()) return "";
  // The signed and unsigned branches keep both the sign and large values exact: code -4 gives
  // "code -4 and ".
  const std::string n = c->is_number_unsigned() ? std::to_string(c->get<std::uint64_t>())
                                                : std::to_string(c->get<std::int64_t>());
  return "code " + n + " and ";
}

}  // namespace

std::vector<std::string> approved_origins(const fs::path& base_dir) {
  std::vector<std::string> out;
  auto text = read_file(base_dir / "settings.json");
  if (!text) return out;
  Result<Json> parsed = parse_json_bounded(*text);
  // An unreadable file or a top-level value that is not an object also gives the empty list.
  if (!parsed || !parsed->is_object()) return out;
  const Json& doc = *parsed;
  auto it = doc.find("approvedOrigins");
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

Result<std::string> current_address(Application& app, const std::string& wallet) {
  // The connect answer always comes from the wallet's own main node, whatever
  // host and port the RPC settings point at.
  const std::string url = "http://127.0.0.1:" + std::to_string(app.ctx.ports.node_rpc) + "/";
  HttpRequest request;
  request.url = url;
  request.body = rpc_body("getwalletinfo", Json::array(), wallet);
  request.password = read_cookie_key(app.ctx.base_dir, "main");
  request.timeout = kLookupTimeout;
  request.max_body = app.ctx.limits.node_reply_bytes;
  HttpOutcome reply = http_perform(std::move(request));
  // No reply at all, or a body that cannot be read, is reported with the transport's own error
  // text.
  if (!reply.replied || reply.body_unreadable) return err("send: " + reply.error);

  Result<Json> doc = rpc_reply_document(reply.body);
  if (!doc) return err("decode: " + doc.error());
  if (doc->is_object()) {
    // An error object with a string message takes precedence over any result; an error of null, as
    // a success carries, falls through.
    if (auto e = doc->find("error"); e != doc->end() && e->is_object()) {
      if (auto m = e->find("message"); m != e->end() && m->is_string()) {
        std::string message = m->get<std::string>();
        // A node that gives no words still gave an error: the site is told which call failed.
        if (message.find_first_not_of(" \t\r\n") == std::string::npos)
          return err("getwalletinfo failed with " + code_text(*e) + "no message");
        return err(std::move(message));
      }
    }
    // The address is taken only when result is an object holding a string address.
    if (auto r = doc->find("result"); r != doc->end() && r->is_object()) {
      if (auto a = r->find("address"); a != r->end() && a->is_string()) return a->get<std::string>();
    }
  }
  // Everything else ends here, such as a missing result, a non-string address, or an error object
  // without a string message.
  return err("getwalletinfo: no address field");
}

Json address_value(Application& app, const std::string& origin) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> wallet;
  for (;;) {
    // The wallet is looked at before the clock, so a wallet already open is used even when the
    // wait is zero.
    wallet = app.state.active_wallet.copy();
    if (wallet) break;
    if (std::chrono::steady_clock::now() - start >= app.ctx.timings.ext_address_wait)
      return Json{{"error", "no wallet selected — open a wallet in the Quorlane app and try again"}};
    std::this_thread::sleep_for(kWalletPoll);
  }
  auto address = current_address(app, *wallet);
  // The node's own error text is passed on to the site behind this prefix.
  if (!address) return Json{{"error", "wallet RPC failed: " + address.error()}};
  return Json{{"address", *address}, {"origin", origin}};
}

}  // namespace quorlane::extension
