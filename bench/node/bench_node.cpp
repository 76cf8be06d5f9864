// The node bridge against the cheapest way to ask the node the same thing: a
// raw HTTP POST of the same body on a kept connection (libcurl, blocking).
//
// 1. In process: rpc_call's median round trip against the raw POST's, the CPU
//    the wallet spends per call against the CPU the node spends per raw call,
//    and the CPU the HTTP loop's thread takes while nothing is asked.
// 2. Five bursts of 256 concurrent calls while 64 calls wait on a node that
//    never answers.
// 3. From outside, through the loopback web host (two HTTP hops): the same
//    comparison of time and CPU, and a burst of 256 concurrent /invoke calls
//    from a client that keeps its connections against the same burst with
//    "Connection: close".
//
// Runs against the node beside it (build/bin/qnd) and the loopback web host
// (build/bin/quorlane-webhost), which the build makes before this; a part
// that cannot run fails the benchmark. Prints each measurement as it is
// taken, then the verdicts; exits 0 when every target is met, 1 on a miss
// (the line says by how much) or a failure, 2 when the machine was too busy
// for a verdict (load_average.h).
#include <curl/curl.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../load_average.h"
#include "core/commands.h"
#include "core/curl_handles.h"
#include "core/node.h"
#include "core/rpc.h"
#include "support/child.h"
#include "support/fixture_servers.h"
#include "support/test_support.h"
#include "util/http_server.h"

namespace q = quorlane;
using quorlane::bench::Better;
using Clock = std::chrono::steady_clock;

namespace {

quorlane::bench::Verdicts* g_verdicts = nullptr;

double load_average() { return g_verdicts->load(); }
// All of this benchmark's targets are upper limits.
void judge(const char* what, double got, double limit, const char* unit = "") {
  g_verdicts->judge(what, got, unit, limit, Better::lower);
}
void fail(const std::string& what) { g_verdicts->fail(what); }

// CPU time (ns) a thread has run, from the scheduler's own accounting.
std::uint64_t task_cpu_ns(const std::string& task_dir) {
  std::ifstream in(task_dir + "/schedstat");
  std::uint64_t ns = 0;
  in >> ns;
  return ns;
}

// CPU time (ns) of every thread of a process, or of those whose name is `only`.
std::uint64_t process_cpu_ns(pid_t pid, const char* only = nullptr) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::uint64_t total = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string task = dir + "/" + e->d_name;
      if (only) {
        std::string name;
        std::getline(std::ifstream(task + "/comm"), name);
        if (name != only) continue;
      }
      total += task_cpu_ns(task);
    }
    ::closedir(d);
  }
  return total;
}

// CPU of two processes over calls made two ways, A and B, in alternating
// blocks, so that a change in the machine's speed during the run weighs on
// both ways alike (as in the round-trip figures); each way's figures are the
// sums over its blocks.
struct CpuByWay {
  std::uint64_t first_ns[2] = {0, 0}, second_ns[2] = {0, 0};  // [way]
  double seconds[2] = {0, 0};
};
CpuByWay cpu_in_alternating_blocks(pid_t first, pid_t second, int calls_each,
                                   const std::function<void()>& way_a, const std::function<void()>& way_b) {
  constexpr int kBlocks = 10;
  CpuByWay r;
  for (int block = 0; block < kBlocks; ++block) {
    for (int way = 0; way < 2; ++way) {
      const auto t0 = Clock::now();
      const std::uint64_t f0 = process_cpu_ns(first), s0 = second > 0 ? process_cpu_ns(second) : 0;
      for (int i = 0; i < calls_each / kBlocks; ++i) (way == 0 ? way_a : way_b)();
      r.first_ns[way] += process_cpu_ns(first) - f0;
      if (second > 0) r.second_ns[way] += process_cpu_ns(second) - s0;
      r.seconds[way] += std::chrono::duration<double>(Clock::now() - t0).count();
    }
  }
  return r;
}

// The first child of `parent` whose command name is `name`.
std::optional<pid_t> child_named(pid_t parent, const std::string& name) {
  std::optional<pid_t> found;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      const auto open = line.find('('), close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
      if (ppid == parent && line.substr(open + 1, close - open - 1) == name) {
        found = pid;
        break;
      }
    }
    ::closedir(d);
  }
  return found;
}

// One call, waited for as the web host waits for an /invoke.
q::CommandResult call_once(q::Application& app, const q::Json& args) {
  return q::testing::invoke(app, "rpc_call", args, std::chrono::minutes(10));
}

// The bridge keeps the node's cookie key between calls, but reads the file
// again on every call while its times are under a second old (file times
// have a coarse tick, so a rewrite within it could not be told apart). A node
// that has just started has just written its cookie: waiting for that second
// to pass measures the calls as a wallet makes them for as long as its node
// runs, not the first second after each start.
void wait_for_settled_cookie(const std::filesystem::path& file) {
  if (!q::testing::wait_for_file_times_older_than(file, std::chrono::milliseconds(1050)))
    std::printf("note: the cookie file %s kept changing; calls read it afresh\n", file.c_str());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::size_t append_to(char* d, size_t sz, size_t n, void* u) {
  static_cast<std::string*>(u)->append(d, sz * n);
  return sz * n;
}

// A blocking POST client on one kept connection.
class KeptPoster {
 public:
  KeptPoster(const std::string& url, std::string body, const std::optional<std::string>& key)
      : url_(url), body_(std::move(body)), key_(key) {
    q::curl::global_init();
    headers_.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    easy_.reset(curl_easy_init());
    CURL* e = easy_.get();
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, append_to);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply_);
    if (key_) {
      curl_easy_setopt(e, CURLOPT_USERNAME, "x");
      curl_easy_setopt(e, CURLOPT_PASSWORD, key_->c_str());
    }
  }
  // True when the answer holds `expect`.
  bool post(const char* expect) {
    reply_.clear();
    code_ = curl_easy_perform(easy_.get());
    return code_ == CURLE_OK && reply_.find(expect) != std::string::npos;
  }
  // The last answer, or libcurl's words for why there was none.
  std::string reply() const {
    return code_ == CURLE_OK ? reply_ : std::string("no answer: ") + curl_easy_strerror(code_);
  }

 private:
  std::string url_, body_;
  std::optional<std::string> key_;
  q::curl::SlistPtr headers_;
  q::curl::EasyPtr easy_;
  std::string reply_;
  CURLcode code_ = CURLE_OK;
};

struct Burst {
  std::vector<double> sorted;  // each call's latency, us
  int good = 0;
  double seconds = 0, issue_ms = 0;
  double pct(int p) const { return sorted[(sorted.size() * static_cast<std::size_t>(p)) / 100]; }
};

// 256 calls issued back to back; each call's latency runs from its issue to its answer.
Burst burst(q::Application& app, const q::Json& args) {
  std::mutex m;
  std::condition_variable cv;
  int done = 0;
  Burst r;
  std::vector<double> latency(256, 0.0);
  const auto t0 = Clock::now();
  for (int i = 0; i < 256; ++i) {
    const auto issued = Clock::now();
    q::invoke_handler(app, "rpc_call", args, q::Reply([&, i, issued](q::CommandResult c) {
                        const double us =
                            std::chrono::duration<double, std::micro>(Clock::now() - issued).count();
                        std::lock_guard g(m);
                        latency[static_cast<std::size_t>(i)] = us;
                        if (c.ok() && c->contains("result")) ++r.good;
                        // Only the last answer wakes the waiting thread.
                        if (++done == 256) cv.notify_all();
                      }));
  }
  r.issue_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::unique_lock lk(m);
  // A burst that is not over in time leaves its missing calls at zero and
  // counted as failed; the callbacks must not outlive this frame.
  if (!cv.wait_for(lk, std::chrono::seconds(60), [&] { return done == 256; })) {
    std::fprintf(stderr, "a burst was not answered within 60 s\n");
    std::exit(1);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.sorted = latency;
  std::sort(r.sorted.begin(), r.sorted.end());
  return r;
}

// 256 concurrent POSTs of `body` to `url` through one multi handle, which
// keeps its connections between bursts unless `close` asks the server to end
// each one. Seconds until the last answer; answers without `expect` are counted.
double invoke_burst(CURLM* multi, const std::string& url, const std::string& body, bool close, int& bad) {
  constexpr int kCalls = 256;
  struct One {
    q::curl::EasyPtr easy;
    std::string reply;
  };
  static q::curl::SlistPtr keep(curl_slist_append(nullptr, "Content-Type: application/json"));
  static q::curl::SlistPtr closing = [] {
    q::curl::SlistPtr h(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_slist_append(h.get(), "Connection: close");
    return h;
  }();
  std::vector<One> calls(kCalls);
  const auto t0 = Clock::now();
  for (auto& c : calls) {
    c.easy.reset(curl_easy_init());
    CURL* e = c.easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, close ? closing.get() : keep.get());
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 60000L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, append_to);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &c.reply);
    curl_multi_add_handle(multi, e);
  }
  int running = kCalls;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& c : calls) {
    if (c.reply.find("\"result\"") == std::string::npos) ++bad;
    curl_multi_remove_handle(multi, c.easy.get());
  }
  return s;
}

// Part 3: the web host with its own development node, from outside.
void through_the_web_host(const std::string& method) {
  q::testing::TempDir home;
  const std::uint16_t port = q::testing::free_port(), rpc_port = q::testing::free_port();
  const std::string exe = (q::testing::bin_dir() / "quorlane-webhost").string();
  q::testing::ChildOptions options;
  options.env = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin", "GSETTINGS_BACKEND=keyfile",
                 "XDG_CONFIG_HOME=" + (home.path() / ".config").string()};
  options.in = options.err = q::testing::Stdio::inherit();
  std::vector<std::string> args = {exe,
                                   "--port",
                                   std::to_string(port),
                                   "--node-rpc-port",
                                   std::to_string(rpc_port),
                                   "--node-dns-port",
                                   std::to_string(q::testing::free_port()),
                                   "--proxy-http-port",
                                   std::to_string(q::testing::free_port()),
                                   "--proxy-socks-port",
                                   std::to_string(q::testing::free_port())};
  std::unique_ptr<q::testing::Child> host;
  try {
    host = std::make_unique<q::testing::Child>(args, options);
  } catch (const std::exception&) {
    fail("could not start " + exe);
    return;
  }

  const std::string invoke_url = "http://127.0.0.1:" + std::to_string(port) + "/invoke";
  const std::string invoke_body =
      q::Json{{"cmd", "rpc_call"}, {"args", {{"method", method}, {"params", q::Json::array()}}}}.dump();
  KeptPoster page(invoke_url, invoke_body, std::nullopt);
  if (!q::testing::wait_until([&] { return page.post("\"result\""); }, std::chrono::seconds(60))) {
    fail("the web host's node did not answer within 60 s (last answer: " + page.reply() + ")");
    return;
  }
  const auto node = child_named(host->pid(), "qnd");
  wait_for_settled_cookie(q::cookie_path_for(home.path() / ".quorlane", "main"));
  const auto key = q::read_cookie_key(home.path() / ".quorlane", "main");
  KeptPoster raw("http://127.0.0.1:" + std::to_string(rpc_port) + "/",
                 q::rpc_body(method, q::Json::array(), std::nullopt), key);
  for (int i = 0; i < 200; ++i) {
    (void)page.post("\"result\"");
    (void)raw.post("\"result\"");
  }
  std::vector<double> hops, direct;
  for (int i = 0; i < 1000; ++i) {
    const auto t0 = Clock::now();
    const bool a = page.post("\"result\"");
    const auto t1 = Clock::now();
    const bool b = raw.post("\"result\"");
    const auto t2 = Clock::now();
    if (!a || !b) {
      fail(std::string("a call ") + (a ? "straight to the node" : "through the web host") +
           " failed: " + (a ? raw : page).reply());
      return;
    }
    hops.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    direct.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  // CPU: the web host's over 2000 page calls, the node's over 2000 raw calls,
  // in alternating blocks.
  constexpr int kCpuCalls = 2000;
  const CpuByWay cpu = cpu_in_alternating_blocks(
      host->pid(), node.value_or(0), kCpuCalls, [&] { (void)page.post("\"result\""); },
      [&] { (void)raw.post("\"result\""); });
  const double host_us = static_cast<double>(cpu.first_ns[0]) / 1000.0 / kCpuCalls;
  const double node_us = node ? static_cast<double>(cpu.second_ns[1]) / 1000.0 / kCpuCalls : 0;
  const double ratio = median(hops) / median(direct);
  std::printf(
      "through the web host (load %.1f): /invoke median %.1f us against a raw POST on a kept connection %.1f "
      "us, "
      "ratio %.3f (limit 2.5); web host CPU per call %.1f us, node CPU per raw call %.1f us, ratio %.2f "
      "(limit "
      "3)\n",
      load_average(), median(hops), median(direct), ratio, host_us, node_us,
      node_us > 0 ? host_us / node_us : 0);
  judge("through the web host: /invoke / raw POST", ratio, 2.5);
  if (!node) {
    fail("the web host's node process was not found");
  } else {
    judge("through the web host: web host CPU / node CPU per call", host_us / node_us, 3.0);
  }

  // 256 concurrent calls from a client that keeps its connections, against the
  // same with a connection per call; three bursts each, medians.
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> kept(curl_multi_init(), &curl_multi_cleanup),
      fresh(curl_multi_init(), &curl_multi_cleanup);
  curl_multi_setopt(kept.get(), CURLMOPT_MAXCONNECTS, 512L);
  int bad = 0;
  std::vector<double> kept_s, close_s;
  q::bench::OwnLoad own(g_verdicts->watch());
  for (int round = 0; round < 3; ++round) {
    close_s.push_back(invoke_burst(fresh.get(), invoke_url, invoke_body, true, bad));
    kept_s.push_back(invoke_burst(kept.get(), invoke_url, invoke_body, false, bad));
  }
  const double kept_m = median(kept_s), close_m = median(close_s);
  std::printf(
      "256 concurrent /invoke calls (load %.1f): kept-alive client %.3f s (bursts %.3f %.3f %.3f), "
      "Connection: close %.3f s, ratio %.2f (limit 2); %d calls without a result\n",
      load_average(), kept_m, kept_s[0], kept_s[1], kept_s[2], close_m, kept_m / close_m, bad);
  judge("kept-alive burst / Connection: close burst", kept_m / close_m, 2.0);
  judge("/invoke calls of the bursts without a result", bad, 0);
}

// Parts 1 and 2 against a node of this process's own, then part 3; returns
// early when a part cannot run, having said so.
void run_parts() {
  q::testing::TempDir home;
  q::CurlRuntime runtime;
  q::Application app(q::testing::test_context(home.path()), q::Settings{});
  app.runtime = &runtime;
  app.ctx.timings.rpc_attempt_timeout = q::Timings{}.rpc_attempt_timeout;  // the shipped time-out
  q::register_rpc_commands(app.commands);

  for (const char* exe : {"qnd", "quorlane-webhost"}) {
    if (!std::filesystem::exists(q::testing::bin_dir() / exe)) {
      fail((q::testing::bin_dir() / exe).string() + " is missing; build it first");
      return;
    }
  }
  const std::string method = "getblockcount";
  q::start_node(app);
  struct StopNode {
    q::Application& app;
    bool stopped = false;
    void now() {
      if (!stopped) q::stop_node(app);
      stopped = true;
    }
    ~StopNode() { now(); }
  } stop_node{app};
  const bool ready = q::testing::wait_until(
      [&] {
        auto logs = app.state.logs.copy();
        for (const auto& l : logs)
          if (l.find("P2P listening") != std::string::npos) return true;
        return false;
      },
      std::chrono::seconds(60));
  const pid_t node_pid = static_cast<pid_t>(app.state.node_pid.copy().value_or(0));
  if (!ready || node_pid <= 0) {
    fail("the development node did not come up within 60 s");
    return;
  }
  const q::Json args = {{"method", method}, {"params", q::Json::array()}};
  const auto key = q::get_api_key(app.ctx.base_dir, app.state.settings.copy());
  const std::string url = "http://127.0.0.1:" + std::to_string(app.ctx.ports.node_rpc) + "/";
  auto raw = std::make_unique<KeptPoster>(url, q::rpc_body(method, q::Json::array(), std::nullopt), key);

  wait_for_settled_cookie(q::cookie_path_for(app.ctx.base_dir, "main"));
  // Warm both paths up, then alternate them so drift hits both alike.
  for (int i = 0; i < 200; ++i) {
    (void)call_once(app, args);
    (void)raw->post("\"result\"");
  }
  const int rounds = 1000;
  std::vector<double> bridge, direct;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto r = call_once(app, args);
    auto t1 = Clock::now();
    bool ok = raw->post("\"result\"");
    auto t2 = Clock::now();
    if (!r.ok() || !r->contains("result") || !ok) {
      fail(std::string("a round trip failed: ") + (!r.ok() ? "rpc_call: " + r.error()
                                                   : !ok   ? "raw POST: " + raw->reply()
                                                           : "rpc_call: " + r->dump()));
      return;
    }
    bridge.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    direct.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  const double mb = median(bridge), md = median(direct), ratio = mb / md;
  std::printf(
      "round trip median (load %.1f): bridge %.1f us; raw POST on a kept connection (libcurl) %.1f us; ratio "
      "%.3f (limit 1.25)\n",
      load_average(), mb, md, ratio);
  judge("bridge / raw POST on a kept connection", ratio, 1.25);

  // CPU per call: the whole wallet process (the calling thread and the HTTP
  // loop) per rpc_call, and the node per raw call, in alternating blocks.
  constexpr int kCpuCalls = 2000;
  {
    // Both processes also run on their own while nothing is asked (the node's
    // chain and mining, the wallet's reader of the node's output): that share,
    // measured over a quiet second, is not the calls'.
    const auto q0 = Clock::now();
    const std::uint64_t qs0 = process_cpu_ns(::getpid()), qn0 = process_cpu_ns(node_pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double quiet_s = std::chrono::duration<double>(Clock::now() - q0).count();
    const double self_idle = static_cast<double>(process_cpu_ns(::getpid()) - qs0) / quiet_s;  // ns per s
    const double node_idle = static_cast<double>(process_cpu_ns(node_pid) - qn0) / quiet_s;
    auto per_call = [&](std::uint64_t ns, double idle_rate, double seconds) {
      return std::max(0.0, static_cast<double>(ns) - idle_rate * seconds) / 1000.0 / kCpuCalls;
    };
    const CpuByWay cpu = cpu_in_alternating_blocks(
        ::getpid(), node_pid, kCpuCalls, [&] { (void)call_once(app, args); },
        [&] { (void)raw->post("\"result\""); });
    const double wallet_us = per_call(cpu.first_ns[0], self_idle, cpu.seconds[0]);
    const double node_bridge_us = per_call(cpu.second_ns[0], node_idle, cpu.seconds[0]);
    const double node_us = per_call(cpu.second_ns[1], node_idle, cpu.seconds[1]);
    const double raw_client_us = per_call(cpu.first_ns[1], self_idle, cpu.seconds[1]);
    std::printf(
        "CPU per call (load %.1f; quiet shares taken out: wallet %.2f %%, node %.2f %% of a core): wallet "
        "%.1f us per rpc_call (node %.1f us for it); node %.1f us per raw call (its client %.1f us); wallet "
        "/ "
        "node %.2f (limit 1.5)\n",
        load_average(), self_idle / 1e7, node_idle / 1e7, wallet_us, node_bridge_us, node_us, raw_client_us,
        wallet_us / node_us);
    judge("wallet CPU per call / node CPU per raw call", wallet_us / node_us, 1.5);
  }
  // The kept connection would hold the node's stop at the end.
  raw.reset();

  // The loop's thread while nothing is asked: a kept connection's idle limit
  // passes within the window, so its sweep is counted too.
  {
    const std::uint64_t before = process_cpu_ns(::getpid(), q::kLoopThreadName);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double idle_ms = static_cast<double>(process_cpu_ns(::getpid(), q::kLoopThreadName) - before) / 1e6;
    std::printf("HTTP loop thread while idle (load %.1f): %.3f ms of CPU in 10 s (limit 1 ms)\n",
                load_average(), idle_ms);
    judge("HTTP loop thread CPU in 10 s idle", idle_ms, 1.0, "ms");
  }

  // 64 calls held by a node that never answers, 256 healthy calls at once.
  q::testing::SilentNode silent;
  q::Application silent_app(q::testing::test_context(home.path()), q::Settings{});
  silent_app.runtime = &runtime;
  silent_app.ctx.ports.node_rpc = silent.port();
  q::register_rpc_commands(silent_app.commands);
  for (int i = 0; i < 64; ++i)
    q::invoke_handler(silent_app, "rpc_call", args, q::Reply([](q::CommandResult) {}));
  q::testing::wait_until([&] { return runtime.http().in_flight() >= 64; });

  // Five bursts, one after another: the figure is the median burst's, so that
  // one burst caught by the scheduler does not decide it; every call of every
  // burst counts for the slowest and for the answers.
  constexpr int kBursts = 5;
  std::vector<Burst> bursts;
  {
    q::bench::OwnLoad own(g_verdicts->watch());
    for (int b = 0; b < kBursts; ++b) bursts.push_back(burst(app, args));
  }
  std::vector<double> ratios;
  int good = 0;
  double worst = 0;
  for (int b = 0; b < kBursts; ++b) {
    const Burst& r = bursts[static_cast<std::size_t>(b)];
    std::printf(
        "burst %d: 256 concurrent calls beside 64 waiting on a silent node: %d/256 answered with a result, "
        "%.0f calls/s (issuing took %.1f ms); latency p10 %.0f median %.0f p90 %.0f p99 %.0f us (%.2fx the "
        "median), slowest %.0f us\n",
        b + 1, r.good, 256 / r.seconds, r.issue_ms, r.pct(10), r.pct(50), r.pct(90), r.pct(99),
        r.pct(99) / r.pct(50), r.sorted.back());
    ratios.push_back(r.pct(99) / r.pct(50));
    good += r.good;
    worst = std::max(worst, r.sorted.back());
  }
  const double p99_ratio = median(ratios);
  std::printf(
      "median burst (load %.1f): p99 %.2fx the median (limit 5x); slowest call of all %.0f us (limit "
      "200000)\n",
      load_average(), p99_ratio, worst);
  judge("concurrent calls of the bursts without a result", 256 * kBursts - good, 0);
  judge("burst p99 / median", p99_ratio, 5.0, "x");
  judge("slowest call of the bursts", worst / 1000, 200.0, "ms");
  stop_node.now();

  through_the_web_host(method);
}

}  // namespace

int main() {
  // Lines in the order they happen, the verdicts' among them.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  quorlane::bench::Verdicts verdicts;
  g_verdicts = &verdicts;
  run_parts();
  return verdicts.finish();
}
