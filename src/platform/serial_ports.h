#pragma once
// Serial ports of the machine: the list of real ports from sysfs, and the exclusive-open test
// that tells a free port from one another program holds.
//
// A port is held when it cannot be opened (EBUSY: TIOCEXCL) or its flock is taken: NUT's
// serial drivers and most serial programs take one of the two. The test restores the port's
// settings exactly as it found them.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorda::platform {

// "/dev/<name>" for every <ttyClassRoot>/<name> that has a `device` link, sorted as texts,
// without repeats. Left out: Bluetooth ports (rfcomm, or a device path naming Bluetooth), the
// unused placeholders of the 8250 driver (type 0) and names with other than [A-Za-z0-9._-].
// An unreadable root gives an empty list.
std::vector<std::string> listSerialPorts(const std::filesystem::path& ttyClassRoot = "/sys/class/tty",
                                         const std::filesystem::path& devDir = "/dev");

enum class SerialOpenOutcome {
  Opened,          // opened, locked, settings read and written back; closed again
  Busy,            // held by another program (EBUSY at open, or its flock is taken)
  ConfigRejected,  // the settings could not be written back (errorText says why)
  Failed,          // missing, not a terminal, no permission, ...
};

struct SerialOpenResult {
  SerialOpenOutcome outcome = SerialOpenOutcome::Failed;
  std::string errorText;  // strerror of the failing call
  int errorNumber = 0;    // errno of the failing call; 0 when opened
  bool settingsUnreadable = false;  // Failed at tcgetattr (opened and locked, settings not read)
};

// One attempt: open(O_RDWR|O_NOCTTY|O_NONBLOCK), refuse anything but a character device,
// flock(LOCK_EX|LOCK_NB), tcgetattr, tcsetattr with the same settings, close.
SerialOpenResult tryExclusiveSerialOpen(const std::string& path);

}  // namespace vorda::platform
