#pragma once
// What draws the notification-area icon. TrayIcon holds the icon's state and rules; a backend
// only shows it. The headless backend draws nothing and records what it was asked to show
// (used without a tray host, and by tests); a desktop backend comes later.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vorda::tray {

// The icon's menu items; a click on the icon counts as Open.
enum class MenuItem { Open, ScanAll, Exit };

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  // Shows the icon. Menu choices come back through onMenu, on any thread.
  virtual Status start(std::function<void(MenuItem)> onMenu) = 0;
  // Removes the icon; no onMenu call after it returns.
  virtual void stop() = 0;
  // severity: "normal", "warning" or "critical".
  virtual void setIcon(std::string_view severity, std::string_view tooltip) = 0;
  virtual void showBalloon(std::string_view title, std::string_view text, bool warning) = 0;
};

struct Balloon {
  std::string title;
  std::string text;
  bool warning = false;
  friend bool operator==(const Balloon&, const Balloon&) = default;
};

class HeadlessTray final : public TrayBackend {
 public:
  Status start(std::function<void(MenuItem)> onMenu) override;
  void stop() override;
  void setIcon(std::string_view severity, std::string_view tooltip) override;
  void showBalloon(std::string_view title, std::string_view text, bool warning) override;

  // As if the user chose the item; false when the icon is not shown.
  bool choose(MenuItem item);

  bool shown() const;
  std::string severity() const;
  std::string tooltip() const;
  std::vector<Balloon> balloons() const;
  int iconUpdates() const;

 private:
  mutable std::mutex mu_;
  std::function<void(MenuItem)> onMenu_;
  bool shown_ = false;
  std::string severity_;
  std::string tooltip_;
  std::vector<Balloon> balloons_;
  int updates_ = 0;
};

}  // namespace vorda::tray
