#pragma once
// The window-state model. The page lives in the default browser (or later a native window);
// the agent tracks what the window is asked to be, and bringing it up opens the page again.

#include <functional>
#include <mutex>

namespace vorda::shell {

struct WindowState {
  bool visible = false;
  bool minimised = false;
  bool alwaysOnTop = false;
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

class Window {
 public:
  // `present` runs (outside the model's lock) whenever show() is asked: it opens the page.
  explicit Window(std::function<void()> present = {});

  void show();
  void hide();
  void minimise();
  void unminimise();
  void setAlwaysOnTop(bool on);
  WindowState state() const;

 private:
  mutable std::mutex mu_;
  WindowState state_;
  std::function<void()> present_;
};

}  // namespace vorda::shell
