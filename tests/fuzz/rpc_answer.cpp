// A node's reply body to the wallet's JSON-RPC call: always one answer object
// for the page, which must serialise.
#include <nlohmann/json.hpp>

#include "core/rpc.h"
#include "fuzz_support.h"

using namespace quorlane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json answer = rpc_answer_from_body(std::string(fuzz::as_text(data, size)));
  FUZZ_CHECK(answer.is_object());
  FUZZ_CHECK(answer.contains("result") != answer.contains("error"));
  if (answer.contains("error")) FUZZ_CHECK(answer["error"].is_string());
  if (answer.contains("errorCode")) FUZZ_CHECK(answer["errorCode"].is_number_integer());
  (void)answer.dump(-1, ' ', false, Json::error_handler_t::replace);
  return 0;
}
