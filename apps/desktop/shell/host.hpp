#pragma once
// What the application needs of the web-view shell, as a narrow interface: the main thread's
// queue, events to the page, windows by label, and the calls that the page makes. The GTK and
// WebKitGTK shell implements it; tests put a recording double in its place.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavelo::shell {

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct Monitor {
  PhysicalPosition position;
  PhysicalSize size;
};

// A failure of a shell operation carries the shell's own error text.
template <typename T>
using Result = std::expected<T, std::string>;

// A window with its page. Every method must be called on the main thread; tasks reach a window
// through `on_main` below.
class Window {
 public:
  virtual ~Window() = default;

  virtual std::string label() const = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  // The monitor that holds the window, or none.
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<void> set_position(PhysicalPosition position) = 0;
};

// The answer to one call from the page: the result as JSON text, or an error text.
using Answer = std::expected<std::string, std::string>;
using Responder = std::function<void(Answer)>;

// One call of a system command from the page, after the shell's grant check.
struct Call {
  std::string name;
  std::string args_json;           // the arguments object as the page sent it ("" for none)
  std::shared_ptr<Window> window;  // the calling window
  Responder respond;               // may be called from any thread, exactly once
};

// One event on its way to the page, as its listeners receive it:
// {"event":<name>,"payload":<payload>}. Only EventWriter (shell/event.hpp) makes one: it checks the
// name and writes the payload straight into the message, once, so the shell neither parses nor
// writes it again and delivers the text as it is.
class Event {
 public:
  const std::string& name() const { return name_; }
  const std::string& message() const { return message_; }

  // Whether `next` may be folded into this event: both are pieces of one text under the same
  // name, which the listeners put together in order (the pieces of a streamed answer).
  bool joins(const Event& next) const { return joinable_ && next.joinable_ && name_ == next.name_; }
  // Appends the text of `next` to this event's: both payloads are JSON strings, so the message's
  // closing quote and brace give way to the rest of the other string.
  void join(const Event& next) {
    message_.resize(message_.size() - 2);
    message_.append(next.payload().substr(1));
    message_ += '}';
  }
  // The payload's JSON text inside the message.
  std::string_view payload() const {
    return std::string_view(message_).substr(payload_at_, message_.size() - payload_at_ - 1);
  }

 private:
  friend class EventWriter;
  Event() = default;

  std::string name_;
  std::string message_;
  std::size_t payload_at_ = 0;
  bool joinable_ = false;
};

// Handles a call; returns false when the name is not one of the system's commands (the shell
// then rejects it with "Command {} not found"). Called on the main thread.
using CommandHandler = std::function<bool(Call)>;

class Host {
 public:
  virtual ~Host() = default;

  // Queues work to run on the main thread (the GTK main context).
  virtual void post_to_main(std::function<void()> work) = 0;

  // Sends the event to every listener of every page. May be called from any thread; never waits.
  virtual Result<void> emit(Event event) = 0;

  // Whether the events waiting for the main thread leave room for more. A reader of outside
  // input asks before it reads on, and otherwise waits for `when_room`, so that what waits for
  // the page stays bounded. Any thread.
  virtual bool has_room_for_events() const { return true; }
  // Calls `ready` once there is room: at once when there is, otherwise later from the main
  // thread. Any thread.
  virtual void when_room_for_events(std::function<void()> ready) { ready(); }

  // The window with this label and its page, or null when there is none. Main thread only.
  virtual std::shared_ptr<Window> find_window(std::string_view label) = 0;
};

// Event names that the shell accepts: letters, digits and "-", "/", ":", "_"; not empty.
inline bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tavelo::shell
