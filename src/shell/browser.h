#pragma once
// Opening things in the user's default browser: xdg-open with an argv, never a shell.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vorda::shell {

// Starts a program detached (own session, stdin/stdout/stderr on /dev/null, no inherited
// descriptors) and does not wait for it. Tests inject their own.
using Launcher = std::function<Status(const std::vector<std::string>& argv)>;
Status launchDetached(const std::vector<std::string>& argv);

// A link the page may open: https only, a host, no blanks or control characters, at most 2048
// bytes. Returns the error text for anything else.
Status checkExternalLink(std::string_view url);

// True when a graphical session is there to show a browser (DISPLAY or WAYLAND_DISPLAY set).
bool hasDisplay();

}  // namespace vorda::shell
