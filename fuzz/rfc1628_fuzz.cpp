// Whatever an RFC 1628 agent answers, as the reader, the alarm enrichment and the live probe
// see it: objects with any tag, any integer, any text, any index, any number of rows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "collector/rfc1628.h"
#include "collector/status.h"
#include "common/json.h"

namespace {

using vorda::snmp::SnmpValue;
using vorda::snmp::ValueMap;

// Object bases without an index. The selector byte modulo 32 picks one of these 23 entries, and
// the remainders 23 to 31 fall through to an OID made of free text. Growing the table to 32 or
// more would leave that free-text case unreachable.
const char* const kBases[] = {
    "1.3.6.1.2.1.33.1.1.1", "1.3.6.1.2.1.33.1.1.2", "1.3.6.1.2.1.33.1.1.3", "1.3.6.1.2.1.33.1.1.5",
    "1.3.6.1.2.1.33.1.2.1", "1.3.6.1.2.1.33.1.2.2", "1.3.6.1.2.1.33.1.2.3", "1.3.6.1.2.1.33.1.2.4",
    "1.3.6.1.2.1.33.1.2.5", "1.3.6.1.2.1.33.1.2.6", "1.3.6.1.2.1.33.1.2.7", "1.3.6.1.2.1.33.1.4.1",
    "1.3.6.1.2.1.33.1.4.2", "1.3.6.1.2.1.33.1.6.1", "1.3.6.1.2.1.33.1.3.3.1.2", "1.3.6.1.2.1.33.1.3.3.1.3",
    "1.3.6.1.2.1.33.1.3.3.1.4", "1.3.6.1.2.1.33.1.4.4.1.2", "1.3.6.1.2.1.33.1.4.4.1.3", "1.3.6.1.2.1.33.1.4.4.1.4",
    "1.3.6.1.2.1.33.1.4.4.1.5", "1.3.6.1.2.1.33.1.5.3.1.2", "1.3.6.1.2.1.33.1.6.2.1.2",
};

// A cursor over the fuzz bytes, where p and n always move together. A read past the end gives zero
// or a shorter value, so the callers need no length checks of their own.
struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  // The length byte is reduced to 0..max and then cut to what is left: with max 12, a byte of 30
  // gives 30 % 13 = 4 characters. std::min takes n by reference, so it compares with the count
  // after byte() has used up the length byte.
  std::string text(size_t max) {
    const size_t len = std::min<size_t>(byte() % (max + 1), n);
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return s;
  }
  // Takes up to eight bytes in host order. Near the end of the input the missing bytes stay zero,
  // and an empty input gives 0.
  int64_t integer() {
    uint64_t v = 0;
    const size_t len = std::min<size_t>(8, n);
    std::memcpy(&v, p, len);
    p += len;
    n -= len;
    return static_cast<int64_t>(v);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorda::collector;
  Input in{data, size};
  const uint8_t flags = in.byte();
  ValueMap objects;
  // Each pass uses up at least the selector byte, so the loop ends. The limit counts distinct
  // OIDs, because a repeated one replaces its earlier value.
  while (in.n > 0 && objects.size() < 200) {
    const uint8_t sel = in.byte();
    std::string oid;
    if (sel % 32 < std::size(kBases)) {
      oid = kBases[sel % 32];
      const uint8_t idx = in.byte();
      // Index 0 is the scalar form, 1 to 199 a numeric row and 200 to 249 free text. From 250 up
      // the base stays bare, without an index.
      if (idx == 0) {
        oid += ".0";
      } else if (idx < 200) {
        oid += "." + std::to_string(idx);
      } else if (idx < 250) {
        oid += "." + in.text(12);  // any index text, dots and junk included
      }
    } else {
      oid = in.text(40);
    }
    SnmpValue v;
    v.OID = oid;
    v.Tag = in.byte();
    // The low bit of the tag alone decides between integer and text, so tag and content may
    // disagree: tag 2, INTEGER in BER, comes with text here.
    if (v.Tag & 1) {
      v.IsInt = true;
      v.Int = in.integer();
      v.Str = std::to_string(v.Int);
    } else {
      v.Str = in.text(64);
    }
    objects[oid] = std::move(v);
  }

  SnmpReads reads;
  reads.get = [&](const std::string&, const std::string&, const std::string&, const std::vector<std::string>& oids,
                  std::chrono::milliseconds) -> vorda::Result<ValueMap> {
    // The two failure bits are tested in order, so a transport error wins when both are set.
    if (flags & 1) return vorda::fail(vorda::snmp::transportError("i/o timeout"));
    if (flags & 2) return vorda::fail(std::string("snmp error status 2"));
    ValueMap out;
    for (const auto& o : oids)
      if (auto it = objects.find(o); it != objects.end()) out[o] = it->second;
    // insert() keeps entries already in the map, so this only adds objects nobody asked for.
    if (flags & 4) out.insert(objects.begin(), objects.end());  // an agent that says more than asked
    return out;
  };
  reads.walk = [&](const std::string&, const std::string&, const std::string&, const std::string& root, int steps,
                   std::chrono::milliseconds) {
    vorda::snmp::WalkResult w;
    // Skipped rows use up steps too. With bit 3 set, rows past the root are returned as well, as
    // from an agent that ignores the end of the subtree.
    for (auto it = objects.lower_bound(root); it != objects.end() && steps > 0; ++it, --steps) {
      if (flags & 8 || it->first.rfind(root, 0) == 0) w.values[it->first] = it->second;
    }
    return w;
  };

  const auto snap = CollectIetfSnmpUniversal(reads, "gw", "ups1", "127.0.0.1", "", "", "d");
  (void)vorda::json::dump(toJson(snap), false);
  const auto live = FastProbeSnmpDirect(reads, "127.0.0.1", "v1", "");
  // The alarm enrichment gets a snapshot whose metrics come from the live probe above, so both
  // work on the same generated objects.
  TelemetrySnapshot nut;
  nut.OnlineCommunication = true;
  nut.Status = std::make_shared<StatusInfo>(BuildStatusInfo(flags & 16 ? "OB DISCHRG" : "OL"));
  nut.Metrics = std::make_shared<MetricMap>(live);
  EnrichWithRfc1628Alarms(reads, "127.0.0.1", "v2c", "public", nut);
  (void)vorda::json::dump(toJson(nut), false);
  return 0;
}
