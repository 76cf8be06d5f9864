/*
 * Test helpers that stand up a real wallet in a temporary home and talk to it. Wallet builds an
 * Application whose shell is a RecordingShell and registers the extension commands; start_listener
 * first pins both objects in a process-wide list that is never freed, then starts the socket
 * listener. IpcClient speaks the listener's framing, a 4-byte little-endian length then the body,
 * and reads each frame against one deadline. StdoutCapture points file descriptor 1 at a temporary
 * file, FixtureNode is a loopback HTTP server with a settable reply, and RecordingFocus logs focus
 * calls in order.
 */
#include "ext_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "build_info.h"
#include "core/settings.h"
#include "extension/extension_commands.h"
#include "extension/ipc.h"
#include "util/write_all.h"

namespace quorlane::testing {
namespace fs = std::filesystem;

namespace {
// Guards kept(); a function-local static, so it exists before the first start_listener call.
std::mutex& kept_mutex() {
  static std::mutex m;
  return m;
}
// Never destroyed: detached listener threads may still refer to these wallets.
std::vector<std::shared_ptr<void>>& kept() {
  // Allocated with new and never deleted, so no destructor runs at exit while listener threads
  // still use the wallets it holds.
  static auto* v = new std::vector<std::shared_ptr<void>>();
  return *v;
}
}  // namespace

// The shell gets its own shared_ptr so kept() can hold it apart from the Application, which keeps
// only a raw pointer to it.
Wallet::Wallet(const fs::path& home)
    : shell_(std::make_shared<RecordingShell>()),
      app_(std::make_shared<Application>(test_context(home), Settings{})) {
  // Defaults to the test binaries' folder; the Install tests point it elsewhere.
  shell_->resources = bin_dir();
  app_->shell = shell_.get();
  extension::register_extension_commands(app_->commands);
}

// Keys come out in alphabetical order, e.g. info_reply(false) gives
// {"connected":false,"ok":true,"running":true,"version":"<kVersion>"}, and the tests compare these
// exact bytes.
std::string info_reply(bool connected) {
  return std::string(R"({"connected":)") + (connected ? "true" : "false") +
         R"(,"ok":true,"running":true,"version":")" + build_info::kVersion + R"("})";
}

// Updated under the settings lock so the in-memory list and the saved file agree; throws if the
// file cannot be written.
void Wallet::approve(const std::vector<std::string>& origins) {
  auto s = app_->state.settings.lock();
  s->approvedOrigins = origins;
  if (!save_settings(app_->ctx.base_dir, *s)) throw std::runtime_error("cannot save settings");
}

// Pinned before the listener starts, so no accept thread can ever see these objects freed.
void Wallet::start_listener() {
  {
    std::lock_guard g(kept_mutex());
    kept().push_back(app_);
    kept().push_back(shell_);
  }
  extension::start_ipc_listener(*app_);
}

fs::path Wallet::socket() const { return extension::socket_path(*app_); }

// count is 1-based: count 1 waits for a first event and returns events()[0].
std::optional<RecordingShell::Event> Wallet::wait_event(std::size_t count,
                                                        std::chrono::milliseconds timeout) {
  if (!wait_until([&] { return shell_->events().size() >= count; }, timeout)) return std::nullopt;
  return shell_->events()[count - 1];
}

// When connect fails the descriptor is dropped and fd_ stays empty, so connected() reports false.
IpcClient::IpcClient(const fs::path& socket) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) fd_ = std::move(fd);
}

void IpcClient::send_raw(const std::string& bytes) { (void)write_all(fd_.get(), bytes); }

// The length is the body's byte count, written least-significant byte first by le32.
void IpcClient::send_frame(const std::string& body) {
  send_raw(le32(static_cast<std::uint32_t>(body.size())) + body);
}

namespace {
// Reads exactly n bytes before the deadline; false on EOF, error or time-out.
bool read_exact(int fd, char* buf, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < n) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}
}  // namespace

// Header and body share one deadline, so a frame as a whole must arrive within timeout.
std::optional<std::string> IpcClient::read_frame(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  unsigned char h[4];
  if (!read_exact(fd_.get(), reinterpret_cast<char*>(h), 4, deadline)) return std::nullopt;
  // h[3] is widened first because shifting an int-promoted byte of 0x80 or more by 24 would
  // overflow int.
  std::uint32_t n = h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<std::uint32_t>(h[3]) << 24);
  std::string body(n, '\0');
  if (!read_exact(fd_.get(), body.data(), n, deadline)) return std::nullopt;
  return body;
}

// False on time-out, and also when a byte arrives; that byte is consumed and dropped.
bool IpcClient::closed_by_peer(std::chrono::milliseconds timeout) {
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  ssize_t r = ::recv(fd_.get(), &c, 1, 0);
  // Closing with our bytes still unread shows as a reset on this end.
  return r == 0 || (r < 0 && errno == ECONNRESET);
}

// Least-significant byte first: 15 gives 0F 00 00 00, 1048576 gives 00 00 10 00.
std::string le32(std::uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return s;
}

// Flushing first sends text already buffered by stdio to the real stdout rather than into the
// capture; saved_ keeps a copy of the old descriptor for the destructor.
StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  saved_ = ::dup(STDOUT_FILENO);
  int fd = ::open((dir_.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
}

// Flushed before restoring so the last buffered text still lands in the capture file.
StdoutCapture::~StdoutCapture() {
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
}

// Flush first so text still in stdio's buffer is included in the file read back.
std::string StdoutCapture::text() {
  std::fflush(stdout);
  return read_text(dir_.path() / "out");
}

bool StdoutCapture::wait_for(const std::string& needle, std::chrono::milliseconds timeout) {
  return wait_until([&] { return text().find(needle) != std::string::npos; }, timeout);
}

// Each POST is recorded and answered with body_ under m_, so reply_with can change the answer
// while requests arrive; binds to loopback only and throws if the port is taken, then waits until
// the server runs.
FixtureNode::FixtureNode(std::uint16_t port) {
  server_.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(m_);
    Seen s{req.path, req.body, req.get_header_value("Content-Type"), std::nullopt};
    if (req.has_header("Authorization")) s.authorization = req.get_header_value("Authorization");
    seen_.push_back(std::move(s));
    res.set_content(body_, "application/json");
  });
  http::listen_exclusively(server_);
  if (!server_.bind_to_port("127.0.0.1", port)) throw std::runtime_error("fixture node: port taken");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  wait_until([this] { return server_.is_running(); });
}

// Waiting for the server to run first keeps stop() from racing a listen that has not begun.
FixtureNode::~FixtureNode() {
  wait_until([this] { return server_.is_running(); });
  server_.stop();
  thread_.join();
}

void FixtureNode::reply_with(std::string body) {
  std::lock_guard g(m_);
  body_ = std::move(body);
}

std::vector<FixtureNode::Seen> FixtureNode::seen() {
  std::lock_guard g(m_);
  return seen_;
}

// Returns a fixed pid of 4242 so restore_previous_focus can tell whether it got this value back.
std::optional<interfaces::PreviousFocus> RecordingFocus::capture_previous_focus() {
  std::lock_guard g(m_);
  calls_.push_back("capture");
  return interfaces::PreviousFocus{4242, 7u};
}

void RecordingFocus::bring_wallet_to_front(interfaces::Shell*) {
  std::lock_guard g(m_);
  calls_.push_back("front");
}

void RecordingFocus::restore_previous_focus(const std::optional<interfaces::PreviousFocus>& previous) {
  std::lock_guard g(m_);
  // Anything but that captured value, including no value, is recorded as "restore-wrong".
  calls_.push_back(previous && previous->pid == 4242 ? "restore" : "restore-wrong");
}

std::vector<std::string> RecordingFocus::calls() {
  std::lock_guard g(m_);
  return calls_;
}

}  // namespace quorlane::testing
