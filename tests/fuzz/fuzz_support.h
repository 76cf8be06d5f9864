#pragma once
// What the fuzz targets share: a private scratch directory per process, a
// socket pair that feeds a target's bytes to code that reads a connection, and
// the check that turns a broken promise into a crash the fuzzer keeps.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace quorlane::fuzz {

// A directory of this process's own under /tmp, removed when the process ends.
const std::filesystem::path& scratch_dir();

// Sends standard output to /dev/null: the code under test prints its diagnostic
// lines there, and at fuzzing speed they are only noise.
void silence_stdout();

// Runs `serve(fd)` on one end of a connected stream socket pair while the bytes
// are written into the other end, which is then half-closed. Returns what
// `serve` wrote back. `serve` must not close `fd` unless it says so by
// returning true (then the descriptor is no longer ours).
std::string feed_connection(std::span<const std::uint8_t> bytes, const std::function<bool(int fd)>& serve);

[[noreturn]] inline void broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace quorlane::fuzz

// A property the code promises for every input; aborting makes a crash report.
#define FUZZ_CHECK(cond)                                              \
  do {                                                                \
    if (!(cond)) ::quorlane::fuzz::broken(#cond, __FILE__, __LINE__); \
  } while (0)
