#pragma once
// A request to a node and its outcome, as the HTTP loop takes and answers
// them and as the blocking client runs them.
#include <cstddef>
#include <limits>
#include <optional>
#include <string>

#include "core/runtime_context.h"

namespace quorlane {

struct HttpRequest {
  std::string url;
  std::string body;                     // POSTed as application/json
  std::optional<std::string> password;  // basic authentication as user "x" when set
  Millis timeout{120000};               // for the whole request
  // A reply body longer than this is not read on: the request ends as a reply
  // whose body cannot be read.
  std::size_t max_body = std::numeric_limits<std::size_t>::max();
};

// A reply (any status) or the client's text for why there was none.
struct HttpOutcome {
  bool replied = false;
  bool body_unreadable = false;  // the reply's head arrived, its body did not (`error` says why)
  // No reply, and the request cannot have reached the node: it was never
  // written to a connection (none could be made, or it never got one).
  bool unsent = false;
  long status = 0;
  std::string body;
  std::string error;
};

// The same request on the calling thread, which it blocks until the outcome
// (the blocking client, beside the loop's set-up of requests in http_transfer.cpp).
HttpOutcome http_perform(HttpRequest request);

}  // namespace quorlane
