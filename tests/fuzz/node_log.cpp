// What the node writes on its standard output, through the wallet's own
// reader: a stand-in qnd (a shell script beside the wallet) writes the input
// and exits, and the node log must then hold exactly its lines: split at line
// feeds, a complete line's carriage return dropped, text that is not UTF-8
// mended, empty lines skipped, the newest 500 kept. append_log gets the input
// directly as well.
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <thread>

#include "core/application.h"
#include "core/node.h"
#include "util/utf8.h"
#include "fuzz_support.h"

using namespace quorlane;

namespace {

namespace fs = std::filesystem;

// The lines the log should gain, oldest first.
std::vector<std::string> expected_lines(std::string_view text, bool from_reader) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string kept = from_reader ? utf8::lossy(line) : std::string(line);
    if (!kept.empty()) out.push_back(std::move(kept));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

Application& app() {
  static Application* a = [] {
    fuzz::silence_stdout();
    const fs::path home = fuzz::scratch_dir() / "home";
    RuntimeContext ctx = RuntimeContext::for_home(home);
    ctx.resource_dir = fuzz::scratch_dir() / "bin";
    fs::create_directories(ctx.resource_dir);
    // No restart while the input is checked; stopping ends the wait.
    ctx.timings.node_restart_pause = Millis(3'600'000);
    ctx.timings.exit_stop_wait = Millis(20'000);
    const fs::path qnd = ctx.resource_dir / "qnd";
    {
      std::ofstream out(qnd);
      out << "#!/bin/sh\nexec /bin/cat " << (fuzz::scratch_dir() / "output").string() << "\n";
    }
    ::chmod(qnd.c_str(), 0755);
    return new Application(std::move(ctx), Settings{});
  }();
  return *a;
}

std::vector<std::string> node_lines(Application& a) {
  std::vector<std::string> out;
  for (const auto& l : *a.state.logs.lock()) {
    if (l.rfind("[quorlane] started qnd (pid ", 0) == 0 || l == "[quorlane] qnd exited (code 0)") continue;
    out.push_back(l);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  AppState direct{Settings{}};
  append_log(direct, text);
  {
    auto want = expected_lines(text, false);
    auto logs = direct.logs.lock();
    FUZZ_CHECK(logs->size() == std::min<std::size_t>(want.size(), kNodeLogLines));
    FUZZ_CHECK(std::equal(logs->begin(), logs->end(), want.end() - static_cast<std::ptrdiff_t>(logs->size())));
  }

  Application& a = app();
  {
    std::ofstream out(fuzz::scratch_dir() / "output", std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  a.state.logs.lock()->clear();
  a.state.stopping.store(false);
  start_node(a);
  // The stand-in has written everything once it has exited, which its
  // watcher records by clearing the pid (the log line may already have been
  // pushed out by the lines read after it).
  for (int i = 0; i < 20000 && a.state.node_pid.lock()->has_value(); ++i) std::this_thread::sleep_for(Millis(1));
  // Ends the watcher's wait for a restart and waits for both readers.
  stop_node(a);
  auto want = expected_lines(text, true);
  auto got = node_lines(a);
  for (const auto& l : got) FUZZ_CHECK(utf8::valid(l) && l.find('\n') == std::string::npos);
  // Two lines of our own share the 500.
  if (want.size() + 2 <= kNodeLogLines) FUZZ_CHECK(got == want);
  else FUZZ_CHECK(got.size() <= kNodeLogLines);
  return 0;
}
