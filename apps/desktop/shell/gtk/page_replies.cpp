// The answer to each script message of the page, sent back once, on the main thread.
#include <atomic>
#include <memory>

#include "shell/gtk/app_impl.hpp"
#include "shell/gtk/main_context_queue.hpp"
#include "shell/gtk/window.hpp"

namespace tavelo::shell {

namespace {

// The reply of one script message. The page's promise settles when the answer is returned; the
// answer may come from any thread, the reply is used and released on the main thread only. The
// answer (a plain string) is made in the script context that WebKit gave the message: a context of
// the shell's own would start a second script engine in this process for nothing.
class ReplyState {
 public:
  ReplyState(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~ReplyState() {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    if (g_main_context_is_owner(g_main_context_default())) {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    } else {
      post_to_main_context([reply, context] {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    }
  }
  ReplyState(const ReplyState&) = delete;
  ReplyState& operator=(const ReplyState&) = delete;

  static void send(const std::shared_ptr<ReplyState>& self, Answer answer) {
    if (self->answered_.exchange(true)) return;  // exactly one answer reaches the page
    std::string envelope;
    if (answer) {
      envelope =
          "{\"ok\":true,\"value\":" + (answer->empty() ? std::string("null") : *answer) + "}";
    } else {
      Json e = {{"ok", false}, {"error", answer.error()}};
      envelope = e.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    post_to_main_context([self, envelope = std::move(envelope)] {
      auto value = GRef<JSCValue>::adopt(jsc_value_new_string(self->context_, envelope.c_str()));
      webkit_script_message_reply_return_value(self->reply_, value.get());
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

}  // namespace

gboolean GtkAppWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                         WebKitScriptMessageReply* reply, gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  std::string text;
  if (jsc_value_is_string(value)) {
    GCharPtr s(jsc_value_to_string(value));
    if (s) text = s.get();
  }
  auto state = std::make_shared<ReplyState>(reply, jsc_value_get_context(value));
  Responder respond = [state](Answer answer) { ReplyState::send(state, std::move(answer)); };
  w->app_.handle_message(w->shared_from_this(), text, std::move(respond));
  return TRUE;
}

}  // namespace tavelo::shell
