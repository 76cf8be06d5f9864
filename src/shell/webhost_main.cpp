// quorlane-webhost: the wallet's native side behind a loopback web server, for browser tests.
#include "core/context.h"
#include "core/log.h"
#include "shell/instance_lock.h"
#include "shell/web_host.h"

int main(int argc, char** argv) {
  // Held for the whole run, as the GTK host holds it: a second wallet on this
  // HOME would end the first one's node.
  auto lock = quorlane::shell::take_instance_lock(quorlane::Context::defaults().base_dir);
  if (!lock) {
    quorlane::say("Quorlane is already running for this user");
    return 1;
  }
  return quorlane::shell::webhost_main(argc, argv);
}
