#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "util/fd.h"
#include "util/write_all.h"

namespace quorlane {
namespace fs = std::filesystem;

// One open and plain reads rather than a stream: some files (the node's
// cookie) are read on every call to the node.
std::optional<std::string> read_file(const fs::path& p, std::size_t max_bytes) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > max_bytes) return std::nullopt;
  }
}

namespace {
// A bare file name lives in the current directory.
fs::path dir_of(const fs::path& target) {
  return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

// What the name of a temporary of `target` begins with; six random letters and
// digits follow.
std::string temporary_prefix(const fs::path& target) {
  return "." + target.filename().string() + ".quorlane-tmp-";
}
constexpr std::size_t kRandomPart = 6;
}  // namespace

Status write_file_atomically(const fs::path& target, std::string_view bytes, unsigned mode,
                             const std::function<void()>& before_rename) {
  std::string tmpl = (dir_of(target) / (temporary_prefix(target) + std::string(kRandomPart, 'X'))).string();
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) return err(std::strerror(errno));
  const std::string tmp = tmpl;
  auto fail = [&](std::string why) {
    ::unlink(tmp.c_str());
    return Status(err(std::move(why)));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(std::strerror(errno));
  if (int e = write_all(fd.get(), bytes)) return fail(std::strerror(e));
  if (::fsync(fd.get()) != 0) return fail(std::strerror(errno));
  if (::close(fd.release()) != 0) return fail(std::strerror(errno));
  if (before_rename) before_rename();
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(std::strerror(errno));
  // The rename is done whatever the directory's flush says; it only makes the new
  // name last through a crash.
  if (UniqueFd dir(::open(dir_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
    (void)::fsync(dir.get());
  return {};
}

void remove_leftover_temporaries(const fs::path& target) {
  const std::string prefix = temporary_prefix(target);
  const fs::path dir = dir_of(target);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> leftovers;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + kRandomPart || !name.starts_with(prefix)) continue;
    const bool generated = std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                                       [](unsigned char c) { return std::isalnum(c) != 0; });
    // The writer makes regular files only; a folder or a link of that name is not ours.
    struct stat st;
    if (generated && ::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      leftovers.push_back(it->path());
  }
  for (const auto& p : leftovers) ::unlink(p.c_str());
}

}  // namespace quorlane
