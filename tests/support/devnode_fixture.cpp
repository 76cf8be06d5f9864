/*
 * Runs the development node qnd as a child process and talks JSON-RPC to it over HTTP with
 * libcurl. start picks two free loopback ports and launches qnd with short auction phases. It then
 * polls until the node's cookie file appears and an RPC call succeeds, and the cookie text becomes
 * the password of every later call. register_names drives each name through open, bid, reveal,
 * register and update, mining blocks between the steps.
 */
#include "support/devnode_fixture.h"

#include <curl/curl.h>

#include <stdexcept>

#include "support/test_support.h"

namespace quorlane::testing {
using nlohmann::json;

std::unique_ptr<DevNode> DevNode::start(const std::filesystem::path& qnd,
                                        const std::filesystem::path& datadir) {
  // With no binary there is no node: callers get null and can skip.
  if (!std::filesystem::exists(qnd)) return nullptr;
  auto n = std::unique_ptr<DevNode>(new DevNode());
  n->rpc_port_ = free_port();
  n->dns_port_ = free_port();
  n->child_ = std::make_unique<Child>(std::vector<std::string>{qnd.string(),
                                                               "--network",
                                                               "main",
                                                               "--datadir",
                                                               datadir.string(),
                                                               "--rpc-port",
                                                               std::to_string(n->rpc_port_),
                                                               "--dns-port",
                                                               std::to_string(n->dns_port_),
                                                               "--log-level",
                                                               "error",
                                                               "--block-interval-ms",
                                                               "600000",
                                                               "--auction-open-blocks",
                                                               "2",
                                                               "--auction-bidding-blocks",
                                                               "3",
                                                               "--auction-reveal-blocks",
                                                               "3",
                                                               "--coinbase-maturity",
                                                               "2"});
  bool up = wait_until(
      [&] {
        std::error_code ec;
        auto cookie = datadir / ".cookie";
        if (!std::filesystem::exists(cookie, ec)) return false;
        // The cookie is read again on each poll, with trailing CR and LF stripped, because it may
        // not exist yet or may not be complete.
        n->key_ = read_text(cookie);
        while (!n->key_.empty() && (n->key_.back() == '\n' || n->key_.back() == '\r')) n->key_.pop_back();
        try {
          n->call("getblockcount", json::array());
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(15));
  // On failure the node is dropped, and its Child ends the process.
  return up ? std::move(n) : nullptr;
}

namespace {
// Returning the full size tells curl that every byte was taken; any other count aborts the
// transfer.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}
}  // namespace

json DevNode::call(const std::string& method, const json& params, const std::optional<std::string>& wallet) {
  json body = {{"id", 1}, {"method", method}, {"params", params}};
  // The wallet goes as a top-level field of the request body, beside method and params.
  if (wallet) body["wallet"] = *wallet;
  std::string request = body.dump(), response;
  std::string url = "http://127.0.0.1:" + std::to_string(rpc_port_) + "/";
  std::string auth = "x:" + key_;
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERPWD, auth.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  // Keeps proxy environment variables from diverting loopback calls.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Freed before any throw below, so a failed call leaks no handle.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || status != 200) throw std::runtime_error("rpc " + method + " failed");
  json reply = json::parse(response);
  if (reply.contains("error") && !reply["error"].is_null())
    throw std::runtime_error("rpc " + method + ": " + reply["error"].dump());
  // Malformed JSON makes parse throw; a reply without a result gives null.
  return reply["result"];
}

void DevNode::register_names(const std::map<std::string, json>& records) {
  const std::string w = "names";
  call("createwallet", {w});
  const std::string address = call("getwalletinfo", json::array(), w)["address"].get<std::string>();
  auto mine = [&](int blocks) { call("generatetoaddress", {blocks, address}); };
  // The block counts line up with the phases set in start: 4 first, above the coinbase maturity of
  // 2, then 3 after opening (open phase 2), 4 after bidding (phase 3) and 4 after revealing (phase
  // 3).
  mine(4);
  for (const auto& [name, _] : records) call("sendopen", {name}, w);
  mine(3);
  for (const auto& [name, _] : records) call("sendbid", {name, 1, 2}, w);
  mine(4);
  for (const auto& [name, _] : records) call("sendreveal", {name}, w);
  mine(4);
  for (const auto& [name, _] : records) call("sendregister", {name}, w);
  mine(1);
  // Names whose records are empty are registered without an update.
  for (const auto& [name, recs] : records)
    if (!recs.empty()) call("sendupdate", {name, {{"records", recs}}}, w);
  mine(1);
}

}  // namespace quorlane::testing
