/*
 * Counts overlapping waits on the main thread; the first wait lowers the main window from
 * always-on-top, and the last puts it back only if this code lowered it.
 */
#include "app/asking_user.hpp"

namespace tavelo::app {

void AboveUnlessAsking::attach(shell::SetupHost* host) { host_.store(host); }

void AboveUnlessAsking::asking(bool waiting) {
  shell::SetupHost* host = host_.load();
  if (host == nullptr) return;
  // waits_ and lowered_ are touched only inside this posted task.
  host->post_to_main([this, host, waiting] {
    if (waiting) {
      if (waits_++ > 0) return;
      auto window = host->find_app_window("main");
      if (window == nullptr || !window->is_always_on_top().value_or(false)) return;
      lowered_ = window->set_always_on_top(false).has_value();
      return;
    }
    if (waits_ == 0 || --waits_ > 0 || !lowered_) return;
    lowered_ = false;
    if (auto window = host->find_app_window("main")) (void)window->set_always_on_top(true);
  });
}

}  // namespace tavelo::app
