#pragma once
// Our own reader of HID report descriptors and of the reports they describe: enough of the
// format to find the power-device (0x84) and battery-system (0x85) values of a UPS and read them
// out of a feature or input report.
//
// A descriptor is device data. Every item is checked against the bytes left, and the parser
// refuses (with an error, never a crash) a descriptor longer than kMaxDescriptorBytes, more than
// kMaxFields main items, more than kMaxUsagesPerItem usages on one item, collections deeper than
// kMaxCollectionDepth, Push deeper than kMaxPushDepth, a field wider than 32 bits, a report
// longer than kMaxReportBytes, or an unbalanced End Collection / Pop.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"

namespace vorda::collector {

inline constexpr size_t kMaxDescriptorBytes = 4096;  // the kernel's own limit
inline constexpr size_t kMaxFields = 1024;
inline constexpr size_t kMaxUsagesPerItem = 256;
inline constexpr size_t kMaxCollectionDepth = 32;
inline constexpr size_t kMaxPushDepth = 8;
inline constexpr size_t kMaxReportBytes = 4096;  // without the report id byte

inline constexpr uint16_t kPowerDevicePage = 0x84;
inline constexpr uint16_t kBatterySystemPage = 0x85;

enum class HidReportType { Input, Feature };

// One Input or Feature main item.
struct HidField {
  HidReportType type = HidReportType::Input;
  uint8_t reportId = 0;
  uint32_t bitOffset = 0;  // from the first byte after the report id
  uint32_t bitSize = 0;    // of one value, 1..32
  uint32_t count = 0;
  bool constant = false;
  bool variable = false;  // else an array of usage indexes
  int32_t logicalMin = 0;
  int32_t logicalMax = 0;
  uint16_t usagePage = 0;  // the page of the first usage (for arrays: of the range)
  // Extended usages (page << 16 | id), one per value for variables (the last repeats); for
  // arrays the usages an index selects, when listed one by one.
  std::vector<uint32_t> usages;
  // Arrays with a usage range: index 0 is usageMin.
  uint32_t usageMin = 0;
  uint32_t usageMax = 0;
  bool hasRange = false;
};

struct HidReportDescriptor {
  uint16_t topUsagePage = 0;  // the usage page of the first application collection
  std::vector<HidField> fields;
  // Report length in bytes, report id byte included, per type and id.
  size_t reportLength(HidReportType type, uint8_t reportId) const;
  // The report ids (per type) that hold a value of the power-device or battery-system pages.
  std::vector<uint8_t> upsReportIds(HidReportType type) const;
};

Result<HidReportDescriptor> parseHidReportDescriptor(std::span<const uint8_t> bytes);

// A value read from a report: an extended usage and its value (arrays give 1 for each usage
// present and 0 for the others of their range).
struct HidUsageValue {
  uint16_t page = 0;
  uint16_t usage = 0;
  int64_t value = 0;
};

// The values of every non-constant field of that type and id in the report (its first byte
// the report id). Fields that reach beyond the report's bytes are skipped.
std::vector<HidUsageValue> extractHidValues(const HidReportDescriptor& desc, HidReportType type,
                                            std::span<const uint8_t> report);

}  // namespace vorda::collector
