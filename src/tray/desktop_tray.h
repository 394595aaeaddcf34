#pragma once
// The desktop backend of the notification-area icon: an Ayatana AppIndicator (StatusNotifierItem)
// with its menu, and libnotify for balloons. Every library is looked up by name when the icon
// starts, so the agent runs where none of them is installed; then, or without a session bus, a
// status-notifier host or a display, the icon is headless.
//
// GTK lives on one thread of the backend's own: every GTK and indicator call is made there,
// and the other calls hand their work to it. A left click on an AppIndicator opens its menu
// (hosts decide this); a middle click opens the window, as "Open VordaAgent" does.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tray/tray_backend.h"

namespace vorda::tray {

// The icon images shipped with the program: <folder>/<name>.svg for each severity.
inline constexpr const char* kIconNormal = "vorda-agent-normal";
inline constexpr const char* kIconWarning = "vorda-agent-warning";
inline constexpr const char* kIconCritical = "vorda-agent-critical";
const char* iconNameFor(std::string_view severity);

// Creates the desktop backend; start() fails (and no icon is shown) when the libraries cannot
// be loaded or GTK cannot open the display.
std::shared_ptr<TrayBackend> makeDesktopTray(std::filesystem::path iconFolder);

// True when a session bus answers and a status-notifier host is registered on it, and a
// display is named in the environment.
bool desktopTrayAvailable();

// Which backend the agent uses: the desktop one when available() says so and make() gives one,
// else the headless one. Both functions are seams for tests.
struct TrayBackendChoice {
  std::function<bool()> available;                       // empty: desktopTrayAvailable
  std::function<std::shared_ptr<TrayBackend>()> make;     // empty: makeDesktopTray(iconFolder)
  std::filesystem::path iconFolder;
};
std::shared_ptr<TrayBackend> chooseTrayBackend(const TrayBackendChoice& choice);

}  // namespace vorda::tray
