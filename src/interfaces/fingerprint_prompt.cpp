/*
 * Supplies a prompt that ignores every show and close, so the cancel callback it is handed is
 * never run.
 */
#include "interfaces/fingerprint_prompt.h"

namespace quorlane::interfaces {
namespace {

class NoPrompt final : public FingerprintPrompt {
 public:
  void show(const std::string&, std::function<void()>) override {}
  void close() override {}
};

}  // namespace

std::unique_ptr<FingerprintPrompt> make_no_prompt() { return std::make_unique<NoPrompt>(); }

}  // namespace quorlane::interfaces
