#pragma once
// Runs an external tool by name, with each value as its own argument (no shell),
// standard input empty, and its output captured; waits until it exits.
#include <string>
#include <vector>

#include "util/result.h"

namespace quorlane {

struct ToolOutput {
  int exit_code = -1;  // -1 when it ended by a signal
  std::string out;
  std::string err;
};

// Fails only when the tool cannot be started; the text is the system's reason.
Result<ToolOutput> run_tool(const std::vector<std::string>& argv);

}  // namespace quorlane
