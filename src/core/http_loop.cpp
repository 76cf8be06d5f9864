#include "core/http_loop.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/answer_wait.h"
#include "core/http_transfer.h"
#include "util/fd.h"

namespace quorlane {

using namespace transfer;
using curl::global_init;

namespace {

using Clock = std::chrono::steady_clock;

// Idle connections kept per node at most: each may hold a worker of a node that
// serves connections with threads, and the page's event stream needs one too.
constexpr std::size_t kIdlePerNode = 8;
// Connections open to one node at most. Calls beyond them wait here, oldest
// first, for the next free connection, which costs far less than a connection
// of their own: a burst of calls is served over a few kept connections instead
// of opening (and later dropping) one per call, and never takes every worker
// of a node that serves connections with threads.
constexpr std::size_t kConnectionsPerNode = 16;
// Handles of finished requests kept for reuse.
constexpr std::size_t kSpareHandles = 16;

// What libcurl is told of a socket that is ready.
int curl_select(bool in, bool out, bool error) {
  if (error) return CURL_CSELECT_ERR | CURL_CSELECT_IN | CURL_CSELECT_OUT;
  return (in ? CURL_CSELECT_IN : 0) | (out ? CURL_CSELECT_OUT : 0);
}

}  // namespace

// The loop thread sleeps in epoll_wait on the sockets libcurl asks for and on an
// eventfd. A caller starts its own request under the mutex (libcurl sends at once
// on a reused connection), so the loop is woken only by the node's reply, or when
// a caller needs it sooner than it planned to wake. A caller that finds the mutex
// taken does not wait for it: it leaves its request to the loop, which is awake
// then or is woken for it. The loop never polls: between events it sleeps until
// the earliest of libcurl's deadline, a timer and the next idle connection to
// drop, or for good when there is none. The events of one wake-up are handled as
// one batch, each answer handed out as soon as its reply has been read.
//
// A caller that will wait for its answer (a borrower being started on its
// thread: an AnswerWait, or a main loop's) is lent the connection its request
// goes out on: the socket leaves the loop's epoll set, the caller polls it and
// reads the reply itself, and
// the loop's thread is not woken for it. The socket comes back to the loop
// when the request ends or the caller stops waiting; everything else about the
// request (its time-out, a lost connection) stays the loop's.
struct HttpLoop::Impl : std::enable_shared_from_this<HttpLoop::Impl> {
  using Completion = std::pair<Done, HttpOutcome>;

  // A connection libcurl opened through us, with what decides whether it may be reused.
  struct Conn {
    std::string pool;
    std::size_t key_tag = 0;
    bool watched = false;          // a request is using it
    bool dropped = false;          // shut down; libcurl finds it dead and closes it
    std::uint64_t lent_to = 0;     // the lending that has it now, or 0
    Borrower* borrower = nullptr;  // the thread it is lent to
    // Out of epoll: lent, or idle since a lent request ended (the loop takes it
    // back when it next runs, so a caller's next request on it costs no epoll_ctl).
    bool out = false;
    Clock::time_point idle_since;
  };
  class LentSocket;

  // A request waiting for one of its node's connections to come free.
  struct Waiting {
    std::unique_ptr<Transfer> t;
    Clock::time_point deadline;  // its whole time-out counts from the post
  };
  // The requests of one node: how many run, and those that wait, oldest first.
  struct Node {
    std::size_t running = 0;
    std::list<Waiting> waiting;
  };

  UniqueFd epfd;
  UniqueFd wakefd;
  std::mutex m;  // guards everything below and every call into libcurl
  bool closing = false;
  // When the loop will wake of its own accord (max() when it sleeps with nothing
  // planned); min() while it is awake and will look at the timers again before
  // it sleeps.
  Clock::time_point planned_wake = Clock::time_point::min();
  std::optional<Clock::time_point> curl_deadline;
  std::multimap<Clock::time_point, std::function<void()>> timers;
  std::map<CURL*, std::unique_ptr<Transfer>> active;
  std::vector<std::string> freed;  // nodes whose requests ended while others wait
  // No waiting request runs out of time before this (max() when none waits).
  Clock::time_point waiting_deadline = Clock::time_point::max();
  std::unordered_map<curl_socket_t, Conn> conns;
  // What each socket is registered in epoll for. A kept connection stays
  // registered for input between requests, which spares two epoll_ctl calls a
  // request; input on it while idle means the node closed it.
  std::unordered_map<curl_socket_t, std::uint32_t> in_epoll;
  std::unordered_map<std::string, std::size_t> current_key;
  std::unordered_map<std::string, Node> nodes;
  // Requests posted while the loop (or another caller) held `m`: a caller never
  // waits behind the loop's work on replies, it leaves its request here and the
  // loop starts it, in the order posted, before it next sleeps. Guarded by
  // `intake_m` alone, which is only ever held for a moment.
  std::mutex intake_m;
  std::vector<std::unique_ptr<Transfer>> intake;
  bool intake_closed = false;  // the loop has ended: posts are answered at once
  bool loop_asleep = false;    // in epoll_wait with the intake found empty
  // Handles of finished requests, for the next ones: a new handle costs more
  // than the request itself. Guarded by `spare_m` alone, taken by callers.
  std::mutex spare_m;
  std::vector<EasyPtr> spare;
  // The request a caller is starting on its own thread, and the wait it will
  // read the reply on (null when nobody will wait for it there).
  CURL* lend_easy = nullptr;
  Borrower* lend_wait = nullptr;
  std::uint64_t lendings = 0;
  bool idle_out = false;  // some idle connection is still out of epoll
  Millis idle_limit{2000};
  std::atomic<std::size_t> in_flight{0};
  std::thread thread;
  // Last, so that it goes first: its clean-up closes the connections still
  // kept through on_close, which needs everything above.
  curl::MultiPtr multi;

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakefd.get(), &one, sizeof one);
  }
  void wake_by(Clock::time_point t) {
    if (planned_wake != Clock::time_point::min() && t < planned_wake) {
      planned_wake = Clock::time_point::min();
      wake();
    }
  }
  void refresh_deadline() {
    long ms = -1;
    curl_multi_timeout(multi.get(), &ms);
    if (ms < 0) {
      curl_deadline.reset();
      return;
    }
    curl_deadline = Clock::now() + Millis(ms);
    wake_by(*curl_deadline);
  }

  void drop(curl_socket_t fd, Conn& c) {
    ::shutdown(fd, SHUT_RDWR);
    c.dropped = true;
  }
  // Shuts the idle connections of one node down (all nodes when `pool` is null).
  void drop_idle(const std::string* pool) {
    for (auto& [fd, c] : conns)
      if (!c.watched && !c.dropped && (!pool || c.pool == *pool)) drop(fd, c);
  }
  // Drops idle connections past their time, opened under another key than the
  // node's current one, or beyond the number kept per node; answers when the
  // next one runs out.
  std::optional<Clock::time_point> sweep(Clock::time_point now) {
    std::optional<Clock::time_point> next;
    std::unordered_map<std::string_view, std::size_t> idle_per_pool;
    bool over = false;
    for (auto& [fd, c] : conns) {
      if (c.watched || c.dropped) continue;
      auto key = current_key.find(c.pool);
      if (key == current_key.end() || key->second != c.key_tag || now - c.idle_since >= idle_limit) {
        drop(fd, c);
        continue;
      }
      if (++idle_per_pool[c.pool] > kIdlePerNode) over = true;
      if (!next || c.idle_since + idle_limit < *next) next = c.idle_since + idle_limit;
    }
    if (!over) return next;
    // Past the number kept: the longest idle go first.
    std::vector<std::pair<Clock::time_point, curl_socket_t>> idle;
    for (auto& [fd, c] : conns)
      if (!c.watched && !c.dropped && idle_per_pool[c.pool] > kIdlePerNode)
        idle.emplace_back(c.idle_since, fd);
    std::sort(idle.begin(), idle.end());
    for (auto& [since, fd] : idle) {
      Conn& c = conns[fd];
      auto& n = idle_per_pool[c.pool];
      if (n <= kIdlePerNode) continue;
      drop(fd, c);
      --n;
    }
    return next;
  }

  void reap(std::vector<Completion>& out) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* e = msg->easy_handle;
      const CURLcode code = msg->data.result;
      auto it = active.find(e);
      if (it == active.end()) continue;
      std::unique_ptr<Transfer> t = std::move(it->second);
      active.erase(it);
      HttpOutcome o = outcome_of(*t, code);
      curl_multi_remove_handle(multi.get(), e);
      give_back(std::move(t->easy));
      Node& node = nodes[t->pool];
      --node.running;
      if (!node.waiting.empty()) freed.push_back(t->pool);
      // No reply: the node may have gone or be restarting; nothing kept from before is reused.
      if (!o.replied) drop_idle(&t->pool);
      --in_flight;
      out.emplace_back(std::move(t->done), std::move(o));
    }
  }

  void socket_action(curl_socket_t fd, int events, std::vector<Completion>& out) {
    int running = 0;
    curl_multi_socket_action(multi.get(), fd, events, &running);
    reap(out);
    start_waiting(out);
  }

  // Hands the request to libcurl; it is on the wire (on a kept connection)
  // when this returns.
  void start(std::unique_ptr<Transfer> t, std::vector<Completion>& out) {
    CURL* e = t->easy.get();
    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
      --in_flight;
      out.emplace_back(std::move(t->done), failed("could not start the request", /*unsent=*/true));
      return;
    }
    ++nodes[t->pool].running;
    active.emplace(e, std::move(t));
    int running = 0;
    curl_multi_socket_action(multi.get(), CURL_SOCKET_TIMEOUT, 0, &running);
    reap(out);
  }

  // Starts the requests that waited for a connection that has come free, each
  // with what is left of its time-out.
  void start_waiting(std::vector<Completion>& out) {
    if (freed.empty()) return;
    // Those whose time has run out are answered rather than started.
    expire_waiting(Clock::now(), out);
    while (!freed.empty()) {
      const std::string pool = std::move(freed.back());
      freed.pop_back();
      Node& node = nodes[pool];
      while (node.running < kConnectionsPerNode && !node.waiting.empty()) {
        Waiting w = std::move(node.waiting.front());
        node.waiting.pop_front();
        const auto left = std::chrono::ceil<Millis>(w.deadline - Clock::now());
        curl_easy_setopt(w.t->easy.get(), CURLOPT_TIMEOUT_MS,
                         static_cast<long>(std::max<Millis::rep>(left.count(), 1)));
        start(std::move(w.t), out);
      }
    }
  }

  // Answers the waiting requests whose time-out ran out before a connection
  // came free, with the words libcurl uses for a time-out.
  void expire_waiting(Clock::time_point now, std::vector<Completion>& out) {
    if (now < waiting_deadline) return;
    waiting_deadline = Clock::time_point::max();
    for (auto& [pool, node] : nodes) {
      for (auto it = node.waiting.begin(); it != node.waiting.end();) {
        if (it->deadline > now) {
          waiting_deadline = std::min(waiting_deadline, it->deadline);
          ++it;
          continue;
        }
        std::unique_ptr<Transfer> t = std::move(it->t);
        it = node.waiting.erase(it);
        const auto ms = std::chrono::duration_cast<Millis>(t->request.timeout).count();
        give_back(std::move(t->easy));
        --in_flight;
        // It never had a connection: nothing of it reached the node.
        out.emplace_back(std::move(t->done), failed("Operation timed out after " + std::to_string(ms) +
                                                        " milliseconds with 0 bytes received",
                                                    /*unsent=*/true));
      }
    }
  }

  bool lent(curl_socket_t fd) const {
    auto c = conns.find(fd);
    return c != conns.end() && c->second.lent_to != 0;
  }
  Conn* out_of_epoll(curl_socket_t fd) {
    auto c = conns.find(fd);
    return c != conns.end() && c->second.out ? &c->second : nullptr;
  }
  void add(curl_socket_t fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (::epoll_ctl(epfd.get(), EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST)
      ::epoll_ctl(epfd.get(), EPOLL_CTL_MOD, fd, &ev);
  }
  // A lent socket's events are only noted: its borrower polls for them. One
  // that was only kept out goes back into epoll.
  void watch(curl_socket_t fd, std::uint32_t events) {
    auto [at, fresh] = in_epoll.try_emplace(fd, events);
    if (Conn* c = out_of_epoll(fd)) {
      const bool changed = at->second != events;
      at->second = events;
      if (c->lent_to) {
        // Changed on another thread (a timer of libcurl's): the borrower polls afresh.
        if (changed && c->borrower) c->borrower->nudge();
        return;
      }
      c->out = false;
      add(fd, events);
    } else if (fresh) {
      add(fd, events);
    } else if (at->second != events) {
      at->second = events;
      epoll_event ev{};
      ev.events = events;
      ev.data.fd = fd;
      ::epoll_ctl(epfd.get(), EPOLL_CTL_MOD, fd, &ev);
    }
  }
  void unwatch(curl_socket_t fd) {
    if (in_epoll.erase(fd) && !out_of_epoll(fd)) ::epoll_ctl(epfd.get(), EPOLL_CTL_DEL, fd, nullptr);
  }
  // Before a request whose caller will wait for it is started: the idle
  // connections it may go out on leave epoll first, so the node's reply, which
  // can come before libcurl says which one it used, wakes no loop.
  void take_out_idle(const std::string& pool) {
    for (auto& [fd, c] : conns) {
      if (c.watched || c.out || c.pool != pool) continue;
      if (in_epoll.count(fd)) ::epoll_ctl(epfd.get(), EPOLL_CTL_DEL, fd, nullptr);
      c.out = true;
      idle_out = true;
    }
    // The loop takes them back when it next runs, at the latest by their sweep.
    wake_by(Clock::now() + idle_limit);
  }
  // Idle connections kept out since their lent requests ended are watched again.
  void take_back_idle() {
    if (!std::exchange(idle_out, false)) return;
    for (auto& [fd, c] : conns) {
      if (!c.out || c.lent_to) continue;
      c.out = false;
      if (auto e = in_epoll.find(fd); e != in_epoll.end()) add(fd, e->second);
    }
  }
  // Takes the socket of the request being started out of epoll, for the caller's wait.
  void lend(curl_socket_t fd, Conn& c);

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    auto conn = self->conns.find(fd);
    if (what != CURL_POLL_REMOVE && easy == self->lend_easy && self->lend_wait && conn != self->conns.end())
      self->lend(fd, conn->second);
    if (what == CURL_POLL_REMOVE) {
      if (conn == self->conns.end() || conn->second.dropped) {
        self->unwatch(fd);
      } else {
        // Kept for the next request: watched for input only (an idle socket is
        // always writable).
        self->watch(fd, EPOLLIN);
        conn->second.watched = false;
        conn->second.idle_since = Clock::now();
      }
      return 0;
    }
    self->watch(fd, ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u));
    if (conn != self->conns.end()) {
      conn->second.watched = true;
      // The reply's first segment is acknowledged at once, so a node that leaves
      // Nagle's algorithm on sends the rest without waiting for a delayed ACK.
      if (what & CURL_POLL_IN) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      }
    }
    return 0;
  }

  static curl_socket_t on_open(void* user, curlsocktype, curl_sockaddr* a) {
    auto* t = static_cast<Transfer*>(user);
    auto* self = static_cast<Impl*>(t->loop);
    // libcurl trying a request again on a fresh connection after a kept one ended
    // without a reply: it went out once and is not sent again (see on_prereq), so
    // the node is not even connected to for it.
    if (t->sends > 0) return CURL_SOCKET_BAD;
    int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    Conn c;
    c.pool = t->pool;
    c.key_tag = t->key_tag;
    c.idle_since = Clock::now();
    self->conns[fd] = std::move(c);
    return fd;
  }

  static int on_close(void* user, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(user);
    // A caller may be polling it: the shutdown wakes it, where a close alone
    // would leave the connection open until its poll ends.
    if (self->lent(fd)) ::shutdown(fd, SHUT_RDWR);
    self->unwatch(fd);
    self->conns.erase(fd);
    return ::close(fd);
  }

  void give_back(EasyPtr easy) {
    clear_request(easy.get());
    std::lock_guard s(spare_m);
    if (spare.size() < kSpareHandles) spare.push_back(std::move(easy));
  }
  EasyPtr take_spare() {
    std::lock_guard s(spare_m);
    if (spare.empty()) return nullptr;
    EasyPtr e = std::move(spare.back());
    spare.pop_back();
    return e;
  }

  // Starts a posted request now, or has it wait for one of its node's connections.
  void admit(std::unique_ptr<Transfer> t, std::vector<Completion>& out) {
    // A new key means a node that started afresh: what was kept from before goes.
    auto [key, fresh] = current_key.try_emplace(t->pool, t->key_tag);
    if (!fresh && key->second != t->key_tag) {
      key->second = t->key_tag;
      drop_idle(&t->pool);
    }
    Node& node = nodes[t->pool];
    if (node.running < kConnectionsPerNode && node.waiting.empty()) {
      // On a kept connection the request is on the wire when this returns.
      start(std::move(t), out);
      start_waiting(out);
      refresh_deadline();
    } else {
      const auto deadline = t->posted + t->request.timeout;
      waiting_deadline = std::min(waiting_deadline, deadline);
      wake_by(deadline);
      node.waiting.push_back(Waiting{std::move(t), deadline});
    }
  }

  // Admits what was left in the intake, oldest first. Under `m`.
  void drain_intake(std::vector<Completion>& out) {
    std::vector<std::unique_ptr<Transfer>> taken;
    {
      std::lock_guard q(intake_m);
      if (intake.empty()) return;
      taken.swap(intake);
    }
    for (auto& t : taken) admit(std::move(t), out);
  }

  void prepare(Transfer& t) {
    CURL* e = t.easy.get();
    t.pool = t.request.url;
    t.key_tag = std::hash<std::string>{}(t.request.password ? "k" + *t.request.password : std::string("-"));
    t.loop = this;
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    // The connection outlives the transfer that opened it: its close goes to the loop.
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>((idle_limit.count() + 999) / 1000));
  }

  // Sleeps until an event or `until` (none: no deadline).
  int wait_for_events(epoll_event* events, int max, std::optional<Clock::time_point> until) {
    int timeout = -1;
    if (until) {
      const auto left = std::chrono::ceil<Millis>(*until - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long>(left, 0, std::numeric_limits<int>::max()));
    }
    return ::epoll_wait(epfd.get(), events, max, timeout);
  }

  void run();
};

// A socket lent to a waiting caller; destroyed, it goes back into epoll.
class HttpLoop::Impl::LentSocket final : public LentWork {
 public:
  LentSocket(std::shared_ptr<Impl> loop, curl_socket_t fd, std::uint64_t id)
      : loop_(std::move(loop)), fd_(fd), id_(id) {}
  ~LentSocket() override {
    std::lock_guard g(loop_->m);
    if (auto c = loop_->conns.find(fd_); c != loop_->conns.end() && c->second.lent_to == id_)
      c->second.borrower = nullptr;
    Conn* c = mine();
    if (!c) return;
    c->lent_to = 0;
    if (!c->watched) {
      // Idle: left out until the loop next runs, for the caller's next request.
      loop_->idle_out = true;
      return;
    }
    // The request goes on without its caller: the loop watches it.
    c->out = false;
    if (auto e = loop_->in_epoll.find(fd_); e != loop_->in_epoll.end()) loop_->add(fd_, e->second);
  }
  LentSocket(const LentSocket&) = delete;
  LentSocket& operator=(const LentSocket&) = delete;

  bool watch(pollfd& p) override {
    std::lock_guard g(loop_->m);
    Conn* c = mine();
    // Its request has ended: an idle connection is the loop's to watch.
    if (!c || !c->watched) return false;
    auto e = loop_->in_epoll.find(fd_);
    if (e == loop_->in_epoll.end()) return false;
    p.fd = fd_;
    p.events =
        static_cast<short>(((e->second & EPOLLIN) ? POLLIN : 0) | ((e->second & EPOLLOUT) ? POLLOUT : 0));
    p.revents = 0;
    return true;
  }

  void ready(short revents) override {
    std::vector<Completion> out;
    {
      std::lock_guard g(loop_->m);
      if (!mine()) return;
      loop_->socket_action(fd_,
                           curl_select(revents & (POLLIN | POLLHUP | POLLRDHUP), revents & POLLOUT,
                                       revents & (POLLERR | POLLNVAL)),
                           out);
      // What the loop planned before it slept may no longer be soon enough:
      // libcurl's next deadline, and the sweep of a connection idle from now.
      loop_->refresh_deadline();
      loop_->wake_by(Clock::now() + loop_->idle_limit);
    }
    for (auto& [done, o] : out) done(std::move(o));
  }

 private:
  // The connection while it is still lent by this lending (its number may
  // since belong to another).
  Conn* mine() {
    if (loop_->closing) return nullptr;
    auto c = loop_->conns.find(fd_);
    return c != loop_->conns.end() && c->second.lent_to == id_ ? &c->second : nullptr;
  }

  std::shared_ptr<Impl> loop_;
  curl_socket_t fd_;
  std::uint64_t id_;
};

void HttpLoop::Impl::lend(curl_socket_t fd, Conn& c) {
  Borrower* wait = std::exchange(lend_wait, nullptr);
  if (!wait->wants_work()) return;
  c.lent_to = ++lendings;
  c.borrower = wait;
  if (!c.out && in_epoll.count(fd)) ::epoll_ctl(epfd.get(), EPOLL_CTL_DEL, fd, nullptr);
  c.out = true;
  wait->lend(std::make_unique<LentSocket>(shared_from_this(), fd, c.lent_to));
}

void HttpLoop::Impl::run() {
  std::vector<Completion> out;
  std::vector<std::function<void()>> due;
  epoll_event events[64];
  for (;;) {
    std::optional<Clock::time_point> until;
    {
      std::lock_guard g(m);
      if (closing) break;
      drain_intake(out);
      auto now = Clock::now();
      if (curl_deadline && *curl_deadline <= now) {
        curl_deadline.reset();
        socket_action(CURL_SOCKET_TIMEOUT, 0, out);
      }
      reap(out);
      start_waiting(out);
      now = Clock::now();
      expire_waiting(now, out);
      while (!timers.empty() && timers.begin()->first <= now) {
        due.push_back(std::move(timers.begin()->second));
        timers.erase(timers.begin());
      }
      std::optional<Clock::time_point> next_sweep = sweep(now);
      take_back_idle();
      long ms = -1;
      curl_multi_timeout(multi.get(), &ms);
      curl_deadline = ms < 0 ? std::nullopt : std::optional(now + Millis(ms));
      if (!out.empty() || !due.empty()) {
        planned_wake = Clock::time_point::min();
      } else {
        auto earliest = [&](std::optional<Clock::time_point> t) {
          if (t && (!until || *t < *until)) until = t;
        };
        earliest(curl_deadline);
        if (!timers.empty()) earliest(timers.begin()->first);
        earliest(next_sweep);
        if (waiting_deadline != Clock::time_point::max()) earliest(waiting_deadline);
        planned_wake = until.value_or(Clock::time_point::max());
      }
    }
    if (!out.empty() || !due.empty()) {
      for (auto& [done, o] : out) done(std::move(o));
      out.clear();
      for (auto& fn : due) fn();
      due.clear();
      continue;
    }
    {
      // A request left in the intake since the check above is started first;
      // one left from now on wakes the loop.
      std::lock_guard q(intake_m);
      if (!intake.empty()) continue;
      loop_asleep = true;
    }
    const int n = wait_for_events(events, 64, until);
    {
      std::lock_guard q(intake_m);
      loop_asleep = false;
    }
    std::unique_lock lk(m);
    planned_wake = Clock::time_point::min();
    // Replies first: a call waiting for its answer goes before one whose
    // connection has just been made and which is only now sent.
    std::stable_partition(events, events + std::max(n, 0), [](const epoll_event& e) {
      return (e.events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP | EPOLLERR)) != 0;
    });
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wakefd.get()) {
        std::uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(wakefd.get(), &v, sizeof v);
        continue;
      }
      const std::uint32_t ev = events[i].events;
      // Input on a kept connection nobody uses: the node closed it (or sent
      // what nobody asked for). It is not reused; libcurl closes it when it
      // looks. The event may also be older than the socket now holding its
      // number (a dropped connection closed and a new one opened meanwhile):
      // only a socket that has something to read now is dropped.
      if (auto c = conns.find(fd); c != conns.end() && !c->second.watched) {
        char b;
        const ssize_t peek = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peek >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          unwatch(fd);
          if (!c->second.dropped) drop(fd, c->second);
        }
        continue;
      }
      socket_action(fd, curl_select(ev & (EPOLLIN | EPOLLHUP | EPOLLRDHUP), ev & EPOLLOUT, ev & EPOLLERR),
                    out);
      if (out.empty()) continue;
      // Each answer goes to its caller at once, not after the rest of a long
      // batch of events.
      lk.unlock();
      for (auto& [done, o] : out) done(std::move(o));
      out.clear();
      lk.lock();
    }
  }

  // Shutting down: whatever is running is answered, timers are dropped.
  std::vector<std::pair<Done, bool>> cut;  // each with whether it never went out
  std::multimap<Clock::time_point, std::function<void()>> dropped_timers;
  {
    std::lock_guard g(m);
    for (auto& [e, t] : active) {
      curl_multi_remove_handle(multi.get(), e);
      --in_flight;
      cut.emplace_back(std::move(t->done), t->sends == 0);
    }
    active.clear();
    for (auto& [pool, node] : nodes)
      for (auto& w : node.waiting) {
        --in_flight;
        cut.emplace_back(std::move(w.t->done), true);
      }
    nodes.clear();
    std::lock_guard q(intake_m);
    intake_closed = true;
    for (auto& t : intake) {
      --in_flight;
      cut.emplace_back(std::move(t->done), true);
    }
    intake.clear();
    dropped_timers.swap(timers);
  }
  for (auto& [done, unsent] : cut) done(failed(kShuttingDown, unsent));
  dropped_timers.clear();
}

HttpLoop::HttpLoop() : impl_(std::make_shared<Impl>()) {
  global_init();
  Impl& i = *impl_;
  i.multi.reset(curl_multi_init());
  i.epfd.reset(::epoll_create1(EPOLL_CLOEXEC));
  i.wakefd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = i.wakefd.get();
  ::epoll_ctl(i.epfd.get(), EPOLL_CTL_ADD, i.wakefd.get(), &ev);
  curl_multi_setopt(i.multi.get(), CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  curl_multi_setopt(i.multi.get(), CURLMOPT_SOCKETDATA, impl_.get());
  i.thread = std::thread([this] { impl_->run(); });
  // Named, so that its share of the process's CPU can be told apart.
  ::pthread_setname_np(i.thread.native_handle(), kLoopThreadName);
}

HttpLoop::~HttpLoop() {
  {
    std::lock_guard g(impl_->m);
    impl_->closing = true;
    impl_->wake();
  }
  impl_->thread.join();
  // Closes the connections still kept, through on_close, now rather than when
  // the last socket lent to a caller lets the loop's state go.
  impl_->multi.reset();
}

void HttpLoop::post(HttpRequest request, Done done) {
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  if (!setup(*t, impl_->take_spare()))
    return done(failed("could not create an HTTP request", /*unsent=*/true));
  impl_->prepare(*t);
  t->done = std::move(done);
  t->posted = Clock::now();
  Impl& i = *impl_;
  std::vector<Impl::Completion> out;
  {
    // A caller that will wait for the answer anyway takes the lock, however
    // briefly the loop holds it: started here, its reply is read here too.
    Borrower* wait = Borrower::starting();
    if (wait && !wait->wants_work()) wait = nullptr;
    std::unique_lock g(i.m, std::defer_lock);
    if (wait)
      g.lock();
    else
      g.try_lock();
    if (!g.owns_lock()) {
      // The loop is handling replies (or another caller is starting its
      // request): the request is left for the loop rather than waiting here.
      bool left = false, wake = false;
      {
        std::lock_guard q(i.intake_m);
        if (!i.intake_closed) {
          ++i.in_flight;
          i.intake.push_back(std::move(t));
          left = true;
          wake = i.loop_asleep;
        }
      }
      if (left) {
        if (wake) i.wake();
        return;
      }
      out.emplace_back(std::move(t->done), failed(kShuttingDown, /*unsent=*/true));
    } else if (i.closing) {
      out.emplace_back(std::move(t->done), failed(kShuttingDown, /*unsent=*/true));
    } else {
      ++i.in_flight;
      // Started here rather than on the loop: on a kept connection the request
      // is on the wire before this returns. Requests left earlier go first.
      i.drain_intake(out);
      if (wait) {
        i.lend_easy = t->easy.get();
        i.lend_wait = wait;
        i.take_out_idle(t->pool);
      }
      i.admit(std::move(t), out);
      i.lend_easy = nullptr;
      i.lend_wait = nullptr;
    }
  }
  for (auto& [d, o] : out) d(std::move(o));
}

bool HttpLoop::after(Millis delay, std::function<void()> fn) {
  std::lock_guard g(impl_->m);
  if (impl_->closing) return false;
  const auto when = Clock::now() + delay;
  impl_->timers.emplace(when, std::move(fn));
  impl_->wake_by(when);
  return true;
}

std::size_t HttpLoop::in_flight() const { return impl_->in_flight.load(); }

std::size_t HttpLoop::connections() const {
  std::lock_guard g(impl_->m);
  return impl_->conns.size();
}

void HttpLoop::release_idle() {
  std::lock_guard g(impl_->m);
  impl_->drop_idle(nullptr);
}

void HttpLoop::set_idle_limit(Millis limit) {
  std::lock_guard g(impl_->m);
  impl_->idle_limit = limit;
}

}  // namespace quorlane
