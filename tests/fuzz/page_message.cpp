// A message from the page as the GTK host reads it (the script's value as
// JSON): either a command call whose name is a string and whose arguments are
// whatever the message held under "args" (an empty object when nothing), or a
// refusal with a reason; the call, written out again, reads as the same call.
#include "fuzz_support.h"
#include "shell/page_bridge.h"

using namespace quorlane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto call = shell::read_page_call(fuzz::as_text(data, size));
  if (!call) {
    FUZZ_CHECK(!call.error().empty());
    return 0;
  }
  const std::string again =
      Json{{"cmd", call->cmd}, {"args", call->args}}.dump(-1, ' ', false, Json::error_handler_t::strict);
  auto reread = shell::read_page_call(again);
  FUZZ_CHECK(reread && reread->cmd == call->cmd && reread->args == call->args);
  return 0;
}
