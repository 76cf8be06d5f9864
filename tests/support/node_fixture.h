/*
 * Gives each test a temporary home whose bin directory is the resource directory, so a qnd script
 * written by the test stands in for the node, and builds an Application on that home. The
 * destructor kills the pids a test listed, stops the node and fails the test if node threads
 * remain after 10 seconds. The log helpers take snapshots of the application's log for exact-line
 * checks.
 */
#pragma once
// A wallet core rooted at a temporary home whose resource directory holds a qnd
// that the test writes itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/application.h"
#include "core/node.h"
#include "support/test_support.h"

namespace quorlane::testing {

// Ports and timings come from test_context; only resource_dir moves to home/bin.
inline RuntimeContext fake_node_context(const std::filesystem::path& home) {
  RuntimeContext c = test_context(home);
  c.resource_dir = home / "bin";
  return c;
}

class NodeFixture : public ::testing::Test {
 protected:
  // home is declared before app, so the directory exists when app is built from its path.
  NodeFixture() : app(fake_node_context(home.path()), Settings{}) {}
  ~NodeFixture() override {
    // Processes a test registered in to_kill are killed before the node is stopped.
    for (pid_t p : to_kill) ::kill(p, SIGKILL);
    stop_node(app);
    EXPECT_TRUE(wait_for_node_threads(std::chrono::seconds(10))) << "node threads outlived the test";
  }

  std::filesystem::path bin() const { return home.path() / "bin"; }

  // Writes bin/qnd as a shell script with the given body.
  void write_qnd(const std::string& body) { write_script(bin() / "qnd", body); }
  // Mode 0755 makes the script executable, so it can run as qnd.
  static void write_script(const std::filesystem::path& p, const std::string& body) {
    write_text(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }

  // Copies the lines while holding the log lock, so the checks below run without holding it.
  std::vector<std::string> log() {
    auto l = app.state.logs.lock();
    return {l->begin(), l->end()};
  }
  bool log_has(const std::string& line) {
    for (const auto& l : log())
      if (l == line) return true;
    return false;
  }
  int log_count(const std::string& line) {
    int n = 0;
    // Counts exact whole-line matches only.
    for (const auto& l : log()) n += (l == line);
    return n;
  }
  // Polls through wait_until every 10 ms until the line appears or t passes.
  bool wait_log(const std::string& line, std::chrono::milliseconds t = std::chrono::seconds(5)) {
    return wait_until([&] { return log_has(line); }, t);
  }
  std::optional<std::uint32_t> node_pid() { return app.state.node_pid.copy(); }

  TempDir home;
  Application app;
  std::vector<pid_t> to_kill;
};

inline bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace quorlane::testing
