/*
 * Shows the fingerprint prompt as a small GTK dialog with the text and a Cancel button. show and
 * close may be called from any thread; both post their work to the main context, where a single
 * shared PromptState holds the open window and the pending cancel callback. Showing again replaces
 * the window. The cancel callback runs at most once, and only when the user presses Cancel or
 * closes the window while it is still the current one.
 */
#include "platform/gtk/fingerprint_prompt_gtk.h"

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace quorlane::platform {
namespace {

// Touched only on the main thread.
struct PromptState {
  GtkWidget* window = nullptr;
  std::function<void()> on_cancel;

  // The field is cleared before destroying, so anything reached during destruction sees no window.
  void destroy_window() {
    if (!window) return;
    GtkWidget* w = std::exchange(window, nullptr);
    gtk_widget_destroy(w);
  }

  // The user ended the wait: the button or the window's close box.
  void cancelled() {
    // The callback is taken first so it runs at most once, and the window is gone before it runs.
    auto fn = std::exchange(on_cancel, nullptr);
    destroy_window();
    if (fn) fn();
  }
};

// Runs `fn` on the main thread; at once when called there.
void on_main(std::function<void()> fn) {
  // The destroy-notify below frees the task once it has run; with a null context it runs on the
  // default main context, at once when the caller already owns it.
  auto* task = new std::function<void()>(std::move(fn));  // owned by the source below
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

class GtkFingerprintPrompt final : public interfaces::FingerprintPrompt {
 public:
  // The state is shared so that queued tasks can still use it after the prompt object is gone.
  GtkFingerprintPrompt() : state_(std::make_shared<PromptState>()) {}
  // Only queues the close: the window goes away on the main thread.
  ~GtkFingerprintPrompt() override { close(); }

  void show(const std::string& text, std::function<void()> on_cancel) override {
    on_main([state = state_, text, on_cancel = std::move(on_cancel)]() mutable {
      // A new show replaces any open window; the previous cancel callback is dropped without
      // running.
      state->destroy_window();
      state->on_cancel = std::move(on_cancel);
      build_window(state, text);
    });
  }

  void close() override {
    on_main([state = state_] {
      // Clearing the callback first means a programmatic close never runs it.
      state->on_cancel = nullptr;
      state->destroy_window();
    });
  }

 private:
  static void build_window(const std::shared_ptr<PromptState>& state, const std::string& text) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), text.c_str());
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_container_set_border_width(GTK_CONTAINER(window), 18);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    GtkWidget* label = gtk_label_new(text.c_str());
    GtkWidget* cancel = gtk_button_new_with_label("Cancel");
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(box), cancel, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    // The signal handlers hold the state weakly: a closed prompt ignores late clicks.
    auto* weak = new std::weak_ptr<PromptState>(state);
    auto free_weak = [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<PromptState>*>(p); };
    auto* weak2 = new std::weak_ptr<PromptState>(state);
    g_signal_connect_data(cancel, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) {
                            if (auto s = static_cast<std::weak_ptr<PromptState>*>(p)->lock()) s->cancelled();
                          }),
                          weak, free_weak, static_cast<GConnectFlags>(0));
    g_signal_connect_data(window, "delete-event",
                          G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                            if (auto s = static_cast<std::weak_ptr<PromptState>*>(p)->lock()) s->cancelled();
                            return TRUE;  // the state destroys the window itself
                          }),
                          weak2, free_weak, static_cast<GConnectFlags>(0));
    state->window = window;
    gtk_widget_show_all(window);
    // Focus starts on Cancel, so a key press on the dialog activates it.
    gtk_widget_grab_focus(cancel);
  }

  std::shared_ptr<PromptState> state_;
};

}  // namespace

std::unique_ptr<interfaces::FingerprintPrompt> make_gtk_fingerprint_prompt() {
  return std::make_unique<GtkFingerprintPrompt>();
}

}  // namespace quorlane::platform
