#pragma once
// A thread's wait for the answer of a command it starts itself. What the
// command starts on that thread may be lent to the wait: the HTTP loop lends
// the connection its request went out on, and the waiting thread reads the
// reply itself, where otherwise the loop's thread would be woken to read it and
// would then wake this one to hand the answer over.
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace quorlane {

// Work a waiting thread can do meanwhile: one descriptor to wait on, and what
// to do when it is ready. Destroying it gives the work back to its owner.
class LentWork {
 public:
  virtual ~LentWork() = default;
  // The descriptor and events to wait for now; false once nothing is left to do here.
  virtual bool watch(pollfd& p) = 0;
  // The descriptor is ready (`revents` as poll reported them).
  virtual void ready(short revents) = 0;
};

// A thread that will wait for the answer of a command it starts, and so can
// take on what the command starts meanwhile.
class Borrower {
 public:
  virtual ~Borrower() = default;

  // While one lives, what a command starts on this thread may be lent to the borrower.
  class Starting {
   public:
    explicit Starting(Borrower& borrower);
    ~Starting();
    Starting(const Starting&) = delete;
    Starting& operator=(const Starting&) = delete;

   private:
    Borrower* previous_;
  };
  // The borrower of the command being started on this thread, if any.
  static Borrower* starting();

  // On the borrower's thread, while starting: whether work may be lent (none is
  // yet, and the wait goes on), and the lending itself.
  virtual bool wants_work() const = 0;
  virtual void lend(std::unique_ptr<LentWork> work) = 0;
  // From the lender, on another thread: what the lent work waits for has changed.
  virtual void nudge() = 0;
};

// A borrower that blocks its thread until the answer comes.
class AnswerWait final : public Borrower {
 public:
  // Made on the thread that will wait.
  AnswerWait();
  ~AnswerWait() override;
  AnswerWait(const AnswerWait&) = delete;
  AnswerWait& operator=(const AnswerWait&) = delete;

  bool wants_work() const override { return !lent_ && !finished_; }
  void lend(std::unique_ptr<LentWork> work) override { lent_ = std::move(work); }
  void nudge() override;

  // From the answer, on any thread, once it is stored where the waiter looks.
  void notify();
  // On the waiting thread: until notified (true) or past `until` (false), doing
  // the lent work meanwhile.
  bool wait_until(std::chrono::steady_clock::time_point until);
  // The waiter stops waiting: the lent work goes back, and a later notify wakes
  // nobody. Also done when the wait is destroyed.
  void finish();

 private:
  // Wakes the waiter if it sleeps (under `m_`).
  void wake_locked();

  std::mutex m_;                // the flags below, and every write to the wake descriptor
  std::condition_variable cv_;  // only without a wake descriptor
  bool notified_ = false;
  bool asleep_ = false;    // the waiter is in poll: a notify writes to wake it
  bool finished_ = false;  // the waiter has gone: a notify writes nothing
  int wake_fd_;            // the waiting thread's own eventfd (kept for the thread's life), or -1
  std::unique_ptr<LentWork> lent_;
};

}  // namespace quorlane
