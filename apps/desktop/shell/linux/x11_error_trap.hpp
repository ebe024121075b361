#pragma once
// Xlib reports protocol errors through one handler for the whole process, whose default ends
// the process. This is that handler for every connection of ours (the global shortcuts', the
// screen capture's): it is installed once and never removed, so no user can unhook another's,
// and it keeps each watched connection's first error until that connection reads it. Errors of
// connections it does not watch (the toolkit's own) go on to the handler that was there before.
// Any thread.

#include <X11/Xlib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace tavelo::x11 {

class ErrorTrap {
 public:
  // Starts watching a connection that has just been opened; returns the ticket to end it with.
  static std::uint64_t watch(Display* display) {
    install();
    State& s = state();
    std::lock_guard lock(s.mutex);
    const std::uint64_t ticket = ++s.next_ticket;
    s.watched[display] = Entry{ticket, Success};
    return ticket;
  }

  // Ends the watch after the connection is closed (errors that closing reports are still ours).
  // A connection opened meanwhile on another thread may have the same address; it has its own
  // ticket and keeps its watch.
  static void unwatch(Display* display, std::uint64_t ticket) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (auto it = s.watched.find(display); it != s.watched.end() && it->second.ticket == ticket) {
      s.watched.erase(it);
    }
  }

  // The first error code on the connection since the previous call (Success: none); clears it.
  static int take(Display* display) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.watched.find(display);
    return it == s.watched.end() ? Success : std::exchange(it->second.first_error, Success);
  }

  // Waits until the server has handled every request so far, then takes the first error.
  static int sync(Display* display) {
    XSync(display, False);
    return take(display);
  }

 private:
  struct Entry {
    std::uint64_t ticket = 0;
    int first_error = Success;
  };
  struct State {
    std::mutex mutex;
    std::map<Display*, Entry> watched;
    std::uint64_t next_ticket = 0;
    XErrorHandler previous = nullptr;
  };

  static State& state() {
    // Never destroyed: a capture on the blocking pool may still use it at exit.
    static State* s = new State();
    return *s;
  }

  static void install() {
    static std::once_flag once;
    std::call_once(once, [] {
      State& s = state();
      std::lock_guard lock(s.mutex);
      s.previous = XSetErrorHandler(&ErrorTrap::handle);
    });
  }

  static int handle(Display* display, XErrorEvent* event) {
    XErrorHandler previous = nullptr;
    {
      State& s = state();
      std::lock_guard lock(s.mutex);
      if (auto it = s.watched.find(display); it != s.watched.end()) {
        if (it->second.first_error == Success) it->second.first_error = event->error_code;
        return 0;
      }
      previous = s.previous;
    }
    return previous != nullptr ? previous(display, event) : 0;
  }
};

// Runs a clean-up when the scope ends, however it ends.
template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ~ScopeGuard() { f_(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  F f_;
};

}  // namespace tavelo::x11
