// The byte stream of one extension connection: length-prefixed frames in, one
// reply frame per accepted request out, every reply one JSON object.
#include <nlohmann/json.hpp>

#include "extension/ipc.h"
#include "fuzz_support.h"
#include "util/fd.h"
#include "wallet_app.h"

using namespace quorlane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Application& app = fuzz::wallet_app();
  const std::string out = fuzz::feed_connection({data, size}, [&](int fd) {
    (void)extension::handle_ipc_connection(UniqueFd(fd), app);
    return true;
  });

  std::size_t at = 0, replies = 0;
  while (at < out.size()) {
    FUZZ_CHECK(out.size() - at >= 4);
    const auto* h = reinterpret_cast<const unsigned char*>(out.data() + at);
    const std::size_t n = h[0] | h[1] << 8 | h[2] << 16 | static_cast<std::size_t>(h[3]) << 24;
    at += 4;
    FUZZ_CHECK(n > 0 && out.size() - at >= n);
    auto reply = nlohmann::json::parse(out.substr(at, n), nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(reply.is_object());
    at += n;
    ++replies;
  }
  // No more replies than requests: every request costs at least five bytes.
  FUZZ_CHECK(replies * 5 <= size);
  return 0;
}
