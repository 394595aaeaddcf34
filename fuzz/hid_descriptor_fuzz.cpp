// A HID report descriptor and a report read with it: two bytes of descriptor length, the
// descriptor, then the report (its first byte the report id).
#include <cstddef>
#include <cstdint>
#include <span>

#include "collector/hid_report_descriptor.h"
#include "collector/hid_ups.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorda::collector;
  if (size < 2) return 0;
  std::span<const uint8_t> in(data + 2, size - 2);
  const size_t descLen = std::min<size_t>(in.size(), size_t{data[0]} | size_t{data[1]} << 8);
  auto desc = parseHidReportDescriptor(in.subspan(0, descLen));
  if (!desc) return 0;
  const auto report = in.subspan(descLen);
  for (HidReportType type : {HidReportType::Feature, HidReportType::Input}) {
    for (uint8_t id : desc->upsReportIds(type)) (void)desc->reportLength(type, id);
    directHidReading r;
    for (const auto& v : extractHidValues(*desc, type, report)) applyHidUsageValue(r, v.page, v.usage, v.value);
  }
  return 0;
}
