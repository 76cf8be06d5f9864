// The GTK prompt window: opened and closed from a worker thread, its Cancel
// button and its close box both cancel, a closed prompt never reports a cancel.
#include "platform/gtk/fingerprint_prompt_gtk.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <thread>

namespace quorlane {
namespace {
using namespace std::chrono_literals;

// Runs the main loop until `cond` holds or the time is up.
bool spin_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

GtkWindow* prompt_window() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && g_strcmp0(gtk_window_get_title(w), "Unlock wallet") == 0)
      found = w;
  }
  g_list_free(all);
  return found;
}

void collect(GtkWidget* w, std::vector<GtkWidget*>& out) {
  out.push_back(w);
  if (GTK_IS_CONTAINER(w)) {
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* l = kids; l; l = l->next) collect(GTK_WIDGET(l->data), out);
    g_list_free(kids);
  }
}

class GtkPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    // ctest runs this under Xvfb (scripts/setup installs it): no display is a broken set-up.
    if (!gtk_init_check(nullptr, nullptr)) FAIL() << "broken set-up: no display to open a window on";
    prompt = platform::make_gtk_fingerprint_prompt();
  }
  void show_from_worker() {
    std::thread([this] { prompt->show("Unlock wallet", [this] { ++cancels; }); }).join();
    ASSERT_TRUE(spin_until([] { return prompt_window() != nullptr; }));
  }
  std::unique_ptr<interfaces::FingerprintPrompt> prompt;
  std::atomic<int> cancels{0};
};

TEST_F(GtkPrompt, ShowsTheTextAndCancelsFromItsButton) {
  show_from_worker();
  std::vector<GtkWidget*> widgets;
  collect(GTK_WIDGET(prompt_window()), widgets);
  GtkWidget* button = nullptr;
  bool text_shown = false;
  for (auto* w : widgets) {
    if (GTK_IS_LABEL(w) && g_strcmp0(gtk_label_get_text(GTK_LABEL(w)), "Unlock wallet") == 0)
      text_shown = true;
    if (GTK_IS_BUTTON(w) && g_strcmp0(gtk_button_get_label(GTK_BUTTON(w)), "Cancel") == 0) button = w;
  }
  EXPECT_TRUE(text_shown);
  ASSERT_NE(button, nullptr);
  gtk_button_clicked(GTK_BUTTON(button));
  EXPECT_TRUE(spin_until([] { return prompt_window() == nullptr; }));
  EXPECT_EQ(cancels.load(), 1);
  // The check then ends and closes the prompt, which is already gone.
  std::thread([this] { prompt->close(); }).join();
  spin_until([] { return false; }, 50ms);
  EXPECT_EQ(cancels.load(), 1);
}

TEST_F(GtkPrompt, TheCloseBoxCancelsToo) {
  show_from_worker();
  GdkEvent* ev = gdk_event_new(GDK_DELETE);
  ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(prompt_window()))));
  gtk_main_do_event(ev);
  gdk_event_free(ev);
  EXPECT_TRUE(spin_until([] { return prompt_window() == nullptr; }));
  EXPECT_EQ(cancels.load(), 1);
}

TEST_F(GtkPrompt, ClosingFromTheCheckReportsNoCancel) {
  show_from_worker();
  std::thread([this] { prompt->close(); }).join();
  EXPECT_TRUE(spin_until([] { return prompt_window() == nullptr; }));
  EXPECT_EQ(cancels.load(), 0);
  // Show and close in quick succession leave nothing open.
  std::thread([this] {
    prompt->show("Unlock wallet", [this] { ++cancels; });
    prompt->close();
  }).join();
  spin_until([] { return false; }, 100ms);
  EXPECT_EQ(prompt_window(), nullptr);
  EXPECT_EQ(cancels.load(), 0);
}

}  // namespace
}  // namespace quorlane
