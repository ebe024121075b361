#include "shell/gtk/main_context_queue.hpp"

#include <glib.h>

#include <memory>

#include "shell/shell.hpp"

namespace tavelo::shell {

// Queues work on the default GLib main context (the GTK loop); safe from any thread.
void post_to_main_context(std::function<void()> work) {
  // Owned by the idle source from here on; its destroy notify frees it.
  auto* boxed = std::make_unique<std::function<void()>>(std::move(work)).release();
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed,
      [](gpointer data) {
        std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(data));
      });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void App::post_to_main(std::function<void()> work) { post_to_main_context(std::move(work)); }

}  // namespace tavelo::shell
