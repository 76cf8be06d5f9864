#pragma once
// The JSON-RPC bridge to the node: the page's rpc_call, sent through the HTTP
// loop of the curl runtime.
#include <optional>
#include <string>
#include <string_view>

#include "core/application.h"
#include "core/curl_runtime.h"
#include "core/http_loop.h"

namespace quorlane {

// The page's JSON-RPC call: {method, params, wallet?}. Always answers an object
// ({result} / {error, errorCode} / {error}); fails only for bad arguments.
void rpc_call(Application& app, const Json& args, const Reply& reply);

// A node reply body as JSON, or the JSON reader's description of why it is not.
Result<Json> rpc_reply_document(std::string_view body);

// Maps a node reply body (any bytes) to the answer object; never throws.
Json rpc_answer_from_body(std::string_view body);

// The request body: compact JSON with sorted keys.
std::string rpc_body(const std::string& method, const Json& params, const std::optional<std::string>& wallet);

void register_rpc_commands(CommandTable& table);

}  // namespace quorlane
