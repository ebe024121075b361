// The application's global shortcuts: bound by the desktop, or grabbed on X where it did not.
#include <fmt/format.h>

#include "diag/console.hpp"
#include "shell/gtk/app_impl.hpp"

namespace tavelo::shell {

Result<void> App::register_shortcut(std::string_view code, std::function<void(KeyState)> handler) {
  BoundShortcuts* desktop = impl_->bound_shortcuts.get();
  if (desktop != nullptr && desktop->holds(code) && desktop->bound(code)) {
    return desktop->attach(code, std::move(handler));
  }
  // What the desktop did not bind (some backends bind nothing at all) is grabbed on X, so the
  // combination still works wherever X windows get the keys; it fails only if that fails too.
  if (impl_->shortcuts == nullptr) {
    return std::unexpected(impl_->shortcuts_error.empty()
                               ? std::string("the global-shortcut facility is not registered")
                               : impl_->shortcuts_error);
  }
  auto grabbed = impl_->shortcuts->register_shortcut(code, std::move(handler));
  if (!grabbed && desktop != nullptr && desktop->holds(code)) {
    return std::unexpected(fmt::format(
        "the desktop did not bind the combination, nor could it be grabbed: {}", grabbed.error()));
  }
  return grabbed;
}

GlobalShortcuts* App::global_shortcuts() { return impl_->shortcuts.get(); }

void App::Impl::bind_desktop_shortcuts() {
  if (bound_shortcuts == nullptr) return;
  if (auto bound = bound_shortcuts->bind(); !bound) {
    diag::errf(
        "[tavelo] Global shortcuts through the desktop portal failed: {}; using X key grabs "
        "instead",
        bound.error());
    bound_shortcuts.reset();
    return;
  }
  if (!bound_shortcuts->bound_any()) {
    // Each combination is grabbed on X as it is registered.
    diag::err("[tavelo] The desktop portal bound none of the global shortcuts; using X key grabs "
              "instead");
    return;
  }
  diag::out("[tavelo] Global shortcuts bound through the desktop portal");
}

}  // namespace tavelo::shell
