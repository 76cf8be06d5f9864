#pragma once
// What the rest of the wallet needs from the application shell. Two hosts
// implement it: the GTK window and the loopback web host used by browser tests.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quorlane::interfaces {

struct WindowOptions {
  std::string url;
  std::string title;
  int width = 1000;
  int height = 700;
  int min_width = 0;
  int min_height = 0;
  bool decorations = true;
  bool resizable = true;
  std::optional<std::uint32_t> background_rgb;  // 0xRRGGBB
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends a named event with a JSON payload to the page of a window. Any thread.
  // The payload's keys reach the page in the order they were given.
  virtual Status emit(std::string_view window, std::string_view event,
                      const nlohmann::ordered_json& payload) = 0;

  // Window operations by label. Any thread; they run on the main thread.
  virtual Status create_window(const std::string& label, const WindowOptions& options) = 0;
  virtual Status navigate(const std::string& label, const std::string& url) = 0;
  virtual Status unminimize(const std::string& label) = 0;
  virtual Status show(const std::string& label) = 0;
  virtual Status set_focus(const std::string& label) = 0;
  virtual bool has_window(const std::string& label) = 0;

  // Where qnd and quorlane-bridge are installed: the executable's own directory.
  virtual std::filesystem::path resource_dir() const = 0;

  // Runs a function on the main thread (the event-loop thread), soon.
  virtual void run_on_main(std::function<void()> fn) = 0;

  // Asks the application to exit through its normal exit path.
  virtual void quit() = 0;
};

}  // namespace quorlane::interfaces
