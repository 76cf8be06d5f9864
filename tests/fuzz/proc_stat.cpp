// A /proc/<pid>/stat line as the check for an ended node reads it. The first
// byte picks the form: even, the rest is the whole line; odd, the rest is a
// process name (which may hold anything, parentheses and spaces too) put into
// a line of the kernel's shape with the state letter data[0] / 2 % 26 + 'A'.
#include "core/node.h"
#include "fuzz_support.h"

using namespace quorlane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    const std::optional<char> state = proc_stat_state(rest);
    if (state) FUZZ_CHECK(rest.find(*state) != std::string_view::npos);
    return 0;
  }
  const char letter = static_cast<char>('A' + data[0] / 2 % 26);
  const std::string line = "4242 (" + std::string(rest) + ") " + letter + " 1 4242 4242 0 -1 4194560 100 0";
  FUZZ_CHECK(proc_stat_state(line) == letter);
  return 0;
}
