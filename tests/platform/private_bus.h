#pragma once
// A D-Bus daemon of the test's own, with no services to start on demand, so that
// nothing on it can reach the real user's keyring or devices.
#include <gio/gio.h>

#include <filesystem>
#include <string>

#include "core/glib_ptr.h"
#include "support/test_support.h"

namespace quorlane::testing {

class PrivateBus {
 public:
  PrivateBus() = default;
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() {
    if (daemon_) {
      g_subprocess_force_exit(daemon_.get());
      g_subprocess_wait(daemon_.get(), nullptr, nullptr);
    }
  }

  // False when dbus-daemon cannot be started here.
  bool start(const std::filesystem::path& dir) {
    const std::filesystem::path config = dir / "bus.conf";
    write_text(config,
               "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    const std::string config_arg = "--config-file=" + config.string();
    ErrorSlot e;
    daemon_.reset(g_subprocess_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE),
        &e.out, "dbus-daemon", config_arg.c_str(), "--nofork", "--print-address=1", nullptr));
    if (!daemon_) return false;
    GObjectPtr<GDataInputStream> out(g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_.get())));
    GCharPtr line(g_data_input_stream_read_line(out.get(), nullptr, nullptr, nullptr));
    if (!line || !*line.get()) return false;
    address_ = line.get();
    return true;
  }

  const std::string& address() const { return address_; }

 private:
  GObjectPtr<GSubprocess> daemon_;
  std::string address_;
};

}  // namespace quorlane::testing
