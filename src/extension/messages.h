#pragma once
// One request of the browser extension in, one JSON reply out.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quorlane {
struct Application;
}

namespace quorlane::extension {

// A checked request that needs the user, ready for the approval flows.
struct Handoff {
  std::string kind;   // the request type
  std::string event;  // the page event that announces it
  nlohmann::json params = nlohmann::json::object();
};

// Checks a request other than `info` in the fixed order; the error is the
// reply text of the first check that fails. `origin` is the request's own.
Result<Handoff> check_request(const nlohmann::json& request, const std::string& type,
                              const std::string& origin);

// Never fails: every problem comes back as {"error": text}. May block for as
// long as the user takes to decide.
nlohmann::json process_ipc_message(std::string_view body, Application& app);

}  // namespace quorlane::extension
