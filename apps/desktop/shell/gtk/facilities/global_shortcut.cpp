// Global shortcuts registered by the page. The key combinations are Control with one key; the
// handler hears { shortcut, state } for each press and release.
#include <cctype>

#include "shell/gtk/facilities/common.hpp"

namespace tavelo::shell {

namespace {

// "Control+K", "Ctrl+KeyK", "CommandOrControl+Enter" -> the W3C code of the key.
Result<std::string> parse_shortcut(std::string_view text) {
  // Splits on every '+' and keeps empty pieces. The loop runs while start <= size, so a trailing
  // '+' still yields a last, empty part: "Control+" gives ["Control", ""], and "+K" gives ["",
  // "K"].
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto plus = text.find('+', start);
    if (plus == std::string_view::npos) plus = text.size();
    parts.emplace_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  // A lone key such as "K", or text ending in '+', is refused here.
  if (parts.size() < 2 || parts.back().empty()) {
    return std::unexpected(fmt::format("{} is not a shortcut: write a modifier and a key, such as Control+K", text));
  }
  bool control = false;
  // Every part but the last must be one of the Control spellings, compared case-insensitively. Any
  // other modifier fails the whole text, even next to Control; so does the empty first part of
  // "+K".
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = parts[i];
    for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (m == "control" || m == "ctrl" || m == "commandorcontrol" || m == "cmdorctrl") {
      control = true;
    } else {
      return std::unexpected(fmt::format(
          "{} cannot be registered: on this desktop global shortcuts use the Control key alone", text));
    }
  }
  if (!control) return std::unexpected(fmt::format("{} has no modifier", text));
  std::string key = parts.back();
  // A single letter maps to its code in either case, "k" -> "KeyK", and a digit "5" -> "Digit5".
  if (key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0]))) {
    return "Key" + std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(key[0]))));
  }
  if (key.size() == 1 && std::isdigit(static_cast<unsigned char>(key[0]))) return "Digit" + key;
  // A few key names are mapped to their codes. Any other text is returned unchanged and is not
  // checked here.
  if (key == "Return") return std::string("Enter");
  if (key == "Left" || key == "Right" || key == "Up" || key == "Down") return "Arrow" + key;
  if (key == "Esc") return std::string("Escape");
  return key;  // already a code ("KeyK", "Enter", "ArrowLeft", "F5", ...)
}

}  // namespace

void add_global_shortcut_facility(FacilityTable& table) {
  // Looks the text up exactly as written, not its parsed code, so "Ctrl+K" is not found after
  // "Control+K".
  table[command_name("global-shortcut", "is_registered")] = [](FacilityCall& call) {
    TAVELO_TRY(shortcut, call.arguments().string("shortcut"));
    call.ok(call.app.page_shortcuts.contains(shortcut));
  };
  table[command_name("global-shortcut", "register")] = [](FacilityCall& call) {
    auto args = call.arguments();
    TAVELO_TRY(shortcuts, args.strings("shortcuts"));
    TAVELO_TRY(handler, args.integer("handler"));
    // Checked before the list is read, so even an empty list fails when there are no shortcuts.
    if (!call.app.shortcuts) {
      call.fail(call.app.shortcuts_error.empty()
                    ? std::string("global shortcuts are not available")
                    : fmt::format("global shortcuts are not available: {}", call.app.shortcuts_error));
      return;
    }
    // Texts are registered one by one. A failure answers at once with an error, but the texts
    // registered before it stay registered.
    for (const auto& text : shortcuts) {
      TAVELO_TRY(code, parse_shortcut(text));
      // The duplicate check is by text, so "Ctrl+K" after "Control+K" passes it and reaches
      // register_shortcut with the same code KeyK.
      if (call.app.page_shortcuts.contains(text)) {
        call.fail(fmt::format("{} is already registered", text));
        return;
      }
      // The desktop's portal holds the application's own combinations, as the X grabs would.
      if (call.app.bound_shortcuts != nullptr && call.app.bound_shortcuts->holds(code)) {
        call.fail(fmt::format("cannot register {}: Control+{} is already registered", text, code));
        return;
      }
      // The handler keeps the Impl pointer and the text, not the entry. It looks the entry up at
      // each key event, so it does nothing once the text is unregistered, and it skips a window
      // that closed or whose page was replaced.
      App::Impl* app = &call.app;
      std::string name = text;
      auto registered = call.app.shortcuts->register_shortcut(code, [app, name](KeyState state) {
        auto it = app->page_shortcuts.find(name);
        if (it == app->page_shortcuts.end()) return;
        auto w = it->second.window.lock();
        if (!w || w->closed() || w->page_generation() != it->second.generation) return;
        // Sends JSON text such as {"shortcut":"Control+K","state":"Pressed"}, with no completion
        // callback.
        w->deliver(it->second.callback,
                   Json{{"shortcut", name}, {"state", state == KeyState::Pressed ? "Pressed" : "Released"}}.dump());
      });
      if (!registered) {
        call.fail(fmt::format("cannot register {}: {}", text, registered.error()));
        return;
      }
      // Recorded only after the grab succeeded. It stores the caller's current page generation, so
      // a later page in that window hears nothing.
      call.app.page_shortcuts[text] =
          PageShortcut{code, call.window, call.window->page_generation(), handler};
    }
    call.ok(nullptr);
  };
  table[command_name("global-shortcut", "unregister")] = [](FacilityCall& call) {
    TAVELO_TRY(shortcuts, call.arguments().strings("shortcuts"));
    for (const auto& text : shortcuts) {
      // Stops at the first unknown text, after the texts before it in the list were already
      // removed.
      auto it = call.app.page_shortcuts.find(text);
      if (it == call.app.page_shortcuts.end()) {
        call.fail(fmt::format("{} is not registered", text));
        return;
      }
      // Give the combination back to the desktop.
      (void)call.app.shortcuts->unregister_shortcut(it->second.code);
      call.app.page_shortcuts.erase(it);
    }
    call.ok(nullptr);
  };
}

}  // namespace tavelo::shell
