/*
 * Records in memory what an icon would show and draws nothing. One mutex guards the record; the
 * getters return copies, so a snapshot a caller holds is unchanged by later calls.
 */
#include "tray/tray_backend.h"

namespace vorda::tray {

Status HeadlessTray::start(std::function<void(MenuItem)> onMenu) {
  std::lock_guard lk(mu_);
  onMenu_ = std::move(onMenu);
  shown_ = true;
  return {};
}

void HeadlessTray::stop() {
  std::lock_guard lk(mu_);
  shown_ = false;
  onMenu_ = nullptr;
}

void HeadlessTray::setIcon(std::string_view severity, std::string_view tooltip) {
  std::lock_guard lk(mu_);
  severity_ = severity;
  tooltip_ = tooltip;
  // Identical pairs count too, so a repeated send shows in the number.
  ++updates_;
}

void HeadlessTray::showBalloon(std::string_view title, std::string_view text, bool warning) {
  std::lock_guard lk(mu_);
  balloons_.push_back(Balloon{std::string(title), std::string(text), warning});
}

bool HeadlessTray::choose(MenuItem item) {
  std::function<void(MenuItem)> cb;
  {
    std::lock_guard lk(mu_);
    if (!shown_ || !onMenu_) return false;
    // Copied so that it runs with mu_ free: a callback that calls stop() or a getter here would
    // otherwise lock the same mutex twice.
    cb = onMenu_;
  }
  cb(item);
  return true;
}

bool HeadlessTray::shown() const {
  std::lock_guard lk(mu_);
  return shown_;
}

std::string HeadlessTray::severity() const {
  std::lock_guard lk(mu_);
  return severity_;
}

std::string HeadlessTray::tooltip() const {
  std::lock_guard lk(mu_);
  return tooltip_;
}

std::vector<Balloon> HeadlessTray::balloons() const {
  std::lock_guard lk(mu_);
  return balloons_;
}

int HeadlessTray::iconUpdates() const {
  std::lock_guard lk(mu_);
  return updates_;
}

}  // namespace vorda::tray
