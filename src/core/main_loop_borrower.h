#pragma once
// The thread of a GLib main loop cannot block for an answer, but it can watch
// what the command it starts is waiting for. Lent to it, the connection a
// request went out on is watched by the main loop's own poll and its reply is
// read there, so the reply neither wakes the HTTP loop's thread nor has to be
// handed back across threads.
#include <glib.h>

#include <atomic>
#include <memory>

#include "core/answer_wait.h"
#include "core/glib_ptr.h"

namespace quorlane {

class MainLoopBorrower final : public Borrower {
 public:
  // Made, used and finished on the thread that runs `context` (the default
  // main context when null). Destroying it on another thread is safe once
  // it has finished.
  explicit MainLoopBorrower(GMainContext* context = nullptr);
  ~MainLoopBorrower() override;
  MainLoopBorrower(const MainLoopBorrower&) = delete;
  MainLoopBorrower& operator=(const MainLoopBorrower&) = delete;

  bool wants_work() const override { return !lent_ && !finished_; }
  void lend(std::unique_ptr<LentWork> work) override;
  // Any thread: the main loop looks again at what the lent work waits for.
  void nudge() override;

  // The answer has come (or is no longer wanted): what is still lent goes
  // back to its owner. Safe from within the lent work's own callbacks, which
  // must not destroy the borrower itself.
  void finish();

 private:
  struct Source;
  static GSourceFuncs source_funcs_;

  // On the main loop's thread, from the source.
  void refresh();
  void ready(GIOCondition condition);
  void give_back();

  GMainContextPtr context_;
  GSourcePtr source_;
  gpointer tag_ = nullptr;  // the descriptor the source watches, if any
  int fd_ = -1;
  std::unique_ptr<LentWork> lent_;
  std::atomic<bool> rewatch_{false};
  bool finished_ = false;
  bool in_ready_ = false;
};

}  // namespace quorlane
