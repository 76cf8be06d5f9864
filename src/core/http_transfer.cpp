#include "core/http_transfer.h"

#include <algorithm>

namespace quorlane::transfer {

namespace {

// A reply past the request's limit ends the transfer here, before the rest of
// it is read: returning less than was handed in makes libcurl abort.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * n;
  if (bytes > t->request.max_body - std::min(t->body.size(), t->request.max_body)) return 0;
  t->body.append(data, bytes);
  return bytes;
}

// Called each time libcurl is about to write the request to a connection. A
// second time is libcurl trying again on a fresh connection after a kept one
// ended without a reply: the node may have read the request there and acted on
// it (a payment), so it is not sent again and the request ends.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (!t) return CURL_PREREQFUNC_OK;
  return ++t->sends > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// The request headers: the same for every request, built once.
const curl_slist* request_headers() {
  static const SlistPtr headers = [] {
    curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
    // No "Expect: 100-continue" round trip for larger bodies.
    if (h) {
      if (curl_slist* h2 = curl_slist_append(h, "Expect:")) h = h2;
    }
    return SlistPtr(h);
  }();
  return headers.get();
}

}  // namespace

bool setup_handle(EasyPtr& easy) {
  easy.reset(curl_easy_init());
  if (!easy) return false;
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, request_headers());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // The node is local: proxy variables of the environment must not route the key elsewhere.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_prereq);
  return true;
}

bool setup(Transfer& t, EasyPtr reused) {
  if (reused)
    t.easy = std::move(reused);
  else if (!setup_handle(t.easy))
    return false;
  CURL* e = t.easy.get();
  curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t.request.timeout.count()));
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  if (t.request.password) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, "x");
    curl_easy_setopt(e, CURLOPT_PASSWORD, t.request.password->c_str());
  }
  return true;
}

void clear_request(CURL* e) {
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_USERNAME, nullptr);
  curl_easy_setopt(e, CURLOPT_PASSWORD, nullptr);
}

// The answer's error when no connection to the node could be made.
constexpr const char* kCannotConnect = "Cannot connect to the node";
// When a kept connection ended without a reply after the request was written to it.
constexpr const char* kLostAfterSending = "Connection to the node lost after the request was sent";

HttpOutcome outcome_of(Transfer& t, CURLcode code) {
  HttpOutcome o;
  long status = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  o.status = status;
  if (code == CURLE_OK) {
    o.replied = true;
    o.body = std::move(t.body);
  } else if (status != 0) {
    // The reply's head arrived but its body did not: a reply that cannot be read.
    o.replied = true;
    o.body_unreadable = true;
    o.error = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
  } else if (t.sends > 0 &&
             (code == CURLE_COULDNT_CONNECT || (code == CURLE_ABORTED_BY_CALLBACK && t.sends > 1))) {
    // Written to a kept connection that ended without a reply, then not sent again
    // (or libcurl's fresh connection for it failed): the node may have it.
    o.error = kLostAfterSending;
  } else if (code == CURLE_COULDNT_CONNECT) {
    // The client's own words name the address and the milliseconds it tried, and change with
    // its version; the page needs one text to recognise a node that is not there.
    o.error = kCannotConnect;
  } else {
    o.error = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
  }
  // Whatever the error's code (a refused connection, a name that does not
  // resolve, a time-out while connecting): what was never handed to a
  // connection cannot have reached the node.
  o.unsent = !o.replied && t.sends == 0;
  return o;
}

HttpOutcome failed(std::string why, bool unsent) {
  HttpOutcome o;
  o.error = std::move(why);
  o.unsent = unsent;
  return o;
}

}  // namespace quorlane::transfer

namespace quorlane {

HttpOutcome http_perform(HttpRequest request) {
  curl::global_init();
  transfer::Transfer t;
  t.request = std::move(request);
  if (!transfer::setup(t)) return transfer::failed("could not create an HTTP request", /*unsent=*/true);
  return transfer::outcome_of(t, curl_easy_perform(t.easy.get()));
}

}  // namespace quorlane
