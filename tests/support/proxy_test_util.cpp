#include "support/proxy_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "proxy/ca.h"
#include "support/test_support.h"

extern char** environ;

namespace quorlane::testing {

std::shared_ptr<proxy::CertAuthority> quiet_authority(const std::filesystem::path& dir) {
  ::testing::internal::CaptureStdout();
  auto ca = proxy::CertAuthority::load_or_create(dir);
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ca) << (ca ? "" : ca.error());
  return ca ? *ca : nullptr;
}

CommandResult run_command(const std::string& command) {
  CommandResult r;
  std::string full = command + " 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::vector<std::uint8_t> pem_file_to_der(const std::filesystem::path& pem) {
  std::string text = read_text(pem);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) throw std::runtime_error("no certificate in " + pem.string());
  int len = i2d_X509(x, nullptr);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(len));
  unsigned char* o = out.data();
  i2d_X509(x, &o);
  X509_free(x);
  return out;
}

CertFiles self_signed(const std::filesystem::path& dir, const std::string& stem, const std::string& key,
                      const std::string& subject_cn, const std::string& dns_san) {
  CertFiles f{dir / (stem + ".crt"), dir / (stem + ".key")};
  std::string newkey = key == "rsa" ? "-newkey rsa:2048" : "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
  std::string cmd = "openssl req -x509 " + newkey + " -nodes -days 2 -subj /CN=" + subject_cn + " -keyout " +
                    f.key.string() + " -out " + f.cert.string();
  if (!dns_san.empty()) cmd += " -addext subjectAltName=DNS:" + dns_san;
  auto r = run_command(cmd);
  if (r.status != 0) throw std::runtime_error("openssl req failed: " + r.output);
  return f;
}

Child::Child(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool Child::running() {
  if (pid_ <= 0) return false;
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool wait_for_listener(std::uint16_t port) {
  return wait_until([&] {
    int fd = connect_loopback(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  });
}

}  // namespace quorlane::testing
