#include "app/links.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "diag/console.hpp"
#include "shell/event.hpp"

namespace tavelo::app {

namespace {

using shell::KeyState;
using Json = nlohmann::json;

constexpr std::string_view kCallbackPrefix = "tavelo://auth/callback";

struct Shortcut {
  std::string_view code;
  std::string_view description;  // what a desktop that binds the combination itself shows
  std::string_view registered_line;
  std::string_view failure_text;  // followed by ": " and the shell's reason
  std::string_view pressed_line;
  std::string_view event;
  std::string_view payload_json;
};

constexpr std::array<Shortcut, 9> kShortcuts{{
    {"Enter", "Screen Assist", "[tavelo] Registered: Ctrl/Cmd+Enter (Screen Assist)",
     "Failed to register Ctrl+Enter", "[tavelo] Screen assist hotkey triggered",
     "screen-assist-triggered", "null"},
    {"KeyB", "Toggle Visibility", "[tavelo] Registered: Ctrl/Cmd+B (Toggle Visibility)",
     "Failed to register Ctrl+B", "[tavelo] Toggle visibility (B) hotkey triggered",
     "toggle-visibility", "null"},
    {"KeyR", "Clear Session", "[tavelo] Registered: Ctrl/Cmd+R (Clear Session)",
     "Failed to register Ctrl+R", "[tavelo] Clear session hotkey triggered", "clear-session",
     "null"},
    {"ArrowLeft", "Move Left", "[tavelo] Registered: Ctrl/Cmd+Left (Move Left)",
     "Failed to register Ctrl+Left", "[tavelo] Move window left hotkey triggered", "move-window",
     "\"left\""},
    {"ArrowRight", "Move Right", "[tavelo] Registered: Ctrl/Cmd+Right (Move Right)",
     "Failed to register Ctrl+Right", "[tavelo] Move window right hotkey triggered", "move-window",
     "\"right\""},
    {"ArrowUp", "Move Up", "[tavelo] Registered: Ctrl/Cmd+Up (Move Up)",
     "Failed to register Ctrl+Up", "[tavelo] Move window up hotkey triggered", "move-window",
     "\"up\""},
    {"ArrowDown", "Move Down", "[tavelo] Registered: Ctrl/Cmd+Down (Move Down)",
     "Failed to register Ctrl+Down", "[tavelo] Move window down hotkey triggered", "move-window",
     "\"down\""},
    {"KeyS", "Suggest Response", "[tavelo] Registered: Ctrl/Cmd+S (Suggest Response)",
     "Failed to register Ctrl+S", "[tavelo] Suggest response hotkey triggered",
     "suggest-response-triggered", "null"},
    {"KeyT", "Toggle Transcript", "[tavelo] Registered: Ctrl/Cmd+T (Toggle Transcript)",
     "Failed to register Ctrl+T", "[tavelo] Toggle transcript sidebar hotkey triggered",
     "toggle-transcript", "null"},
}};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the URL scheme that the text begins with (without its ":"), or 0.
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// A link in its normalised written form (the scheme in lower case), or none when the text is
// not an absolute URL.
std::optional<std::string> normalised_link(std::string_view text) {
  std::size_t n = scheme_length(text);
  if (n == 0) return std::nullopt;
  std::string link(text);
  for (std::size_t i = 0; i < n; ++i) {
    if (link[i] >= 'A' && link[i] <= 'Z') link[i] = static_cast<char>(link[i] - 'A' + 'a');
  }
  return link;
}

std::string json_string(std::string_view text) {
  // Arguments are bytes from the command line and need not be UTF-8; never throw on them.
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A list of texts as printed on the console: ["a", "b"], every link without query and fragment.
std::string printable_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += json_string(printable_link(texts[i]));
  }
  out += "]";
  return out;
}

void emit_auth_link(shell::Host& host, const std::string& link,
                    std::optional<std::string_view> success_line) {
  auto event = shell::make_event("deep-link-auth", Json(link));
  auto sent = event ? host.emit(std::move(*event)) : shell::Result<void>(std::unexpected(event.error()));
  if (!sent) {
    diag::errf("[tavelo] Failed to emit deep link event: {}", sent.error());
  } else if (success_line) {
    diag::outf("{}{}", *success_line, printable_link(link));
  }
}

void bring_to_front(shell::Window& window) {
  // Failures are ignored: the link is still worth delivering to the page.
  (void)window.show();
  (void)window.set_focus();
}

}  // namespace

std::string printable_link(std::string_view text) {
  // From the query or fragment of a link on, the text may carry the one-time sign-in code: also
  // when the link is wrapped in an argument such as "--url=tavelo://...".
  std::size_t start = 0;
  if (scheme_length(text) == 0) {
    std::string lower(text);
    for (auto& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    start = lower.find("tavelo:");
    if (start == std::string::npos) return std::string(text);
  }
  std::size_t cut = text.find_first_of("?#", start);
  return std::string(text.substr(0, cut));
}

bool is_callback_link(std::string_view link) { return link.starts_with(kCallbackPrefix); }

std::vector<shell::ShortcutDescription> shortcut_descriptions() {
  std::vector<shell::ShortcutDescription> all;
  for (const Shortcut& row : kShortcuts) {
    all.push_back({std::string(row.code), std::string(row.description)});
  }
  return all;
}

void register_shortcuts_with(const RegisterShortcut& register_shortcut, shell::Host& host) {
  for (const Shortcut& row : kShortcuts) {
    auto handler = [&host, &row](KeyState state) {
      if (state == KeyState::Released) return;
      diag::out(row.pressed_line);
      if (!host.find_window("main")) return;
      if (auto event = shell::EventWriter::from_text(row.event, row.payload_json)) {
        (void)host.emit(std::move(*event));
      }
    };
    auto registered = register_shortcut(row.code, handler);
    if (registered) {
      diag::out(row.registered_line);
    } else {
      diag::errf("{}: {}", row.failure_text, registered.error());
    }
  }
}

void register_shortcuts(shell::SetupHost& host) {
  register_shortcuts_with(
      [&host](std::string_view code, std::function<void(KeyState)> handler) {
        return host.register_shortcut(code, std::move(handler));
      },
      host);
}

void on_deep_link(shell::Host& host, std::string_view payload_json) {
  Json payload = Json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
  if (!payload.is_array()) return;
  std::vector<std::string> links;
  for (const Json& item : payload) {
    if (!item.is_string()) return;
    auto link = normalised_link(item.get_ref<const std::string&>());
    if (!link) return;
    links.push_back(std::move(*link));
  }
  diag::outf("[tavelo] Deep link received: {}", printable_list(links));
  for (const std::string& link : links) {
    if (!is_callback_link(link)) continue;
    auto window = host.find_window("main");
    if (!window) continue;
    bring_to_front(*window);
    emit_auth_link(host, link, "[tavelo] Emitted deep link auth event: ");
  }
}

void on_second_instance(shell::Host& host, const std::vector<std::string>& argv,
                        const std::string& /*cwd: not used*/) {
  diag::outf("[tavelo] Single instance callback, argv: {}", printable_list(argv));
  // Windows belong to the main thread, and this may be called from anywhere.
  host.post_to_main([&host, argv] {
    auto window = host.find_window("main");
    if (!window) return;
    bring_to_front(*window);
    for (const std::string& arg : argv) {
      if (!is_callback_link(arg)) continue;
      diag::outf("[tavelo] Forwarding deep link from second instance: {}", printable_link(arg));
      emit_auth_link(host, arg, std::nullopt);
    }
  });
}

}  // namespace tavelo::app
