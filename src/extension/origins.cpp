#include "extension/origins.h"

#include <curl/curl.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "core/app.h"
#include "util/files.h"
#include "core/settings.h"

namespace quorlane::proxy::extension {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// One limit for the whole lookup exchange.
constexpr long kLookupTimeoutMs = 5000;
constexpr std::chrono::milliseconds kWalletPoll{200};

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::size_t append_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

std::vector<std::string> approved_origins(const fs::path& base_dir) {
  std::vector<std::string> out;
  auto text = read_file(base_dir / "settings.json");
  if (!text) return out;
  Json doc = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return out;
  auto it = doc.find("approvedOrigins");
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

Result<std::string> current_address(App& app, const std::string& wallet) {
  // The connect answer always comes from the wallet's own main node, whatever
  // host and port the RPC settings point at.
  const std::string url = "http://127.0.0.1:" + std::to_string(app.ctx.ports.node_rpc) + "/";
  const std::string body =
      Json{{"id", 1}, {"method", "getwalletinfo"}, {"params", Json::array()}, {"wallet", wallet}}.dump(
          -1, ' ', false, Json::error_handler_t::replace);
  const auto key = read_cookie_key(app.ctx.base_dir, "main");

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return err("send: cannot create an HTTP client");
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  std::string response;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // never through a proxy from the environment
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kLookupTimeoutMs);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (key) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, "x");
    curl_easy_setopt(c, CURLOPT_PASSWORD, key->c_str());
  }
  if (CURLcode rc = curl_easy_perform(c); rc != CURLE_OK)
    return err(std::string("send: ") + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));

  Json doc;
  try {
    doc = Json::parse(response);
  } catch (const Json::exception& e) {
    return err(std::string("decode: ") + e.what());
  }
  if (doc.is_object()) {
    if (auto e = doc.find("error"); e != doc.end() && e->is_object()) {
      if (auto m = e->find("message"); m != e->end() && m->is_string()) return err(m->get<std::string>());
    }
    if (auto r = doc.find("result"); r != doc.end() && r->is_object()) {
      if (auto a = r->find("address"); a != r->end() && a->is_string()) return a->get<std::string>();
    }
  }
  return err("getwalletinfo: no address field");
}

Json address_value(App& app, const std::string& origin) {
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> wallet;
  for (;;) {
    wallet = app.state.active_wallet.copy();
    if (wallet) break;
    if (std::chrono::steady_clock::now() - start >= app.ctx.timings.ext_address_wait)
      return Json{{"error", "no wallet selected — open a wallet in the Quorlane app and try again"}};
    std::this_thread::sleep_for(kWalletPoll);
  }
  auto address = current_address(app, *wallet);
  if (!address) return Json{{"error", "wallet RPC failed: " + address.error()}};
  return Json{{"address", *address}, {"origin", origin}};
}

}  // namespace quorlane::proxy::extension
