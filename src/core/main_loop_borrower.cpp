#include "core/main_loop_borrower.h"

#include <poll.h>

#include <utility>

namespace quorlane {

struct MainLoopBorrower::Source {
  GSource base;
  MainLoopBorrower* owner;
};

namespace {

GIOCondition condition_for(short events) {
  return static_cast<GIOCondition>(((events & POLLIN) ? G_IO_IN : 0) | ((events & POLLOUT) ? G_IO_OUT : 0));
}

short revents_for(GIOCondition c) {
  return static_cast<short>(((c & G_IO_IN) ? POLLIN : 0) | ((c & G_IO_OUT) ? POLLOUT : 0) |
                            ((c & G_IO_HUP) ? POLLHUP : 0) | ((c & G_IO_ERR) ? POLLERR : 0) |
                            ((c & G_IO_NVAL) ? POLLNVAL : 0));
}

}  // namespace

GSourceFuncs MainLoopBorrower::source_funcs_ = {
    // prepare: what the lent work waits for may have changed since the last poll.
    +[](GSource* s, gint* timeout) -> gboolean {
      *timeout = -1;
      reinterpret_cast<Source*>(s)->owner->refresh();
      return FALSE;
    },
    // check
    +[](GSource* s) -> gboolean {
      auto* self = reinterpret_cast<Source*>(s)->owner;
      return self->tag_ && g_source_query_unix_fd(s, self->tag_) != 0;
    },
    // dispatch
    +[](GSource* s, GSourceFunc, gpointer) -> gboolean {
      auto* self = reinterpret_cast<Source*>(s)->owner;
      if (self->tag_) self->ready(g_source_query_unix_fd(s, self->tag_));
      return G_SOURCE_CONTINUE;
    },
    nullptr,
    nullptr,
    nullptr,
};

MainLoopBorrower::MainLoopBorrower(GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_default())) {}

MainLoopBorrower::~MainLoopBorrower() { finish(); }

void MainLoopBorrower::lend(std::unique_ptr<LentWork> work) {
  lent_ = std::move(work);
  if (!source_) {
    source_.reset(g_source_new(&source_funcs_, sizeof(Source)));
    reinterpret_cast<Source*>(source_.get())->owner = this;
    g_source_set_priority(source_.get(), G_PRIORITY_DEFAULT);
    g_source_attach(source_.get(), context_.get());
  }
  // Watched from the next poll of the main loop on: the lender holds its own
  // lock while it lends, which what the work waits for is read under.
  rewatch_ = true;
}

void MainLoopBorrower::nudge() {
  rewatch_ = true;
  g_main_context_wakeup(context_.get());
}

void MainLoopBorrower::refresh() {
  if (!rewatch_.exchange(false) || !lent_) return;
  pollfd p{-1, 0, 0};
  if (!lent_->watch(p)) {
    give_back();
    return;
  }
  const GIOCondition c = condition_for(p.events);
  if (tag_ && fd_ == p.fd) {
    g_source_modify_unix_fd(source_.get(), tag_, c);
    return;
  }
  if (tag_) g_source_remove_unix_fd(source_.get(), tag_);
  tag_ = g_source_add_unix_fd(source_.get(), p.fd, c);
  fd_ = p.fd;
}

void MainLoopBorrower::ready(GIOCondition condition) {
  if (!lent_) return;
  in_ready_ = true;
  lent_->ready(revents_for(condition));
  in_ready_ = false;
  // Reading the reply may change what is waited for, or end the request.
  rewatch_ = true;
  if (finished_) {
    give_back();
    source_.reset();  // GLib holds the source until its dispatch returns
  }
}

void MainLoopBorrower::give_back() {
  if (in_ready_) return;  // after the callback that is running
  if (tag_) g_source_remove_unix_fd(source_.get(), tag_);
  tag_ = nullptr;
  fd_ = -1;
  lent_.reset();
}

void MainLoopBorrower::finish() {
  finished_ = true;
  give_back();
  if (!in_ready_) source_.reset();
}

}  // namespace quorlane
