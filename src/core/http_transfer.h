#pragma once
// One request's easy handle, as the HTTP loop and the blocking client set it up
// and read its outcome.
#include <curl/curl.h>

#include <chrono>
#include <string>

#include "core/curl_handles.h"
#include "core/http_loop.h"

namespace quorlane::transfer {

using curl::EasyPtr;
using curl::SlistPtr;

// One request's easy handle and what it needs to stay alive while it runs.
struct Transfer {
  HttpRequest request;
  HttpLoop::Done done;
  EasyPtr easy;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  // Which node the request goes to and under which key: a connection opened for
  // it serves later requests only to the same node under the same key.
  std::string pool;
  std::size_t key_tag = 0;
  void* loop = nullptr;  // the loop that runs it, for the socket callbacks
  // When it was posted: its whole time-out counts from then, waiting included.
  std::chrono::steady_clock::time_point posted{};
  // How often libcurl was about to write the request to a connection.
  int sends = 0;
};

// The options every request shares, set once on a new handle.
bool setup_handle(EasyPtr& easy);

// Sets what is the request's own, on a new handle (none given) or on one a
// finished request gave back.
bool setup(Transfer& t, EasyPtr reused = nullptr);

// A finished request's handle, kept for a later one: nothing of the request
// stays pointed at.
void clear_request(CURL* e);

HttpOutcome outcome_of(Transfer& t, CURLcode code);

// An outcome without a reply, for a request that failed before it went out
// (`unsent`) or that may have gone out.
HttpOutcome failed(std::string why, bool unsent);

constexpr const char* kShuttingDown = "the wallet is shutting down";

}  // namespace quorlane::transfer
