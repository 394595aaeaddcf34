// The inventory over sysfs fixture trees, os-release texts and pseudo-terminals.

#include "diagnostics/inventory.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "support/test_support.h"

namespace vorda::diagnostics {
namespace {
namespace fs = std::filesystem;

struct Iface {
  int cls;
  int sub;
  int proto;
  std::string driver;  // empty: none bound
  bool powerDescriptor = false;
};

// One USB device below <root>/sys/bus/usb/devices/<name>.
void writeUsbDevice(const fs::path& root, const std::string& name, const std::string& vid, const std::string& pid,
                    const std::string& mfr, const std::string& product, const std::vector<Iface>& ifaces,
                    int deviceClass = 0) {
  const fs::path dev = root / "sys/bus/usb/devices" / name;
  fs::create_directories(dev);
  test::writeText(dev / "idVendor", vid + "\n");
  test::writeText(dev / "idProduct", pid + "\n");
  test::writeText(dev / "bDeviceClass", fmt::format("{:02x}\n", deviceClass));
  if (!mfr.empty()) test::writeText(dev / "manufacturer", mfr + "\n");
  if (!product.empty()) test::writeText(dev / "product", product + "\n");
  test::writeText(dev / "serial", "SERIAL-" + name + "\n");
  int n = 0;
  for (const auto& i : ifaces) {
    const fs::path in = dev / fmt::format("{}:1.{}", name, n++);
    fs::create_directories(in);
    test::writeText(in / "bInterfaceClass", fmt::format("{:02x}\n", i.cls));
    test::writeText(in / "bInterfaceSubClass", fmt::format("{:02x}\n", i.sub));
    test::writeText(in / "bInterfaceProtocol", fmt::format("{:02x}\n", i.proto));
    if (!i.driver.empty()) fs::create_symlink("../../../../../../bus/usb/drivers/" + i.driver, in / "driver");
    if (i.powerDescriptor) {
      const fs::path hid = in / fmt::format("0003:{}:{}.000{}", vid, pid, n);
      fs::create_directories(hid);
      fs::copy_file(test::sourceDir() /
                        "tests/fixtures/usb/sysfs/sys/bus/usb/devices/1-1/1-1:1.0/0003:0463:FFFF.0001/report_descriptor",
                    hid / "report_descriptor");
    }
  }
}

TEST(Inventory, UsbPowerDevicesFromSysfsAndHints) {
  test::TempDir root;
  writeUsbDevice(root.path(), "1-1", "0463", "ffff", "EATON", "Ellipse ECO", {{3, 0, 0, "usbhid", true}});
  // A HID UPS a NUT driver has taken from the kernel: no driver bound.
  writeUsbDevice(root.path(), "1-2", "051d", "0002", "American Power", "Back-UPS", {{3, 0, 0, ""}});
  writeUsbDevice(root.path(), "1-3", "046d", "c077", "Logitech", "USB Optical Mouse", {{3, 1, 2, "usbhid"}});
  writeUsbDevice(root.path(), "1-4", "1a2b", "0001", "", "", {{3, 0, 0, ""}});
  writeUsbDevice(root.path(), "1-5", "05e3", "0608", "", "USB2.0 Hub", {{9, 0, 0, "hub"}}, 9);
  writeUsbDevice(root.path(), "1-6", "1d6b", "0002", "Linux", "root", {{3, 0, 0, ""}});
  writeUsbDevice(root.path(), "1-7", "0781", "5581", "SanDisk", "Ultra", {{8, 6, 0x50, "usb-storage"}});
  writeUsbDevice(root.path(), "1-8", "2222", "3333", "Acme", "Gaming Keypad", {{3, 0, 0, ""}});

  InventorySources src;
  src.sysRoot = root.path();
  const std::vector<ConfiguredUsbHint> hints = {
      {"0463:FFFF", "usbhid-ups", "ignored: already found"},
      {"0665:5161", "win-hid-ups", " Unplugged UPS "},
      {"09ae:2012", "usbhid-ups", ""},
      {":", "usbhid-ups", "no identifiers"},
  };
  const auto list = CollectUsbPowerInventory(hints, src);
  struct Want {
    std::string vidPid, driver, description;
  };
  const std::vector<Want> want = {
      {"0463:ffff", "HidUsb", "EATON Ellipse ECO"},
      {"051d:0002", "WinUSB", "American Power Back-UPS"},
      {"0665:5161", "HidUsb", "Unplugged UPS"},
      {"09ae:2012", "WinUSB", "USB UPS"},
      {"1a2b:0001", "WinUSB", "USB Power Device"},
  };
  ASSERT_EQ(list.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].vidPid);
    EXPECT_EQ(list[i].vid_pid, want[i].vidPid);
    EXPECT_EQ(list[i].kernel_driver, want[i].driver);
    EXPECT_EQ(list[i].description, want[i].description);
  }
  for (const auto& d : list) EXPECT_EQ(d.description.find("SERIAL"), std::string::npos);
}

TEST(Inventory, PeripheralFilter) {
  struct Case {
    std::string cls, desc;
    bool ignored;
  } cases[] = {
      {"Mouse", "", true},         {" usbhub ", "", true},         {"", "Generic USB Hub", true},
      {"", "Smart Card Reader", true}, {"HIDClass", "UPS", false}, {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls + "/" + c.desc);
    EXPECT_EQ(isIgnoredUsbPeripheralClassOrDesc(c.cls, c.desc), c.ignored);
  }
}

TEST(Inventory, OsVersionFromOsReleaseAndUname) {
  test::TempDir tmp;
  struct Case {
    std::string osRelease;
    UnameInfo uname;
    std::string caption, build, arch, tag;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n",
       {"6.1.0-18-amd64", "x86_64"},
       "Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64", "amd64", "linux_debian.12_6.1.0-18-amd64_amd64"},
      {"NAME='Acme OS'\nVERSION=\"1 (x)\"\nID=acme\n", {"5.10.0", "aarch64"}, "Acme OS 1 (x)", "5.10.0", "arm64",
       "linux_acme.0_5.10.0_arm64"},
      // Hostile values: nothing but strict tokens reaches the tag.
      {"PRETTY_NAME=\"\x1b[2Jevil\"\nID=\"a b/../c\"\nVERSION_ID=$(reboot)\n", {"bad release\n", "x86_64"},
       "[2Jevil", "0", "amd64", "linux_linux.0_0_amd64"},
      {"", {"", ""}, "Linux", "0", "unknown", "linux_linux.0_0_unknown"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caption);
    const fs::path p = tmp / ("os-release-" + std::to_string(i++));
    if (!c.osRelease.empty()) test::writeText(p, c.osRelease);
    InventorySources src;
    src.osReleasePath = p;
    src.uname = [u = c.uname] { return u; };
    const HostOSVersionInfo info = ReadHostOSVersionInfo(src);
    EXPECT_EQ(info.caption, c.caption);
    EXPECT_EQ(info.build, c.build);
    EXPECT_EQ(info.arch, c.arch);
    EXPECT_EQ(info.platformTag, c.tag);
  }
}

struct Pty {
  platform::UniqueFd master, slave;
  std::string path;
  Pty() {
    int m = -1, s = -1;
    char name[128] = {};
    if (::openpty(&m, &s, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    master.reset(m);
    slave.reset(s);
    path = name;
  }
};

// A tty class entry whose device link points into a USB device (or a platform device), and
// its node in devDir as a link to a real pseudo-terminal.
void writeTty(const fs::path& root, const fs::path& devDir, const std::string& name, const std::string& target,
              const std::string& usbParent) {
  const fs::path devices = root / "sys/devices";
  fs::path devPath;
  if (!usbParent.empty()) {
    const fs::path usb = devices / "pci0000:00/usb1" / usbParent;
    fs::create_directories(usb);
    test::writeText(usb / "idVendor", "0403\n");
    test::writeText(usb / "idProduct", "6001\n");
    test::writeText(usb / "serial", "FTDI-SERIAL-XYZ\n");
    devPath = usb / (usbParent + ":1.0") / name;
  } else {
    devPath = devices / "platform/serial8250" / name;
    test::writeText(devices / "platform/serial8250/modalias", "platform:serial8250\n");
  }
  fs::create_directories(devPath);
  const fs::path cls = root / "sys/class/tty" / name;
  fs::create_directories(cls);
  fs::create_symlink(devPath.parent_path(), cls / "device");
  if (!target.empty()) fs::create_symlink(target, devDir / name);
}

TEST(Inventory, SerialPortsOverPseudoTerminals) {
  test::TempDir root;
  const fs::path devDir = root / "dev";
  fs::create_directories(devDir);
  Pty freePort, heldPort, ownPort;
  writeTty(root.path(), devDir, "ttyUSB0", freePort.path, "1-1");
  writeTty(root.path(), devDir, "ttyUSB1", heldPort.path, "1-2");
  writeTty(root.path(), devDir, "ttyS0", "/dev/null", "");  // a device, no terminal
  writeTty(root.path(), devDir, "ttyUSB2", ownPort.path, "1-3");
  writeTty(root.path(), devDir, "rfcomm0", freePort.path, "");  // Bluetooth: never listed
  platform::UniqueFd holder(::open(heldPort.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(holder);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  // Our own engine's port: reported ready, never opened (a held lock would show it if it were).
  platform::UniqueFd ownHolder(::open(ownPort.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_EQ(::flock(ownHolder.get(), LOCK_EX | LOCK_NB), 0);

  InventorySources src;
  src.sysRoot = root.path();
  src.devDir = devDir;
  const auto ports = CollectSerialPortInventory({(devDir / "ttyUSB2").string()}, src);
  ASSERT_EQ(ports.size(), 4u);
  struct Want {
    std::string name, pnp;
    bool ready, held;
    int code;
    std::string diagnosticStart;
  } want[] = {
      {"ttyS0", "platform:serial8250", false, false, ENOTTY, "GetCommState failed on "},
      {"ttyUSB0", "USB\\VID_0403&PID_6001", true, false, 0, ""},
      {"ttyUSB1", "USB\\VID_0403&PID_6001", false, true, EWOULDBLOCK, "Port is exclusively locked"},
      {"ttyUSB2", "USB\\VID_0403&PID_6001", true, false, 0, ""},
  };
  for (size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(ports[i].port, (devDir / want[i].name).string());
    EXPECT_EQ(ports[i].pnp_id, want[i].pnp);
    EXPECT_EQ(ports[i].ready, want[i].ready);
    EXPECT_EQ(ports[i].heldByOther, want[i].held);
    EXPECT_EQ(ports[i].win32_error_code, want[i].code);
    EXPECT_TRUE(ports[i].diagnostic.starts_with(want[i].diagnosticStart)) << ports[i].diagnostic;
    EXPECT_EQ(toJson(ports[i]).dump().find("SERIAL"), std::string::npos);
  }
  // The free port was left as found: another program may take it now.
  platform::UniqueFd again(::open(freePort.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  EXPECT_EQ(::flock(again.get(), LOCK_EX | LOCK_NB), 0);
}

TEST(Inventory, MissingTreesGiveEmptyLists) {
  InventorySources src;
  src.sysRoot = "/nonexistent/root";
  EXPECT_TRUE(CollectSerialPortInventory({}, src).empty());
  EXPECT_TRUE(CollectUsbPowerInventory({}, src).empty());
  const auto missing = InspectSingleComPort("/dev/ttyNoSuchPort9", "");
  EXPECT_FALSE(missing.ready);
  EXPECT_EQ(missing.win32_error_code, ENOENT);
  EXPECT_EQ(missing.diagnostic.rfind("Unable to open /dev/ttyNoSuchPort9: ", 0), 0u);
}

}  // namespace
}  // namespace vorda::diagnostics
