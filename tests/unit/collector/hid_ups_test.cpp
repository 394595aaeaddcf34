// HID UPS reading from fixture trees: a UPS-style report descriptor written from the power-device
// and battery-system usage tables, a fake hidraw node served through the open/ioctl seam, and a
// battery-class folder.

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "collector/hid_report_descriptor.h"
#include "collector/hid_ups.h"
#include "collector/status.h"
#include "support/test_support.h"

namespace vorda::collector {
namespace {
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Power device page, application collection "UPS":
//   feature 1: RemainingCapacity (8 bits, 0..100), RunTimeToEmpty (32 bits)
//   feature 2: ACPresent, Charging, Discharging, BelowRemainingCapacityLimit (battery page),
//              ShutdownImminent, Overload (power page), 2 padding bits
//   input 3:   the same six flags
//   feature 4: Switchable (8 bits)
const Bytes kUpsDescriptor = {
    0x05, 0x84, 0x09, 0x04, 0xA1, 0x01,                    // Usage Page (Power Device), Usage (UPS), Application
    0x05, 0x85, 0x85, 0x01, 0x75, 0x08, 0x95, 0x01,        // Battery System, Report ID 1, size 8, count 1
    0x15, 0x00, 0x25, 0x64, 0x09, 0x66, 0xB1, 0x02,        // 0..100 RemainingCapacity, Feature (Var)
    0x75, 0x20, 0x27, 0xFF, 0xFF, 0xFF, 0x7F, 0x09, 0x68,  // size 32, max 0x7FFFFFFF, RunTimeToEmpty
    0xB1, 0x02,                                            // Feature (Var)
    0x85, 0x02, 0x75, 0x01, 0x95, 0x06, 0x15, 0x00, 0x25, 0x01,  // Report ID 2, six 1-bit flags
    0x09, 0xD0, 0x09, 0x44, 0x09, 0x45, 0x09, 0x42,        // ACPresent, Charging, Discharging, BelowRemCapLimit
    0x05, 0x84, 0x09, 0x69, 0x09, 0x65, 0xB1, 0x02,        // ShutdownImminent, Overload, Feature (Var)
    0x75, 0x02, 0x95, 0x01, 0xB1, 0x01,                    // 2 bits of padding (Constant)
    0x05, 0x85, 0x85, 0x03, 0x75, 0x01, 0x95, 0x06,        // Report ID 3: the same flags as input
    0x09, 0xD0, 0x09, 0x44, 0x09, 0x45, 0x09, 0x42,
    0x05, 0x84, 0x09, 0x69, 0x09, 0x65, 0x81, 0x02,        // Input (Var)
    0x75, 0x02, 0x95, 0x01, 0x81, 0x01,                    // padding
    0x85, 0x04, 0x75, 0x08, 0x95, 0x01, 0x25, 0x01,        // Report ID 4
    0x09, 0x6C, 0xB1, 0x02,                                // Switchable, Feature (Var)
    0xC0,                                                  // End Collection
};

// Only RemainingCapacity: no mains and no discharging usage.
const Bytes kChargeOnlyDescriptor = {0x05, 0x84, 0x09, 0x04, 0xA1, 0x01, 0x05, 0x85, 0x85, 0x01, 0x75, 0x08,
                                     0x95, 0x01, 0x15, 0x00, 0x25, 0x64, 0x09, 0x66, 0xB1, 0x02, 0xC0};

// A keyboard: generic desktop page, no UPS usage.
const Bytes kKeyboardDescriptor = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7,
                                   0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0xC0};

// The bit order is the order in which the descriptor lists the six flag usages, so ACPresent is
// bit 0 and Overload is bit 5. Bits 6 and 7 are the padding and stay 0. flagsByte(1, 0, 1, 0, 1,
// 0) gives 1 + 4 + 16 = 0x15. Arguments must be 0 or 1, since a larger one would spill into the
// next flag.
uint8_t flagsByte(int ac, int chg, int dis, int below, int shut, int over) {
  return static_cast<uint8_t>(ac | chg << 1 | dis << 2 | below << 3 | shut << 4 | over << 5);
}

// Report 1 as the descriptor lays it out: the report ID, one charge byte, then the run time as
// four bytes with the lowest first. For charge 80 and run time 1200 (0x04B0) the bytes are 01 50
// B0 04 00 00. No range is checked here, which lets the cases send values such as 255 that the
// collector has to drop.
Bytes capacityReport(uint8_t charge, uint32_t runtime) {
  return {0x01, charge, static_cast<uint8_t>(runtime), static_cast<uint8_t>(runtime >> 8),
          static_cast<uint8_t>(runtime >> 16), static_cast<uint8_t>(runtime >> 24)};
}

// A fake machine: sysfs folders in a temporary tree, and hidraw nodes whose reports a map holds.
class FakeHidMachine {
 public:
  // The maps are keyed by report ID, and each stored report repeats that ID as its first byte,
  // because the fake ioctl copies the bytes out as they are. An ID that is absent makes the
  // request fail, which is how a test builds a device that does not answer.
  struct Node {
    uint16_t vendor = 0, product = 0;
    std::map<uint8_t, Bytes> features, inputs;
  };

  // Points all four roots into the temporary tree and replaces open and ioctl with lambdas. Both
  // lambdas capture this, so the machine has to outlive every use of roots() and must stay at the
  // same address.
  FakeHidMachine() {
    roots_.hidrawClass = dir_ / "class/hidraw";
    roots_.powerSupplyClass = dir_ / "class/power_supply";
    roots_.usbDevices = dir_ / "bus/usb/devices";
    roots_.devDir = dir_ / "dev";
    // The folders exist even when a test adds nothing to them, so an empty class reads as "no
    // devices" and not as a missing path.
    for (const auto& p : {roots_.hidrawClass, roots_.powerSupplyClass, roots_.usbDevices, roots_.devDir}) {
      fs::create_directories(p);
    }
    roots_.sys.open = [this](const char* path, int) -> int {
      const std::string name = fs::path(path).filename().string();
      // A node opens only if it was registered by addHidraw and is asked for directly under the
      // fake dev folder. A path built from the wrong root therefore fails with ENOENT, even when
      // its last part matches.
      if (!nodes_.contains(name) || fs::path(path).parent_path() != roots_.devDir) {
        errno = ENOENT;
        return -1;
      }
      // A real descriptor on /dev/null gives the caller a number that the kernel will not hand out
      // twice at the same time.
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      // Entries are not removed when a descriptor is closed. If the kernel reuses the number, this
      // assignment replaces the old name, so the ioctl lambda sees the node opened last.
      fds_[fd] = name;
      return fd;
    };
    roots_.sys.ioctl = [this](int fd, unsigned long req, void* arg) -> int {
      auto f = fds_.find(fd);
      if (f == fds_.end()) {
        errno = EBADF;
        return -1;
      }
      const Node& n = nodes_.at(f->second);
      // This request has a fixed size, so the whole number can be compared. The requests below
      // carry the caller's buffer length inside the number and have to be matched by their command
      // part.
      if (req == HIDIOCGRAWINFO) {
        auto* info = static_cast<hidraw_devinfo*>(arg);
        info->bustype = 3;
        // The kernel struct holds signed 16-bit ids, so 0xFFFF is stored as -1. A reader has to
        // convert back to an unsigned 16-bit value before it compares or prints the id.
        info->vendor = static_cast<int16_t>(n.vendor);
        info->product = static_cast<int16_t>(n.product);
        return 0;
      }
      // The buffer length is not a separate argument; it comes out of the size bits of the
      // request. It is the upper bound for each copy into buf below.
      const size_t len = _IOC_SIZE(req);
      auto* buf = static_cast<uint8_t*>(arg);
      const std::map<uint8_t, Bytes>* reports = nullptr;
      // The macro is called with length 0 just to obtain its command number. Comparing whole
      // requests would fail for every real buffer length.
      if (_IOC_NR(req) == _IOC_NR(HIDIOCGFEATURE(0))) reports = &n.features;
      if (_IOC_NR(req) == _IOC_NR(HIDIOCGINPUT(0))) reports = &n.inputs;
      // The name request is answered here because it has no report map and would otherwise end in
      // EINVAL. The copy includes the terminating zero if the buffer has room for it, while the
      // returned length of 8 leaves it out.
      if (_IOC_NR(req) == _IOC_NR(HIDIOCGRAWNAME(0))) {
        const std::string name = "Fake HID";
        std::memcpy(buf, name.c_str(), std::min(len, name.size() + 1));
        return static_cast<int>(name.size());
      }
      if (!reports) {
        errno = EINVAL;
        return -1;
      }
      // By the hidraw convention the caller puts the wanted report ID in the first buffer byte,
      // and the answer overwrites the buffer from that same byte.
      auto r = reports->find(buf[0]);
      if (r == reports->end()) {
        // EPIPE is what a USB device causes when it stalls a control request, so a report missing
        // from the map looks like one the device refuses.
        errno = EPIPE;
        return -1;
      }
      // A caller whose buffer is shorter than the stored report gets the front part, and the
      // return value is the number of bytes copied, ID included.
      const size_t n2 = std::min(len, r->second.size());
      std::memcpy(buf, r->second.data(), n2);
      return static_cast<int>(n2);
    };
  }
  ~FakeHidMachine() = default;

  // A USB device folder with its HID device and a hidraw node below it.
  fs::path addUsbDevice(const std::string& usbName, uint16_t vid, uint16_t pid, const std::string& maker,
                        const std::string& product, const std::string& serial) {
    const fs::path usb = dir_ / "devices/usb1" / usbName;
    fs::create_directories(usb);
    test::writeText(usb / "idVendor", hex(vid) + "\n");
    test::writeText(usb / "idProduct", hex(pid) + "\n");
    // An empty argument leaves the file out altogether, as sysfs does for a device without that
    // string. The tests use this to reach the fallbacks for a missing serial, maker or product.
    if (!maker.empty()) test::writeText(usb / "manufacturer", maker + "\n");
    if (!product.empty()) test::writeText(usb / "product", product + "\n");
    if (!serial.empty()) test::writeText(usb / "serial", serial + "\n");
    // As in sysfs, the bus folder holds a link and the real folder lies elsewhere. The returned
    // path is the real one, so that addHidraw can create the interface folders beneath it.
    fs::create_directory_symlink(usb, roots_.usbDevices / usbName);
    return usb;
  }

  // Builds the chain USB folder, interface folder, HID folder, for example
  // 1-1/1-1:1.0/0003:0463:FFFF.1, and links the hidraw class entry to the last one. The USB
  // strings are therefore two levels above the HID folder. The returned HID folder is what
  // addBattery needs to tie a battery to the same device.
  fs::path addHidraw(const fs::path& usb, int iface, const std::string& hidraw, uint16_t vid, uint16_t pid,
                     const Bytes& descriptor, Node node) {
    // The running number keeps the folder names apart when one device gets several interfaces with
    // the same ids.
    const std::string hidDir = "0003:" + upper(hex(vid)) + ":" + upper(hex(pid)) + "." + std::to_string(seq_++);
    const fs::path hid = usb / (usb.filename().string() + ":1." + std::to_string(iface)) / hidDir;
    fs::create_directories(hid);
    test::writeText(hid / "uevent", "DRIVER=hid-generic\nHID_ID=0003:0000" + upper(hex(vid)) + ":0000" +
                                        upper(hex(pid)) + "\nHID_NAME=Fake HID\nHID_UNIQ=\n");
    // Built from iterators because descriptors contain zero bytes, and a C string would end at the
    // first of them.
    test::writeText(hid / "report_descriptor", std::string(descriptor.begin(), descriptor.end()));
    fs::create_directories(roots_.hidrawClass / hidraw);
    fs::create_directory_symlink(hid, roots_.hidrawClass / hidraw / "device");
    // The file only makes the path exist in the dev folder. What an open or ioctl on it returns
    // comes from nodes_.
    test::writeText(roots_.devDir / hidraw, "");
    // The ids in the passed node are overwritten, so a caller can hand over an empty Node and the
    // ioctl answer still agrees with the folder name and uevent.
    node.vendor = vid;
    node.product = pid;
    nodes_[hidraw] = std::move(node);
    return hid;
  }

  // The device link points at a HID folder, which lets a reader get from the battery to the ids
  // and strings of its USB device. Each entry of files becomes one attribute file, with the
  // closing line feed that sysfs values have.
  void addBattery(const std::string& name, const fs::path& hidDevice, std::map<std::string, std::string> files) {
    const fs::path b = roots_.powerSupplyClass / name;
    fs::create_directories(b);
    fs::create_directory_symlink(hidDevice, b / "device");
    for (const auto& [k, v] : files) test::writeText(b / k, v + "\n");
  }

  Node& node(const std::string& hidraw) { return nodes_.at(hidraw); }
  const platform::HidRoots& roots() const { return roots_; }

 private:
  static std::string hex(uint16_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v);
    return b;
  }
  static std::string upper(std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  // Declared before the other members, so the folder exists before they are built and is removed
  // after they are gone.
  test::TempDir dir_;
  platform::HidRoots roots_;
  std::map<std::string, Node> nodes_;
  std::map<int, std::string> fds_;
  int seq_ = 1;
};

std::string text(const TelemetrySnapshot& s, const char* name) {
  if (!s.Metrics) return "<none>";
  auto it = s.Metrics->find(name);
  return it == s.Metrics->end() ? "<absent>" : metricAsText(it->second);
}

TEST(HidReportDescriptor, ReadsTheUpsDescriptorFromTheUsageTables) {
  auto d = parseHidReportDescriptor(kUpsDescriptor);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->topUsagePage, kPowerDevicePage);
  // Lengths count the report ID byte: 1 + 1 charge byte + 4 run time bytes = 6. For reports 2 and
  // 3 the six flags and two padding bits fill one byte, which makes 2.
  EXPECT_EQ(d->reportLength(HidReportType::Feature, 1), 6u);
  EXPECT_EQ(d->reportLength(HidReportType::Feature, 2), 2u);
  EXPECT_EQ(d->reportLength(HidReportType::Input, 3), 2u);
  EXPECT_EQ(d->upsReportIds(HidReportType::Feature), (std::vector<uint8_t>{1, 2, 4}));
  EXPECT_EQ(d->upsReportIds(HidReportType::Input), (std::vector<uint8_t>{3}));

  // The flag byte is 0x15, so neighbouring flags differ and a shift by one bit would be noticed.
  const Bytes report = {0x02, flagsByte(1, 0, 1, 0, 1, 0)};
  std::map<std::pair<int, int>, int64_t> got;
  for (const auto& v : extractHidValues(*d, HidReportType::Feature, report)) got[{v.page, v.usage}] = v.value;
  // Six values and not seven: the constant padding field must not produce one. The map key is the
  // page with the usage, because the flags come from two usage pages.
  EXPECT_EQ(got.size(), 6u);
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ((got[{0x85, 0xD0}]), 1);
  EXPECT_EQ((got[{0x85, 0x44}]), 0);
  EXPECT_EQ((got[{0x85, 0x45}]), 1);
  EXPECT_EQ((got[{0x84, 0x69}]), 1);
  EXPECT_EQ((got[{0x84, 0x65}]), 0);
}

TEST(HidReportDescriptor, BrokenOrHostileDescriptorsAreRefused) {
  Bytes deep;
  for (int i = 0; i < 40; ++i) deep.insert(deep.end(), {0xA1, 0x00});
  Bytes manyUsages = {0x05, 0x84};
  for (int i = 0; i < 300; ++i) manyUsages.insert(manyUsages.end(), {0x09, 0x01});
  // Each case breaks a structural rule or a limit. 0x27 announces four data bytes but two follow.
  // 0x75 0x40 asks for 64-bit fields. Size 32 times count 65535 gives 2097120 bits. In the
  // overflow case both factors are 0xFFFFFFFF, whose product wraps to 1 in 32-bit arithmetic and
  // would pass as a tiny field; its item is constant, so padding counts towards the limit too.
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"item data past the end", {0x05, 0x84, 0x27, 0xFF, 0xFF}},
      {"long item past the end", {0xFE, 0x10, 0x00, 0x01}},
      {"pop without push", {0xB4}},
      {"push too deep", Bytes(9, 0xA4)},
      {"end collection without collection", {0xC0}},
      {"collection left open", {0x05, 0x84, 0x09, 0x04, 0xA1, 0x01}},
      {"collections nested too deep", deep},
      {"too many usages", manyUsages},
      {"report id zero", {0x85, 0x00}},
      {"field wider than 32 bits", {0x05, 0x85, 0x75, 0x40, 0x95, 0x01, 0x09, 0x66, 0xB1, 0x02}},
      {"report longer than the limit", {0x75, 0x20, 0x97, 0xFF, 0xFF, 0x00, 0x00, 0x81, 0x02}},
      {"report size times count overflows", {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x03}},
      {"longer than the kernel's limit", Bytes(kMaxDescriptorBytes + 1, 0x00)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parseHidReportDescriptor(c.bytes));
  }
}

TEST(HidReportDescriptor, ShortReportsGiveNoValuesForTheFieldsTheyDoNotHold) {
  auto d = parseHidReportDescriptor(kUpsDescriptor);
  ASSERT_TRUE(d);
  // Report 1 cut after the charge byte: the run time field is skipped, the charge is read.
  const auto values = extractHidValues(*d, HidReportType::Feature, Bytes{0x01, 55, 0x10});
  ASSERT_EQ(values.size(), 1u);
  // 0x66 is RemainingCapacity. The single byte left for the run time must not be read as a
  // shortened number.
  EXPECT_EQ(values[0].usage, 0x66);
  EXPECT_EQ(values[0].value, 55);
  // Without a first byte there is no report ID to look up, and ID 9 in the next line is not in the
  // descriptor, so its bytes are not interpreted.
  EXPECT_TRUE(extractHidValues(*d, HidReportType::Feature, Bytes{}).empty());
  EXPECT_TRUE(extractHidValues(*d, HidReportType::Feature, Bytes{0x09, 1, 2, 3}).empty());
}

// One device state and the reading it must give. The fields charge, runtime, the flags and
// switchable feed the fake reports; status, charge_ and runtime_ are the expected texts.
struct StatusCase {
  const char* name;
  Bytes descriptor;
  uint8_t charge;
  uint32_t runtime;
  // Without a value the report is left out of the node, so a request for it fails with EPIPE.
  std::optional<uint8_t> featureFlags;
  std::optional<uint8_t> inputFlags;
  uint8_t switchable;
  std::string status;
  // Compared with the result of text(), so "<absent>" demands that the metric is not there at all.
  std::string charge_;
  std::string runtime_;
};

TEST(CollectWindowsHidUps, StatusAndMetricsFollowTheReportedUsages) {
  // The cases fix the order of the rules. Discharging gives OB DISCHRG even when Switchable is 0;
  // otherwise Switchable 0, or a mains flag of 0, gives OFF. A descriptor without a mains usage
  // counts as on line. Either ShutdownImminent or BelowRemainingCapacityLimit adds LB. Charge 255
  // and run times 0 and 600000 are dropped, not clamped. When an input report carries the same
  // flags as the feature report, the input wins.
  const StatusCase cases[] = {
      {"on battery, discharging", kUpsDescriptor, 80, 1200, flagsByte(0, 0, 1, 0, 0, 0), std::nullopt, 1,
       "OB DISCHRG", "80", "1200"},
      {"no mains, not discharging", kUpsDescriptor, 100, 3000, flagsByte(0, 0, 0, 0, 0, 0), std::nullopt, 1, "OFF",
       "100", "3000"},
      {"no mains and no discharging usage", kChargeOnlyDescriptor, 70, 0, std::nullopt, std::nullopt, 1, "OL", "70",
       "<absent>"},
      {"switched off, not discharging, mains present", kUpsDescriptor, 90, 900, flagsByte(1, 0, 0, 0, 0, 0),
       std::nullopt, 0, "OFF", "90", "900"},
      {"switched off but discharging: the mains rule", kUpsDescriptor, 90, 900, flagsByte(0, 0, 1, 0, 0, 0),
       std::nullopt, 0, "OB DISCHRG", "90", "900"},
      {"shutdown imminent gives LB", kUpsDescriptor, 5, 60, flagsByte(0, 0, 1, 0, 1, 0), std::nullopt, 1,
       "OB DISCHRG LB", "5", "60"},
      {"charging and overload on line", kUpsDescriptor, 50, 600, flagsByte(1, 1, 0, 0, 0, 1), std::nullopt, 1,
       "OL CHRG OVER", "50", "600"},
      {"charge 255 and run time 0 are ignored", kUpsDescriptor, 255, 0, flagsByte(1, 0, 0, 0, 0, 0), std::nullopt,
       1, "OL", "<absent>", "<absent>"},
      {"run time 600000 is ignored", kUpsDescriptor, 100, 600000, flagsByte(1, 0, 0, 0, 0, 0), std::nullopt, 1, "OL",
       "100", "<absent>"},
      {"input replaces feature", kUpsDescriptor, 60, 700, flagsByte(1, 0, 0, 0, 0, 0), flagsByte(0, 0, 1, 1, 0, 0), 1,
       "OB DISCHRG LB", "60", "700"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHidMachine m;
    const fs::path usb = m.addUsbDevice("1-1", 0x0463, 0xFFFF, "Maker Co", "Fake UPS 1500", "SN123456");
    FakeHidMachine::Node node;
    // The node answers all six bytes for kChargeOnlyDescriptor as well. That descriptor names no
    // run time usage, so the metric stays absent.
    node.features[1] = capacityReport(c.charge, c.runtime);
    if (c.featureFlags) node.features[2] = {0x02, *c.featureFlags};
    if (c.inputFlags) node.inputs[3] = {0x03, *c.inputFlags};
    node.features[4] = {0x04, c.switchable};
    m.addHidraw(usb, 0, "hidraw0", 0x0463, 0xFFFF, c.descriptor, node);

    const TelemetrySnapshot s =
        CollectWindowsHidUps("gw", "ups1", "auto", "0463", "FFFF", "Given", "Given Model", "desc", m.roots());
    ASSERT_TRUE(s.OnlineCommunication);
    EXPECT_FALSE(s.Error);
    // Stops the test here if the status is null, because the next line dereferences it.
    ASSERT_TRUE(s.Status);
    EXPECT_EQ(s.Status->Raw, c.status);
    EXPECT_EQ(text(s, "ups.status"), c.status);
    EXPECT_EQ(text(s, "battery.charge"), c.charge_);
    EXPECT_EQ(text(s, "battery.runtime"), c.runtime_);
    // The strings of the USB folder win over the "Given" and "Given Model" arguments of the call.
    EXPECT_EQ(text(s, "device.mfr"), "Maker Co");
    EXPECT_EQ(text(s, "device.model"), "Fake UPS 1500");
    EXPECT_EQ(text(s, "device.serial"), "SN123456");
    // The id was passed as "FFFF"; the metric holds the lower-case form.
    EXPECT_EQ(text(s, "ups.productid"), "ffff");
    // This text tells which path produced the reading. The fallback test below expects a different
    // one.
    EXPECT_EQ(text(s, "driver.name"), "win-hid-ups (Windows Direct HID)");
    EXPECT_NE(s.DeviceUID.find("SN123456"), std::string::npos) << s.DeviceUID;
  }
}

TEST(CollectWindowsHidUps, UnreadableReportsFallBackToTheBatteryClass) {
  // In the first case 0xA1 lacks its data byte, so the descriptor does not parse. With no battery
  // either, the device still counts as online, with status OL and no measured values. In the
  // second the descriptor is good but no report can be read, so the values come from the battery
  // folder.
  struct Case {
    const char* name;
    Bytes descriptor;
    bool battery;
    std::string status;
    std::string charge, runtime, voltage;
  } cases[] = {
      {"broken descriptor, no battery", {0x05, 0x84, 0xA1}, false, "OL", "<absent>", "<absent>", "<absent>"},
      {"no reports answer, battery discharging", kUpsDescriptor, true, "OB DISCHRG", "90", "1500", "13.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHidMachine m;
    const fs::path usb = m.addUsbDevice("1-1", 0x0463, 0xFFFF, "Maker Co", "Fake UPS", "");
    const fs::path hid = m.addHidraw(usb, 0, "hidraw0", 0x0463, 0xFFFF, c.descriptor, {});
    if (c.battery) {
      // The kernel gives voltage_now in microvolts, so 13650000 is 13.65 V and appears with one
      // decimal as 13.7. The time to empty is in seconds and passes through unchanged.
      m.addBattery("hid-0463-battery", hid,
                   {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "90"},
                    {"time_to_empty_now", "1500"}, {"voltage_now", "13650000"}});
    }
    const TelemetrySnapshot s = CollectWindowsHidUps("gw", "ups1", "auto", "0463", "ffff", "", "", "d", m.roots());
    ASSERT_TRUE(s.OnlineCommunication);
    EXPECT_EQ(s.Status->Raw, c.status);
    EXPECT_EQ(text(s, "driver.name"), "win-hid-ups (Windows Basic Battery Driver)");
    EXPECT_EQ(text(s, "device.mfr"), "Maker Co");
    EXPECT_EQ(text(s, "device.model"), "Fake UPS");
    EXPECT_EQ(text(s, "battery.charge"), c.charge);
    EXPECT_EQ(text(s, "battery.runtime"), c.runtime);
    EXPECT_EQ(text(s, "battery.voltage"), c.voltage);
  }
}

TEST(CollectWindowsHidUps, UnreachableDevicesGiveTheOfflineReading) {
  FakeHidMachine m;
  const fs::path usb = m.addUsbDevice("1-1", 0x0463, 0xFFFF, "Maker Co", "Fake UPS", "");
  // The node answers no report, yet readDirectUsbHidUps below still gives found for it. So found
  // means that a matching device is there, not that values were read.
  const fs::path hid = m.addHidraw(usb, 0, "hidraw0", 0x0463, 0xFFFF, kUpsDescriptor, {});
  m.addBattery("hid-0463-battery", hid, {{"type", "Battery"}, {"status", "Full"}, {"capacity", "100"}});
  struct Case {
    const char* name;
    std::string vid, pid;
  } cases[] = {
      {"vendor id not hexadecimal", "04g3", "ffff"},
      {"another device", "0764", "0501"},
  };
  // The machine has both a hidraw node and a battery for 0463:ffff, so the ids in the call are the
  // sole reason for the offline result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TelemetrySnapshot s = CollectWindowsHidUps("gw", "ups1", "auto", c.vid, c.pid, "", "", "d", m.roots());
    EXPECT_FALSE(s.OnlineCommunication);
    EXPECT_EQ(s.Error.value_or(""), kHidDisconnectedError);
    // With no device there is no maker or serial, and the identifier is made of the gateway and
    // UPS names.
    EXPECT_EQ(s.DeviceUID, "gw_ups1");
  }
  // The direct read takes a three-digit id, the battery class does not.
  EXPECT_TRUE(readDirectUsbHidUps(m.roots(), "463", "ffff").found);
  EXPECT_TRUE(readWin32BatteryClassStatus(m.roots(), "0463", "ffff").found);
  EXPECT_FALSE(readWin32BatteryClassStatus(m.roots(), "463", "ffff").found);
}

TEST(EnumerateWindowsHidUpsDevices, ListsEachUpsOnceAndBatteryOnlyDevicesToo) {
  FakeHidMachine m;
  const fs::path ups = m.addUsbDevice("1-1", 0x0463, 0xFFFF, "Maker Co", "Fake UPS", "SN1");
  m.addHidraw(ups, 0, "hidraw0", 0x0463, 0xFFFF, kUpsDescriptor, {});
  // A second interface of the same USB device, also with a UPS descriptor. It must not give a
  // second entry.
  m.addHidraw(ups, 1, "hidraw1", 0x0463, 0xFFFF, kChargeOnlyDescriptor, {});
  const fs::path kb = m.addUsbDevice("1-2", 0x046d, 0xc31c, "Keys Inc", "Keyboard", "");
  m.addHidraw(kb, 0, "hidraw2", 0x046d, 0xc31c, kKeyboardDescriptor, {});
  // A UPS the kernel's HID battery driver knows but that has no hidraw node here.
  const fs::path other = m.addUsbDevice("1-3", 0x0764, 0x0501, "(Standard system devices)", "", "");
  // Created by hand because addHidraw would also register a hidraw node, and this device must be
  // reachable through its battery folder alone.
  const fs::path otherHid = other / "1-3:1.0" / "0003:0764:0501.0009";
  fs::create_directories(otherHid);
  m.addBattery("hid-other-battery", otherHid, {{"type", "Battery"}, {"status", "Full"}});

  const auto found = EnumerateWindowsHidUpsDevices(m.roots());
  // Two entries from three USB devices: both interfaces of the first are merged and the keyboard
  // is left out. The nodes have no reports, so listing depends on descriptors and folders, not on
  // a device that answers.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].VID, "0463");
  EXPECT_EQ(found[0].PID, "ffff");
  // For a device found through hidraw this identifier is composed from the upper-case ids, while
  // the battery-only device below carries the name of its HID folder.
  EXPECT_EQ(found[0].PnpID, "HID\\VID_0463&PID_FFFF");
  EXPECT_EQ(found[0].Manufacturer, "Maker Co");
  EXPECT_EQ(found[0].Model, "Fake UPS");
  EXPECT_EQ(found[0].Serial, "SN1");
  EXPECT_EQ(found[1].PnpID, "0003:0764:0501.0009");
  EXPECT_EQ(found[1].VID, "0764");
  EXPECT_EQ(found[1].Manufacturer, "");  // a maker in parentheses is never used
  // No product file was written for this device, so the model is built from its ids.
  EXPECT_EQ(found[1].Model, "HID UPS (0764:0501)");
}

TEST(HidUpsHelpers, RegistryStringsAreCleaned) {
  // A leading @ marks a reference, and the text after the semicolon is kept. Without the @ a
  // semicolon is ordinary text, as in "Plain;". Outer blanks are trimmed, and a text in
  // parentheses becomes empty.
  EXPECT_EQ(cleanRegistryInfString("  @oem.inf,%mfg%;Maker Co  "), "Maker Co");
  EXPECT_EQ(cleanRegistryInfString("(Standard system devices)"), "");
  EXPECT_EQ(cleanRegistryInfString("Plain;"), "Plain;");
}

}  // namespace
}  // namespace vorda::collector
