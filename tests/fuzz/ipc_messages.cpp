// One extension request body: the reply process_ipc_message gives without the
// user, and the checks each kind runs once it has an origin.
#include <nlohmann/json.hpp>

#include "extension/ipc.h"
#include "extension/messages.h"
#include "fuzz_support.h"
#include "wallet_app.h"

using namespace quorlane;
using Json = nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Application& app = fuzz::wallet_app();
  const std::string_view body = fuzz::as_text(data, size);

  Json reply = extension::process_ipc_message(body, app);
  FUZZ_CHECK(reply.is_object());
  const std::string encoded = extension::encode_reply(reply);
  FUZZ_CHECK(Json::parse(encoded, nullptr, /*allow_exceptions=*/false) == reply);

  // The same request from an origin, whatever it said: the parameter checks.
  Json request = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded() || !request.is_object()) return 0;
  auto type = request.find("type");
  if (type == request.end() || !type->is_string()) return 0;
  auto handed = extension::check_request(request, type->get<std::string>(), "https://fuzz.example");
  if (handed) {
    FUZZ_CHECK(handed->params.is_object());
    FUZZ_CHECK(handed->event.rfind("ext://", 0) == 0);
    (void)extension::encode_reply(handed->params);
  } else {
    FUZZ_CHECK(!handed.error().empty());
  }
  return 0;
}
