#include "proxy/net/tls_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quorlane::proxy::net {

const Result<tls::ClientConfig>& accept_all_config() {
  static const Result<tls::ClientConfig> config = tls::ClientConfig::danger_accept_all();
  return config;
}

const Result<tls::ClientConfig>& builtin_roots_config() {
  static const Result<tls::ClientConfig> config = tls::ClientConfig::verified(tls::RootStore::builtin());
  return config;
}

namespace {

// Plaintext gathered from several records before it is written on, so that
// the other side sends one large write instead of one per record.
constexpr std::size_t kRelayBuffer = 128 * 1024;
// A connection quiet this long gives its buffers back until it wakes again.
constexpr int kIdleReleaseMs = 1000;
// How long after the handshakes a connection keeps their buffers for the
// first request: a browser sends it at once, an idle connection never does.
constexpr int kFirstRequestMs = 50;
// Rounds of a full buffer per direction before the other direction's turn.
constexpr int kTurns = 16;

// Relay buffers outlive their connections here, up to a few of them, so a
// new connection takes pages already mapped instead of faulting fresh ones in.
class BufferPool {
 public:
  static constexpr std::size_t kKept = 32;
  std::uint8_t* take() {
    {
      std::lock_guard lock(m_);
      if (!free_.empty()) {
        std::uint8_t* p = free_.back().release();
        free_.pop_back();
        return p;
      }
    }
    return std::make_unique_for_overwrite<std::uint8_t[]>(kRelayBuffer).release();
  }
  void give(std::uint8_t* p) {
    std::unique_ptr<std::uint8_t[]> owned(p);
    std::lock_guard lock(m_);
    if (free_.size() < kKept) free_.push_back(std::move(owned));
  }

 private:
  std::mutex m_;
  std::vector<std::unique_ptr<std::uint8_t[]>> free_;
};

BufferPool& buffer_pool() {
  static BufferPool pool;
  return pool;
}

struct GiveBack {
  void operator()(std::uint8_t* p) const { buffer_pool().give(p); }
};
using RelayBuffer = std::unique_ptr<std::uint8_t[], GiveBack>;
RelayBuffer relay_buffer() { return RelayBuffer(buffer_pool().take()); }

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Gives the kernel back the pages of this thread's stack below the current
// frame. The handshakes ran deep (key exchange, signatures) and left those
// pages resident; an idle connection's thread only needs the frames it is in,
// and anything that runs deeper later gets fresh zero pages.
void release_stack_below_here() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  std::size_t size = 0;
  std::size_t guard = 0;
  const bool ok =
      ::pthread_attr_getstack(&attr, &base, &size) == 0 && ::pthread_attr_getguardsize(&attr, &guard) == 0;
  ::pthread_attr_destroy(&attr);
  if (!ok) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  volatile char here = 0;
  // A page of room under this frame for the call itself and the red zone.
  const std::uintptr_t top = (reinterpret_cast<std::uintptr_t>(&here) - page) & ~(page - 1);
  const std::uintptr_t bottom = (reinterpret_cast<std::uintptr_t>(base) + guard + page - 1) & ~(page - 1);
  if (top > bottom) ::madvise(reinterpret_cast<void*>(bottom), top - bottom, MADV_DONTNEED);
}

enum class Pump { drained, more, ended };

// Reads what `from` can deliver now into buf[0, kRelayBuffer). `more` means
// the buffer is full and there may be more; `drained`, that `from` has
// nothing until its socket is readable again.
Pump fill(tls::Connection& from, std::uint8_t* buf, std::size_t& filled) {
  filled = 0;
  while (filled < kRelayBuffer) {
    auto got = from.read(std::span<std::uint8_t>(buf + filled, kRelayBuffer - filled));
    if (!got) return got.error().kind == tls::ErrorKind::timeout ? Pump::drained : Pump::ended;
    if (*got == 0) return Pump::ended;
    filled += *got;
  }
  return Pump::more;
}

// Moves what `from` can deliver now to `to`, a bounded amount per turn so that
// a busy direction cannot starve the other one.
Pump pump(tls::Connection& from, tls::Connection& to, RelayBuffer& buf) {
  if (!buf) buf = relay_buffer();
  for (int turn = 0; turn < kTurns; ++turn) {
    std::size_t filled = 0;
    const Pump state = fill(from, buf.get(), filled);
    // What came before an end is still delivered.
    if (filled > 0 && !to.write_all(std::span<const std::uint8_t>(buf.get(), filled))) return Pump::ended;
    if (state != Pump::more) return state;
  }
  return Pump::more;
}

}  // namespace

namespace {

enum class Relayed { ended, quiet };

// The relay's loop. With `stop_when_quiet` it returns once the connection has
// been quiet long enough to give its buffers back; otherwise it sleeps on
// until one side speaks again. `fresh`: the handshakes have just ended.
Relayed relay_loop(tls::Connection& browser, tls::Connection& upstream, bool stop_when_quiet, bool fresh) {
  // Taken when data first flows, so a connection that stays quiet after its
  // handshakes holds no buffers at all.
  RelayBuffer buf;
  // Either side may hold input from its handshake that no poll() would
  // announce. A connection woken after a quiet spell looks at both sides.
  bool browser_ready = !fresh || browser.pending() > 0, upstream_ready = !fresh || upstream.pending() > 0;
  // The first wait is short: a connection that stays quiet after it gives
  // the handshakes' buffers and stack pages back.
  int wait_ms = fresh ? kFirstRequestMs : kIdleReleaseMs;
  for (;;) {
    const Pump a = browser_ready ? pump(browser, upstream, buf) : Pump::drained;
    if (a == Pump::ended) return Relayed::ended;
    const Pump b = upstream_ready ? pump(upstream, browser, buf) : Pump::drained;
    // What was read before the upstream's end reaches the browser first.
    if (b == Pump::ended) return Relayed::ended;
    browser_ready = a == Pump::more;
    upstream_ready = b == Pump::more;
    if (browser_ready || upstream_ready) continue;
    pollfd fds[2] = {{browser.fd(), POLLIN, 0}, {upstream.fd(), POLLIN, 0}};
    int r = ::poll(fds, 2, wait_ms);
    wait_ms = kIdleReleaseMs;
    if (r == 0) {
      // Quiet: the buffers go back.
      browser.release_buffers();
      upstream.release_buffers();
      buf.reset();
      if (stop_when_quiet) return Relayed::quiet;
      release_stack_below_here();
      r = ::poll(fds, 2, -1);
    }
    if (r < 0) {
      if (errno != EINTR) return Relayed::ended;
      browser_ready = upstream_ready = true;
      continue;
    }
    // Hang-ups and errors are read too, so that they end the relay.
    browser_ready = fds[0].revents != 0;
    upstream_ready = fds[1].revents != 0;
  }
}

}  // namespace

void tls_relay(tls::Connection& browser, tls::Connection& upstream) {
  set_nonblocking(browser.fd());
  set_nonblocking(upstream.fd());
  (void)relay_loop(browser, upstream, false, true);
}

RelayParking::RelayParking() = default;

RelayParking::~RelayParking() {
  if (thread_.joinable()) {
    {
      std::lock_guard g(m_);
      stopping_ = true;
    }
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  // What is still parked is closed with parked_.
}

void RelayParking::relay(std::unique_ptr<RelayEnds> ends) {
  set_nonblocking(ends->browser->fd());
  set_nonblocking(ends->upstream->fd());
  resume(std::move(ends), true);
}

void RelayParking::resume(std::unique_ptr<RelayEnds> ends, bool fresh) {
  // An ended relay's ends go here.
  if (relay_loop(*ends->browser, *ends->upstream, true, fresh) == Relayed::quiet) park(std::move(ends));
}

void RelayParking::park(std::unique_ptr<RelayEnds> ends) {
  std::unique_lock lk(m_);
  if (!started_) {
    started_ = true;
    epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    bool ok = epoll_.valid() && wake_.valid();
    if (ok) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = nullptr;
      ok = ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) == 0;
    }
    if (ok) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        ok = false;
      }
    }
    failed_ = !ok;
  }
  if (failed_ || stopping_) {
    // Nowhere to wait: the connection waits on its own thread, as without parking.
    lk.unlock();
    resume_here(std::move(ends));
    return;
  }
  RelayEnds* key = ends.get();
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = key;
  const bool watched = ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, ends->browser->fd(), &ev) == 0 &&
                       ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, ends->upstream->fd(), &ev) == 0;
  if (!watched) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, ends->browser->fd(), nullptr);
    lk.unlock();
    resume_here(std::move(ends));
    return;
  }
  parked_.emplace(key, std::move(ends));
}

void RelayParking::resume_here(std::unique_ptr<RelayEnds> ends) {
  // Relays on, sleeping on this thread when quiet.
  (void)relay_loop(*ends->browser, *ends->upstream, false, false);
}

std::size_t RelayParking::parked() const {
  std::lock_guard g(m_);
  return parked_.size();
}

void RelayParking::run() {
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(epoll_.get(), events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::vector<std::unique_ptr<RelayEnds>> woken;
    {
      std::lock_guard g(m_);
      if (stopping_) return;
      for (int i = 0; i < n; ++i) {
        auto* key = static_cast<RelayEnds*>(events[i].data.ptr);
        if (!key) continue;  // the wake-up of the destructor
        // Both sides may have spoken at once: the first event takes it.
        auto it = parked_.find(key);
        if (it == parked_.end()) continue;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, key->browser->fd(), nullptr);
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, key->upstream->fd(), nullptr);
        woken.push_back(std::move(it->second));
        parked_.erase(it);
      }
    }
    for (auto& ends : woken) {
      auto held = std::make_shared<std::unique_ptr<RelayEnds>>(std::move(ends));
      try {
        // When the parking is going away, the connection is closed with it.
        std::thread([weak = weak_from_this(), held] {
          if (auto self = weak.lock()) self->resume(std::move(*held), false);
        }).detach();
      } catch (const std::system_error&) {
        // No thread to be had: the connection is closed, as a new one would be.
      }
    }
  }
}

}  // namespace quorlane::proxy::net
