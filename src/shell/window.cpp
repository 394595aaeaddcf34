#include "shell/window.h"

namespace vorda::shell {

Window::Window(std::function<void()> present) : present_(std::move(present)) {}

void Window::show() {
  {
    std::lock_guard lk(mu_);
    state_.visible = true;
  }
  // Every show brings the page up again: a browser tab cannot be raised from outside.
  if (present_) present_();
}

void Window::hide() {
  std::lock_guard lk(mu_);
  state_.visible = false;
}

void Window::minimise() {
  std::lock_guard lk(mu_);
  state_.minimised = true;
}

void Window::unminimise() {
  std::lock_guard lk(mu_);
  state_.minimised = false;
}

void Window::setAlwaysOnTop(bool on) {
  std::lock_guard lk(mu_);
  state_.alwaysOnTop = on;
}

WindowState Window::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

}  // namespace vorda::shell
