/*
 * Waits by polling the thread's own eventfd together with any lent descriptor, so the waiter does
 * lent work until notify sets the flag. Without an eventfd it uses a condition variable and drops
 * lent work. Starting sets a thread-local borrower and restores the previous one, so starts can
 * nest.
 */
#include "core/answer_wait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

#include "util/fd.h"

namespace quorlane {

namespace {

using Clock = std::chrono::steady_clock;

thread_local Borrower* g_starting = nullptr;

// One per waiting thread, made on its first wait: a wait costs no descriptor of its own.
int thread_wake_fd() {
  // If eventfd fails the value is -1, and waits on this thread fall back to the condition
  // variable.
  thread_local UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return fd.get();
}

}  // namespace

AnswerWait::AnswerWait() : wake_fd_(thread_wake_fd()) {}

AnswerWait::~AnswerWait() { finish(); }

Borrower::Starting::Starting(Borrower& borrower) : previous_(std::exchange(g_starting, &borrower)) {}
Borrower::Starting::~Starting() { g_starting = previous_; }

Borrower* Borrower::starting() { return g_starting; }

void AnswerWait::wake_locked() {
  if (finished_) return;
  if (wake_fd_ < 0) {
    cv_.notify_one();
  } else if (asleep_) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
}

void AnswerWait::notify() {
  std::lock_guard g(m_);
  notified_ = true;
  wake_locked();
}

void AnswerWait::nudge() {
  std::lock_guard g(m_);
  wake_locked();
}

bool AnswerWait::wait_until(Clock::time_point until) {
  if (wake_fd_ < 0) {
    lent_.reset();
    std::unique_lock lk(m_);
    return cv_.wait_until(lk, until, [&] { return notified_; });
  }
  for (;;) {
    {
      std::unique_lock g(m_);
      if (notified_) {
        g.unlock();
        // Nothing is left to do for an answer that has come.
        lent_.reset();
        return true;
      }
      // Set under the mutex right after notified_ is checked, so a notify from then on writes to
      // the eventfd and poll returns at once.
      asleep_ = true;
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
    nfds_t n = 1;
    if (lent_) {
      if (lent_->watch(fds[1]))
        n = 2;
      else
        lent_.reset();
    }
    int timeout = -1;
    if (until != Clock::time_point::max()) {
      // Rounded up so poll never ends early: 1.2 ms left waits 2 ms.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
    }
    const int r = timeout == 0 ? 0 : ::poll(fds, n, timeout);
    {
      std::lock_guard g(m_);
      asleep_ = false;
      if (notified_) continue;
    }
    if (r == 0 && Clock::now() >= until) return false;
    if (r < 0) continue;  // a signal
    if (fds[0].revents) {
      std::uint64_t v;
      // Draining the counter keeps the next poll from returning at once.
      [[maybe_unused]] ssize_t got = ::read(wake_fd_, &v, sizeof v);
    }
    // The answer this brings is stored and notified on this very thread.
    if (n == 2 && fds[1].revents) lent_->ready(fds[1].revents);
  }
}

// A later notify then writes nothing to the eventfd, which this thread's later waits reuse.
void AnswerWait::finish() {
  lent_.reset();
  std::lock_guard g(m_);
  finished_ = true;
}

}  // namespace quorlane
