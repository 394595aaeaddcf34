/*
 * Keeps the icon's severity and tooltip and passes them to a backend while the icon is shown. The
 * public calls share mu_ and the flags started_, shown_ and stopped_; Start lets go of the lock
 * while the backend starts, then checks whether Stop came in between. Menu choices go the other
 * way, without that lock, and become tasks that run the callbacks.
 */
#include "tray/tray_icon.h"

#include <fmt/format.h>

#include "common/text.h"

namespace vorda::tray {

// Counts units while stepping over whole UTF-8 sequences, so the cut falls on a character
// boundary. With "a", a four-byte emoji and "b", a limit of 2 gives "a" (1 + 2 exceeds 2), while a
// limit of 3 gives "a" and the emoji, 5 bytes.
std::string cutToUtf16Units(std::string_view text, size_t maxUnits) {
  const std::string clean = sanitizeUtf8(text);
  size_t units = 0;
  size_t i = 0;
  while (i < clean.size()) {
    const auto lead = static_cast<unsigned char>(clean[i]);
    const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const size_t need = len == 4 ? 2 : 1;  // four-byte sequences are surrogate pairs in UTF-16
    if (units + need > maxUnits) break;
    units += need;
    i += len;
  }
  return clean.substr(0, i);
}

TrayIcon::TrayIcon(std::string appRoot, std::string baseTooltip, TrayCallbacks callbacks,
                   std::shared_ptr<TrayBackend> backend, LogFn log)
    : appRoot_(std::move(appRoot)),
      baseTooltip_(std::move(baseTooltip)),
      callbacks_(std::move(callbacks)),
      backend_(backend ? std::move(backend) : std::make_shared<HeadlessTray>()),
      log_(std::move(log)),
      curTooltip_(baseTooltip_),
      tasks_([this](const std::string& line) { this->log(line); }) {}

TrayIcon::TrayIcon(std::string appRoot, std::string baseTooltip, TrayCallbacks callbacks,
                   const TrayBackendFactory& backend, LogFn log)
    : TrayIcon(std::move(appRoot), std::move(baseTooltip), std::move(callbacks),
               backend ? backend() : std::shared_ptr<TrayBackend>(), std::move(log)) {}

// The icon goes first, then the runner that onMenu spawns into.
TrayIcon::~TrayIcon() {
  Stop();
  tasks_.shutdown();
}

void TrayIcon::log(const std::string& line) const {
  if (log_) log_(line);
}

void TrayIcon::Start() {
  std::string severity, tooltip;
  {
    std::lock_guard lk(mu_);
    if (started_ || stopped_) return;
    started_ = true;
    severity = curSeverity_;
    tooltip = curTooltip_;
  }
  // mu_ is free here, so a SetSeverity during the start can store its values; shown_ is still
  // false, so they reach the backend only through the setIcon below.
  auto st = backend_->start([this](MenuItem item) { onMenu(item); });
  if (!st) {
    log(fmt::format("[UI] No notification-area icon: {}", st.error().message()));
    // started_ stays true, so a failed start is not tried again.
    return;
  }
  std::lock_guard lk(mu_);
  if (stopped_) {
    // Stop came while the icon was being made: remove it at once.
    backend_->stop();
    return;
  }
  shown_ = true;
  backend_->setIcon(curSeverity_, curTooltip_);
}

void TrayIcon::Stop() {
  bool wasShown = false;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    wasShown = shown_;
    shown_ = false;
  }
  if (wasShown) backend_->stop();
}

void TrayIcon::SetSeverity(std::string_view severity, std::string_view text) {
  const std::string sev = (severity == "critical" || severity == "warning") ? std::string(severity) : "normal";
  // The prefix takes 13 units, which leaves 114 of the 127 for text.
  const std::string tip =
      cutToUtf16Units(text.empty() ? baseTooltip_ : fmt::format("VordaAgent \u2014 {}", text), kTooltipMaxUnits);
  std::lock_guard lk(mu_);
  // Compared after the cut: texts that differ only beyond the limit count as unchanged.
  if (stopped_ || (sev == curSeverity_ && tip == curTooltip_)) return;
  curSeverity_ = sev;
  curTooltip_ = tip;
  if (shown_) backend_->setIcon(curSeverity_, curTooltip_);
}

void TrayIcon::ShowBalloon(std::string_view title, std::string_view text, bool warning) {
  std::lock_guard lk(mu_);
  if (!shown_) return;
  backend_->showBalloon(cutToUtf16Units(title, kBalloonTitleMaxUnits), cutToUtf16Units(text, kBalloonTextMaxUnits),
                        warning);
}

void TrayIcon::onMenu(MenuItem item) {
  const std::function<void()>* cb = nullptr;
  const char* name = "";
  switch (item) {
    case MenuItem::Open: cb = &callbacks_.OnOpen; name = "tray open"; break;
    case MenuItem::ScanAll: cb = &callbacks_.OnScanAll; name = "tray scan all"; break;
    case MenuItem::Exit: cb = &callbacks_.OnExit; name = "tray exit"; break;
  }
  // An empty callback makes the choice a silent no-op; only a refused spawn is logged.
  if (cb == nullptr || !*cb) return;
  if (!tasks_.spawn(name, *cb)) log(fmt::format("[UI] The {} action could not be started", name));
}

std::string TrayIcon::severity() const {
  std::lock_guard lk(mu_);
  return curSeverity_;
}

std::string TrayIcon::tooltip() const {
  std::lock_guard lk(mu_);
  return curTooltip_;
}

bool TrayIcon::started() const {
  std::lock_guard lk(mu_);
  return started_;
}

bool TrayIcon::stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

}  // namespace vorda::tray
