#pragma once
// The notification-area icon: its tooltip and severity, its menu, and Start/Stop. It holds no
// reference to the App; the three callbacks are its only way back, each run on a task of its
// own (never on the thread that reports the menu choice).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/task_runner.h"
#include "tray/tray_backend.h"

namespace vorda::tray {

// The product's tooltip, also the window title.
inline constexpr std::string_view kBaseTooltip = "VordaAgent v1.0 (Powered by NUT Driver)";

// The notification area's text limits, in UTF-16 units without the terminator.
inline constexpr size_t kTooltipMaxUnits = 127;
inline constexpr size_t kBalloonTitleMaxUnits = 63;
inline constexpr size_t kBalloonTextMaxUnits = 255;

// At most maxUnits UTF-16 units of text, cut between characters (a character outside the basic
// plane takes two units and is never split); invalid UTF-8 is replaced first.
std::string cutToUtf16Units(std::string_view text, size_t maxUnits);

// Any of them may be empty.
struct TrayCallbacks {
  std::function<void()> OnOpen;     // "Open VordaAgent", or a click on the icon
  std::function<void()> OnScanAll;  // "Scan All Buses"
  std::function<void()> OnExit;     // "Stop & Exit VordaAgent"
};

// Makes the backend when the icon is built; empty, or returning null: the headless backend.
using TrayBackendFactory = std::function<std::shared_ptr<TrayBackend>()>;

class TrayIcon {
 public:
  using LogFn = std::function<void(const std::string&)>;

  // Starts with curTooltip = baseTooltip and curSeverity "normal". backend empty: headless.
  TrayIcon(std::string appRoot, std::string baseTooltip, TrayCallbacks callbacks,
           std::shared_ptr<TrayBackend> backend = nullptr, LogFn log = {});
  TrayIcon(std::string appRoot, std::string baseTooltip, TrayCallbacks callbacks, const TrayBackendFactory& backend,
           LogFn log = {});
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // The first call shows the icon with the current severity and tooltip; later calls, and any
  // call after Stop, do nothing. A backend that cannot show the icon leaves no icon (logged).
  void Start();
  // The first call removes the icon; later calls do nothing. A stopped icon stays stopped.
  // Safe from a callback's own task (it does not wait for callbacks).
  void Stop();

  // severity: exactly "critical" or "warning" is kept, anything else counts as "normal".
  // text: empty shows the base tooltip, else "VordaAgent — <text>", cut to the tooltip's limit.
  // Nothing after Stop; an
  // unchanged pair is not sent again; before Start the values are kept for it.
  void SetSeverity(std::string_view severity, std::string_view text);
  // Shown only while the icon is shown; title and text cut to their limits.
  void ShowBalloon(std::string_view title, std::string_view text, bool warning);

  std::string severity() const;
  std::string tooltip() const;
  const std::string& appRoot() const { return appRoot_; }
  bool started() const;
  bool stopped() const;

 private:
  void onMenu(MenuItem item);
  void log(const std::string& line) const;

  const std::string appRoot_;
  const std::string baseTooltip_;
  const TrayCallbacks callbacks_;
  const std::shared_ptr<TrayBackend> backend_;
  LogFn log_;
  mutable std::mutex mu_;
  std::string curTooltip_;
  std::string curSeverity_ = "normal";
  bool started_ = false;
  bool shown_ = false;
  bool stopped_ = false;
  TaskRunner tasks_;
};

}  // namespace vorda::tray
