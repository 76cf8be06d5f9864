// A /proc/<pid>/cmdline as the stale-node check reads it: the arguments it
// finds, joined with NUL bytes again, give back the text (a NUL ending the last
// one starts no other), and none of them holds a NUL.
#include "core/node.h"
#include "fuzz_support.h"

using namespace quorlane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::vector<std::string_view> args = proc_cmdline_args(text);
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    FUZZ_CHECK(args[i].find('\0') == std::string_view::npos);
    if (i > 0) joined += '\0';
    joined += args[i];
  }
  FUZZ_CHECK(joined == text || joined + '\0' == text);
  FUZZ_CHECK(text.empty() == args.empty());
  return 0;
}
