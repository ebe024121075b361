// Events to the page listeners and the native ones, and the page calls still in flight.
#include "shell/gtk/event_delivery.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <functional>
#include <string_view>

#include "shell/event.hpp"
#include "shell/gtk/window.hpp"

namespace tavelo::shell {

Result<void> App::emit(Event event) {
  // The message was checked and written when the event was made; it goes to the page as it is.
  impl_->events->push(std::move(event));
  return {};
}

bool App::has_room_for_events() const { return impl_->events->has_room(); }

void App::when_room_for_events(std::function<void()> ready) {
  impl_->events->when_room(std::move(ready));
}

void App::listen(std::string event, std::function<void(const std::string&)> handler) {
  impl_->native_listeners.push_back(NativeListener{std::move(event), std::move(handler)});
}

void App::Impl::release_page_calls(const GtkAppWindow* window, bool keep_current_page) {
  // Taken out first: an event that is over may hand the next one to the page at once, which
  // adds calls to the list.
  std::vector<std::shared_ptr<PageCall>> released;
  std::erase_if(page_calls, [&](const std::shared_ptr<PageCall>& call) {
    if (call->window != window) return false;
    if (keep_current_page && call->generation == window->page_generation()) return false;
    released.push_back(call);
    return true;
  });
  for (const auto& call : released) call->event.reset();
}

void App::Impl::window_destroyed(GtkAppWindow* window) {
  release_page_calls(window, false);
  std::erase_if(page_listeners, [&](const PageListener& l) {
    auto w = l.window.lock();
    return !w || w.get() == window;
  });
  bool any_open =
      std::any_of(windows.begin(), windows.end(), [](const auto& w) { return !w->closed(); });
  if (!any_open && running) gtk_main_quit();
}

void App::Impl::page_changed(GtkAppWindow* window) {
  release_page_calls(window, true);
  // The listeners of the document that was replaced are gone with it.
  std::erase_if(page_listeners, [&](const PageListener& l) {
    auto w = l.window.lock();
    return !w || (w.get() == window && l.generation != window->page_generation());
  });
}

void App::Impl::deliver_event(const Event& event, const std::optional<std::string>& target_label,
                              EventQueue::Done done) {
  const std::string& message = event.message();
  std::erase_if(page_calls, [](const std::shared_ptr<PageCall>& call) { return !call->event; });
  auto event_done = std::make_shared<EventDone>(std::move(done));
  // Copied first: a handler may add or remove listeners.
  auto listeners = page_listeners;
  for (const auto& l : listeners) {
    if (l.event != event.name()) continue;
    auto w = l.window.lock();
    if (!w || w->closed() || w->page_generation() != l.generation) continue;
    if (target_label && w->label() != *target_label) continue;
    auto call = std::make_shared<PageCall>(w.get(), w->page_generation(), event_done);
    page_calls.push_back(call);
    w->deliver(l.callback, message, [weak = std::weak_ptr<PageCall>(call)] {
      if (auto over = weak.lock()) over->event.reset();
    });
  }
  if (target_label) return;
  auto natives = native_listeners;
  for (const auto& n : natives) {
    if (n.event == event.name()) n.handler(std::string(event.payload()));
  }
}

void GtkAppWindow::deliver(std::int64_t callback, std::string_view message_json,
                           std::function<void()> done) {
  if (view_ == nullptr) {
    if (done) done();
    return;
  }
  // One function for every message, which the page compiles once; the message is its argument.
  // A script of its own for each message was compiled and kept by the web process, which grew
  // with every event: by 15 MiB over a meeting of 2400 transcript lines.
  static constexpr std::string_view body =
      "window.__TAVELO_IPC__ && window.__TAVELO_IPC__.deliver(callback, JSON.parse(message));";
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "callback", g_variant_new_int64(callback));
  // The message is UTF-8 JSON text, as EventWriter and the facilities write it.
  g_variant_dict_insert_value(
      &arguments, "message",
      g_variant_new_take_string(g_strndup(message_json.data(), message_json.size())));
  using Done = std::function<void()>;
  GAsyncReadyCallback finished = nullptr;
  gpointer data = nullptr;
  if (done) {
    // WebKit completes every call, with an error when the page's handler threw, the page was
    // replaced or the view went; the result is not needed, only that the call is over.
    finished = +[](GObject* view, GAsyncResult* result, gpointer data) {
      std::unique_ptr<Done> done(static_cast<Done*>(data));
      GError* error = nullptr;
      auto value = GRef<JSCValue>::adopt(webkit_web_view_call_async_javascript_function_finish(
          WEBKIT_WEB_VIEW(view), result, &error));
      GErrorPtr failed(error);
      (*done)();
    };
    data = std::make_unique<Done>(std::move(done)).release();
  }
  webkit_web_view_call_async_javascript_function(
      view_, body.data(), static_cast<gssize>(body.size()), g_variant_dict_end(&arguments), nullptr,
      nullptr, nullptr, finished, data);
}

}  // namespace tavelo::shell
