/*
 * Turns the bytes of a HID report descriptor into a flat list of Input and Feature fields, then
 * uses that list to cut values out of raw reports. The parser walks the items once, carrying
 * global state from item to item and local state up to the next main item, and gives each field a
 * bit position within its own report type and id. A caller asks the parsed descriptor which
 * reports matter and how long they are, fetches them, and hands each one to extractHidValues with
 * the id as its first byte.
 */
#include "collector/hid_report_descriptor.h"

#include <algorithm>
#include <map>

#include "common/gofmt.h"

namespace vorda::collector {

namespace {

// State that stays in force across main items; Push copies it whole and Pop puts the copy back.
// The running bit offsets are kept outside it, so a Pop does not rewind the position within a
// report.
struct Globals {
  uint16_t usagePage = 0;
  int32_t logicalMin = 0;
  int32_t logicalMax = 0;
  uint32_t reportSize = 0;
  uint32_t reportCount = 0;
  uint8_t reportId = 0;
};

// Usages that apply to the next main item only. The optionals tell a range end of 0 from one that
// was not given.
struct Locals {
  std::vector<uint32_t> usages;
  std::optional<uint32_t> usageMin;
  std::optional<uint32_t> usageMax;
  void clear() { *this = Locals{}; }
};

// The first byte is the lowest: 34 12 gives 0x1234. No data gives 0. The span must hold at most
// four bytes, or the shift would exceed the width of the result; item sizes are 0, 1, 2 or 4.
uint32_t unsignedData(std::span<const uint8_t> d) {
  uint32_t v = 0;
  for (size_t i = 0; i < d.size(); ++i) v |= static_cast<uint32_t>(d[i]) << (8 * i);
  return v;
}

// The sign comes from the item's own width: the single byte FF is -1, while FF 00 is 255. An item
// without data takes the default branch and gives 0.
int32_t signedData(std::span<const uint8_t> d) {
  const uint32_t u = unsignedData(d);
  switch (d.size()) {
    case 1: return static_cast<int8_t>(u);
    case 2: return static_cast<int16_t>(u);
    case 4: return static_cast<int32_t>(u);
    default: return 0;
  }
}

// A four-byte usage brings its page in the high half. A shorter one takes the page in force when
// the usage item is read, so a later Usage Page item does not alter it. Usage 0x66 under page 0x85
// becomes 0x00850066.
uint32_t extended(uint32_t usage, size_t dataSize, uint16_t page) {
  return dataSize == 4 ? usage : (static_cast<uint32_t>(page) << 16) | (usage & 0xFFFF);
}

}  // namespace

// Takes the furthest end of the matching fields, constant padding included, rounds up to bytes and
// adds the id byte. A last field ending at bit 12 gives 2 + 1 = 3. The result is 0 when no field
// has that type and id.
size_t HidReportDescriptor::reportLength(HidReportType type, uint8_t reportId) const {
  uint64_t bits = 0;
  for (const auto& f : fields) {
    if (f.type != type || f.reportId != reportId) continue;
    bits = std::max<uint64_t>(bits, uint64_t{f.bitOffset} + uint64_t{f.bitSize} * f.count);
  }
  return bits == 0 ? 0 : static_cast<size_t>((bits + 7) / 8) + 1;
}

std::vector<uint8_t> HidReportDescriptor::upsReportIds(HidReportType type) const {
  std::vector<uint8_t> ids;
  for (const auto& f : fields) {
    // Constant fields are passed over because extractHidValues does not read them either, so a
    // report made only of padding is not worth fetching.
    if (f.type != type || f.constant) continue;
    if (f.usagePage != kPowerDevicePage && f.usagePage != kBatterySystemPage) continue;
    if (std::find(ids.begin(), ids.end(), f.reportId) == ids.end()) ids.push_back(f.reportId);
  }
  return ids;
}

Result<HidReportDescriptor> parseHidReportDescriptor(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxDescriptorBytes) return fail(gofmt("report descriptor of %d bytes is too long", bytes.size()));
  HidReportDescriptor out;
  Globals g;
  std::vector<Globals> stack;
  Locals l;
  size_t depth = 0;
  bool sawTop = false;
  // Bits used so far per (type, report id).
  std::map<std::pair<int, uint8_t>, uint64_t> offsets;

  size_t pos = 0;
  // Each pass either moves pos past a whole item or returns. The checks compare with the bytes
  // left instead of adding to pos, so a large length cannot wrap.
  while (pos < bytes.size()) {
    const uint8_t prefix = bytes[pos];
    if (prefix == 0xFE) {  // long item: size, tag, data; no long items are defined
      if (bytes.size() - pos < 3) return fail(gofmt("long item at %d runs past the end", pos));
      const size_t len = bytes[pos + 1];
      if (bytes.size() - pos - 3 < len) return fail(gofmt("long item at %d runs past the end", pos));
      pos += 3 + len;
      continue;
    }
    // Size code 3 stands for four bytes. Prefix 0x75, for example, splits into size 1, type 1 and
    // tag 7: a global report size with one data byte.
    const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
    const int type = (prefix >> 2) & 3;
    const int tag = (prefix >> 4) & 0xF;
    if (bytes.size() - pos - 1 < size) return fail(gofmt("item at %d runs past the end", pos));
    const std::span<const uint8_t> data = bytes.subspan(pos + 1, size);
    // Kept for the error messages, since pos already points at the next item when they are built.
    const size_t itemAt = pos;
    pos += 1 + size;

    if (type == 1) {  // global
      switch (tag) {
        case 0: g.usagePage = static_cast<uint16_t>(unsignedData(data)); break;
        case 1: g.logicalMin = signedData(data); break;
        case 2: g.logicalMax = signedData(data); break;
        case 7: g.reportSize = unsignedData(data); break;
        case 8: {
          const uint32_t id = unsignedData(data);
          // Id 0 is refused because a reportId of 0 here means that no Report ID item is in force.
          if (id == 0 || id > 255) return fail(gofmt("report id %d at %d is out of range", id, itemAt));
          g.reportId = static_cast<uint8_t>(id);
          break;
        }
        case 9: g.reportCount = unsignedData(data); break;
        case 10:
          if (stack.size() >= kMaxPushDepth) return fail(gofmt("push at %d is nested too deep", itemAt));
          stack.push_back(g);
          break;
        case 11:
          if (stack.empty()) return fail(gofmt("pop at %d without push", itemAt));
          g = stack.back();
          stack.pop_back();
          break;
        default: break;  // physical range, units: values are taken as reported
      }
    } else if (type == 2) {  // local
      switch (tag) {
        case 0:
          if (l.usages.size() >= kMaxUsagesPerItem) return fail(gofmt("too many usages at %d", itemAt));
          l.usages.push_back(extended(unsignedData(data), size, g.usagePage));
          break;
        case 1: l.usageMin = extended(unsignedData(data), size, g.usagePage); break;
        case 2: l.usageMax = extended(unsignedData(data), size, g.usagePage); break;
        default: break;
      }
    } else if (type == 0) {  // main
      if (tag == 0xA) {  // collection
        if (depth >= kMaxCollectionDepth) return fail(gofmt("collection at %d is nested too deep", itemAt));
        // Only the first collection at depth 0 sets topUsagePage. Its page comes from the first
        // usage listed before it, or from the global page if none was.
        if (depth == 0 && !sawTop) {
          sawTop = true;
          out.topUsagePage = l.usages.empty() ? g.usagePage : static_cast<uint16_t>(l.usages.front() >> 16);
        }
        ++depth;
      } else if (tag == 0xC) {
        if (depth == 0) return fail(gofmt("end collection at %d without collection", itemAt));
        --depth;
      } else if (tag == 0x8 || tag == 0x9 || tag == 0xB) {
        const uint32_t flags = unsignedData(data);
        // Widened to 64 bits first, so two large 32-bit factors cannot wrap to a small product and
        // slip under the limit below.
        const uint64_t bits = uint64_t{g.reportSize} * g.reportCount;
        // Output items (key 2) are measured against the size limit but produce no field. Their
        // separate key keeps them from shifting Input or Feature offsets.
        const int key = tag == 0x8 ? 0 : (tag == 0xB ? 1 : 2);
        // A new pair starts at 0. Two 8-bit Input items under id 1 land at bits 0 and 8, while a
        // Feature item under id 1 starts at 0 again.
        uint64_t& offset = offsets[{key, g.reportId}];
        if (offset + bits > uint64_t{kMaxReportBytes} * 8) {
          return fail(gofmt("report %d reaches beyond %d bytes at %d", g.reportId, kMaxReportBytes, itemAt));
        }
        if (key != 2 && bits > 0) {
          if (out.fields.size() >= kMaxFields) return fail("too many report fields");
          HidField f;
          f.type = key == 0 ? HidReportType::Input : HidReportType::Feature;
          f.reportId = g.reportId;
          f.bitOffset = static_cast<uint32_t>(offset);
          f.bitSize = g.reportSize;
          f.count = g.reportCount;
          f.constant = flags & 0x1;
          f.variable = flags & 0x2;
          f.logicalMin = g.logicalMin;
          f.logicalMax = g.logicalMax;
          // readBits returns at most 32 bits. Padding may be wider because it is never read.
          if (f.bitSize > 32 && !f.constant) return fail(gofmt("field of %d bits at %d", f.bitSize, itemAt));
          if (l.usageMin && l.usageMax && *l.usageMin <= *l.usageMax) {
            // Counted in 64 bits, as a range over all 32-bit usages would otherwise come out as 0.
            const uint64_t span = uint64_t{*l.usageMax} - *l.usageMin + 1;
            if (f.variable) {
              if (l.usages.size() + span > kMaxUsagesPerItem) return fail(gofmt("too many usages at %d", itemAt));
              // The end test follows the push, so a range ending at 0xFFFFFFFF stops there instead
              // of wrapping round.
              for (uint32_t u = *l.usageMin;; ++u) {
                l.usages.push_back(u);
                if (u == *l.usageMax) break;
              }
            } else {
              // An array keeps just the two ends, since its range may be far longer than the usage
              // limit.
              f.hasRange = true;
              f.usageMin = *l.usageMin;
              f.usageMax = *l.usageMax;
            }
          }
          f.usages = std::move(l.usages);
          if (!f.usages.empty()) {
            f.usagePage = static_cast<uint16_t>(f.usages.front() >> 16);
          } else if (f.hasRange) {
            f.usagePage = static_cast<uint16_t>(f.usageMin >> 16);
          } else {
            f.usagePage = g.usagePage;
          }
          out.fields.push_back(std::move(f));
        }
        // Padding and Output bits count too; without them the fields that follow would be read
        // from the wrong place.
        offset += bits;
      }
      // Runs after collections as well, so the usage that names a collection does not pass to the
      // first field inside it.
      l.clear();
    }
  }
  if (depth != 0) return fail("collection left open at the end");
  return out;
}

namespace {

// Bits [offset, offset+size) of the report's data (after the id byte), little-endian.
std::optional<uint32_t> readBits(std::span<const uint8_t> data, uint64_t offset, uint32_t size) {
  // Gathers single bits because a value may start in mid-byte: offset 4, size 8 over the bytes 50
  // 0A gives 0xA5.
  if (size == 0 || size > 32 || offset + size > uint64_t{data.size()} * 8) return std::nullopt;
  uint64_t v = 0;
  for (uint32_t i = 0; i < size; ++i) {
    const uint64_t bit = offset + i;
    if (data[bit / 8] & (1u << (bit % 8))) v |= uint64_t{1} << i;
  }
  return static_cast<uint32_t>(v);
}

// A field is signed only if its logical minimum is negative. Eight bits of 0xFF give 255 - 256 =
// -1 with a minimum of -127, and 255 with a minimum of 0. Sizes 0 and 32 are settled before the
// shifts.
int64_t asLogical(uint32_t raw, uint32_t size, int32_t logicalMin) {
  if (logicalMin >= 0 || size == 0 || size >= 32) {
    return logicalMin < 0 && size == 32 ? static_cast<int32_t>(raw) : static_cast<int64_t>(raw);
  }
  const uint32_t sign = 1u << (size - 1);
  return (raw & sign) ? static_cast<int64_t>(raw) - (int64_t{1} << size) : static_cast<int64_t>(raw);
}

}  // namespace

// Values come out in descriptor order and a usage may occur more than once, so a caller that
// applies them in turn keeps the last.
std::vector<HidUsageValue> extractHidValues(const HidReportDescriptor& desc, HidReportType type,
                                            std::span<const uint8_t> report) {
  std::vector<HidUsageValue> out;
  if (report.empty()) return out;
  const uint8_t id = report[0];
  const std::span<const uint8_t> data = report.subspan(1);
  const auto push = [&](uint32_t usage, int64_t value) {
    out.push_back({static_cast<uint16_t>(usage >> 16), static_cast<uint16_t>(usage & 0xFFFF), value});
  };
  for (const auto& f : desc.fields) {
    if (f.type != type || f.reportId != id || f.constant) continue;
    if (uint64_t{f.bitOffset} + uint64_t{f.bitSize} * f.count > uint64_t{data.size()} * 8) continue;
    if (f.variable) {
      if (f.usages.empty()) continue;
      for (uint32_t i = 0; i < f.count; ++i) {
        const auto raw = readBits(data, uint64_t{f.bitOffset} + uint64_t{i} * f.bitSize, f.bitSize);
        if (!raw) break;
        // With two usages and a count of four, the second usage names values 1 to 3.
        push(f.usages[std::min<size_t>(i, f.usages.size() - 1)], asLogical(*raw, f.bitSize, f.logicalMin));
      }
      continue;
    }
    // An array: each value selects a usage; the usages it can select and are absent read 0.
    std::vector<uint32_t> present;
    for (uint32_t i = 0; i < f.count && i < kMaxUsagesPerItem; ++i) {
      const auto raw = readBits(data, uint64_t{f.bitOffset} + uint64_t{i} * f.bitSize, f.bitSize);
      if (!raw) break;
      // Indexes count from the logical minimum. With a minimum of 1, a raw 0 gives -1 and selects
      // nothing.
      const int64_t index = asLogical(*raw, f.bitSize, f.logicalMin) - f.logicalMin;
      if (index < 0) continue;
      if (!f.usages.empty()) {
        if (static_cast<uint64_t>(index) < f.usages.size()) present.push_back(f.usages[index]);
      } else if (f.hasRange && uint64_t{f.usageMin} + index <= f.usageMax) {
        present.push_back(f.usageMin + static_cast<uint32_t>(index));
      }
    }
    std::vector<uint32_t> all = f.usages;
    // A range of more than kMaxUsagesPerItem usages is not spelled out; then only the usages
    // present are reported, by the last loop, and none as 0.
    if (all.empty() && f.hasRange && uint64_t{f.usageMax} - f.usageMin < kMaxUsagesPerItem) {
      for (uint32_t u = f.usageMin;; ++u) {
        all.push_back(u);
        if (u == f.usageMax) break;
      }
    }
    for (uint32_t u : all) push(u, std::find(present.begin(), present.end(), u) != present.end() ? 1 : 0);
    for (uint32_t u : present) {
      if (std::find(all.begin(), all.end(), u) == all.end()) push(u, 1);
    }
  }
  return out;
}

}  // namespace vorda::collector
