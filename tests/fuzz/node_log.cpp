// What the node writes on its standard output, through the wallet's own
// reader: a stand-in qnd (a shell script beside the wallet) writes the input
// and exits, and the node log must then hold exactly its lines: split at line
// feeds, a complete line's carriage return dropped, a line past the cap (a
// small one here, so that short inputs reach it) cut where a character starts
// and marked with its length, text that is not UTF-8 mended, empty lines
// skipped, the newest 500 kept, and the wallet's own two lines about the run
// beside them. append_log gets the input directly as well.
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <thread>

#include "core/application.h"
#include "core/node.h"
#include "fuzz_support.h"
#include "util/files.h"
#include "util/utf8.h"

using namespace quorlane;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLineCap = 64;

// A line as the reader logs it.
std::string logged(std::string_view line) {
  if (line.size() <= kLineCap) return utf8::lossy(line);
  std::size_t cut = kLineCap;
  while (cut > 0 && kLineCap - cut < 3 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  const std::string mark = " [line cut: " + std::to_string(line.size()) + " bytes]";
  return utf8::lossy(std::string(line.substr(0, cut)) + mark);
}

// The lines the log should gain, oldest first.
std::vector<std::string> expected_lines(std::string_view text, bool from_reader) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string kept = from_reader ? logged(line) : std::string(line);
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
    ctx.limits.node_log_line_bytes = kLineCap;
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

// The log is the wallet's line about the start, then the node's lines with
// the wallet's line about the end somewhere among them (its watcher logs the
// exit while the readers may still be draining the pipe), of which the newest
// 500 are kept. The node may write lines that read like the wallet's own.
bool log_matches(const std::vector<std::string>& got, const std::vector<std::string>& want,
                 const std::string& started) {
  const std::string exited = "[quorlane] qnd exited (code 0)";
  std::size_t g = got.size(), w = want.size();
  bool exited_seen = false;
  // From the newest back: the one line of ours is passed over where it stands.
  while (g > 0 && w > 0) {
    if (got[g - 1] == want[w - 1]) {
      --g, --w;
    } else if (!exited_seen && got[g - 1] == exited) {
      exited_seen = true;
      --g;
    } else {
      return false;
    }
  }
  if (w > 0) return got.size() == kNodeLogLines;
  std::vector<std::string> ours = {started};
  if (!exited_seen) ours.push_back(exited);
  const auto left = static_cast<std::ptrdiff_t>(g);
  if (g > ours.size() || !std::equal(got.begin(), got.begin() + left, ours.end() - left)) return false;
  return g == ours.size() || got.size() == kNodeLogLines;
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
    const auto kept = static_cast<std::ptrdiff_t>(logs->size());
    FUZZ_CHECK(std::equal(logs->begin(), logs->end(), want.end() - kept));
  }

  Application& a = app();
  {
    std::ofstream out(fuzz::scratch_dir() / "output", std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  a.state.logs.lock()->clear();
  a.state.stopping.store(false);
  start_node(a);
  // The pid file names the node until stop_node removes it.
  const auto pid = read_file(a.ctx.base_dir / "qnd.pid");
  FUZZ_CHECK(pid.has_value());
  // The stand-in has written everything once it has exited, which its
  // watcher records by clearing the pid (the log line may already have been
  // pushed out by the lines read after it).
  for (int i = 0; i < 60000 && a.state.node_pid.lock()->has_value(); ++i)
    std::this_thread::sleep_for(Millis(1));
  // Ends the watcher's wait for a restart and waits for both readers.
  stop_node(a);
  auto want = expected_lines(text, true);
  std::vector<std::string> got;
  {
    auto logs = a.state.logs.lock();
    got.assign(logs->begin(), logs->end());
  }
  for (const auto& l : got) FUZZ_CHECK(utf8::valid(l) && l.find('\n') == std::string::npos);
  FUZZ_CHECK(log_matches(got, want, "[quorlane] started qnd (pid " + *pid + ")"));
  return 0;
}
