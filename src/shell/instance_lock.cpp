#include "shell/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include "core/settings.h"
#include "util/log.h"

namespace quorlane::shell {

std::optional<UniqueFd> take_instance_lock(const std::filesystem::path& base_dir) {
  ensure_base_dir(base_dir);
  auto path = base_dir / "quorlane.lock";
  // Close-on-exec, so the node never inherits the lock and outlives us holding it.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    say("cannot open the instance lock " + quorlane::quoted(path.string()));
    return UniqueFd();
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return fd;
}

}  // namespace quorlane::shell
