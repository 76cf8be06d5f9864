#pragma once
// Helpers for the proxy core tests: running the openssl tool, certificate
// fixtures made by it, and a child process that ends with the test.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/listen.h"
namespace quorlane::proxy {
class CertAuthority;
}

namespace quorlane::testing {

// The proxy's local authority in `dir`, loaded or created without the lines
// it prints; empty (with a test failure) when that fails.
std::shared_ptr<proxy::CertAuthority> quiet_authority(const std::filesystem::path& dir);

// What a shell command printed and how it ended (not the dispatcher's
// quorlane::CommandResult, which invoke answers with).
struct CommandResult {
  int status = -1;
  std::string output;  // standard output and standard error together
};
// Runs a shell command line made only of the test's own paths and constants.
CommandResult run_command(const std::string& command);

// DER of the first certificate in a PEM file.
std::vector<std::uint8_t> pem_file_to_der(const std::filesystem::path& pem);

// A self-signed certificate from `openssl req` into dir/<stem>.crt and
// dir/<stem>.key. `key` is "ec" (P-256) or "rsa" (2048).
struct CertFiles {
  std::filesystem::path cert, key;
};
CertFiles self_signed(const std::filesystem::path& dir, const std::string& stem, const std::string& key,
                      const std::string& subject_cn, const std::string& dns_san = "");

// A child process (argv[0] searched in PATH) in `cwd` (the test's own when
// empty), its output to /dev/null, ended (SIGTERM, then waited for) when this
// goes away. Throws when it cannot be started.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // True while the process has not exited.
  bool running();

 private:
  pid_t pid_ = -1;
};

// Connects to 127.0.0.1:port; -1 on failure. The socket gets 5 s time-outs.
int connect_loopback(std::uint16_t port);
// Polls until something accepts connections on 127.0.0.1:port.
bool wait_for_listener(std::uint16_t port);

}  // namespace quorlane::testing
