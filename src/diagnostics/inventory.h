#pragma once
// What the computer has in power hardware, for support: the OS version, the USB devices that
// look like power devices, and the serial ports with whether each can be opened now. Read from
// sysfs below an injectable root, /etc/os-release and uname; nothing here keeps state or fails
// to its caller: whatever cannot be read makes the answer smaller.
//
// The JSON keys are the portal's (`windows_caption`, `win32_error_code`, `kernel_driver`
// values "WinUSB"/"HidUsb"); on Linux they carry the distribution's name, the kernel release
// and the errno of the failing step.

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"

namespace vorda::diagnostics {

struct HostOSVersionInfo {
  std::string caption;      // "Debian GNU/Linux 12 (bookworm)"; "Linux" when unknown
  std::string build;        // kernel release, "0" when unknown
  std::string platformTag;  // "linux_<id>.<version_id>_<kernel release>_<arch>"
  std::string arch;         // "amd64", "arm64", ... (uname's machine, Debian's names)
};

struct UnameInfo {
  std::string release;
  std::string machine;
};

// Where the inventory reads the system; tests point it at fixture trees.
struct InventorySources {
  std::filesystem::path sysRoot = "/";                       // sysfs is <sysRoot>/sys
  std::filesystem::path osReleasePath = "/etc/os-release";
  std::filesystem::path devDir = "/dev";                     // serial device nodes
  std::function<UnameInfo()> uname;                          // unset: the real uname(2)
};

struct UsbPowerDeviceInfo {
  std::string vid_pid;        // "vvvv:pppp", lower case
  std::string kernel_driver;  // "HidUsb" (kernel HID driver bound) or "WinUSB" (user-mode access)
  std::string description;
};

struct SerialPortInfo {
  std::string port;    // "/dev/ttyUSB0"
  std::string pnp_id;  // "USB\VID_0403&PID_6001", the modalias, or empty
  bool ready = false;
  int win32_error_code = 0;  // errno of the failing step; 0 when ready
  std::string diagnostic;
  bool heldByOther = false;  // not serialised: another program holds the port (EBUSY / flock)
};

struct ConfiguredUsbHint {
  std::string VidPid;
  std::string Driver;
  std::string Description;
};

HostOSVersionInfo ReadHostOSVersionInfo(const InventorySources& src = {});

// Whether a class word or description names an ordinary peripheral (mouse, hub, webcam, ...).
bool isIgnoredUsbPeripheralClassOrDesc(std::string_view cls, std::string_view description);

// Power devices found in sysfs and the configured USB devices, sorted by vid_pid.
std::vector<UsbPowerDeviceInfo> CollectUsbPowerInventory(const std::vector<ConfiguredUsbHint>& hints,
                                                         const InventorySources& src = {});

// The serial ports of the machine, sorted by name. Ports in activePorts (held by our own
// engine) are reported ready without being opened; every other port is opened exclusively
// for a moment and its settings written back unchanged.
std::vector<SerialPortInfo> CollectSerialPortInventory(const std::set<std::string>& activePorts,
                                                       const InventorySources& src = {});
SerialPortInfo InspectSingleComPort(const std::string& port, const std::string& pnpID);

json::Json toJson(const UsbPowerDeviceInfo& d);
json::Json toJson(const SerialPortInfo& p);

}  // namespace vorda::diagnostics
