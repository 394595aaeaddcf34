/*
 * Serves get and walk requests from a map of objects keyed by OID, which set, setText and setOid
 * fill. reads() hands out two functions that keep a pointer to the agent, so the agent must
 * outlive them and must not be moved or copied in the meantime. Both log the request in calls
 * before looking at the failure switches, so failed requests are counted too. silent fails both
 * kinds of request, while refuseGets and transportFailFromGet leave walks working.
 */
#pragma once
// An RFC 1628 agent in memory for the reader's tests: GET answers the objects it holds, a walk
// runs them in SNMP (numeric) order, and every request is recorded.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "collector/rfc1628.h"

namespace vorda::collector::testing {

// Splits an OID into numbers so that vectors compare arc by arc: as text "1.10" sorts before
// "1.9", as {1,10} and {1,9} it sorts after. An arc that does not parse, such as an empty one,
// counts as 0.
inline std::vector<uint64_t> arcs(const std::string& oid) {
  std::vector<uint64_t> out;
  size_t pos = 0;
  while (pos <= oid.size()) {
    size_t dot = oid.find('.', pos);
    if (dot == std::string::npos) dot = oid.size();
    uint64_t v = 0;
    std::from_chars(oid.data() + pos, oid.data() + dot, v);
    out.push_back(v);
    pos = dot + 1;
  }
  return out;
}

// 0x02, 0x04 and 0x06 in these helpers are the BER tags of INTEGER, OCTET STRING and OBJECT
// IDENTIFIER.
inline snmp::SnmpValue intValue(const std::string& oid, int64_t v) {
  return snmp::SnmpValue{oid, 0x02, v, std::to_string(v), true};
}
inline snmp::SnmpValue textValue(const std::string& oid, const std::string& s) {
  return snmp::SnmpValue{oid, 0x04, 0, s, false};
}
inline snmp::SnmpValue oidValue(const std::string& oid, const std::string& s) {
  return snmp::SnmpValue{oid, 0x06, 0, s, false};
}

struct FakeRfc1628Agent {
  struct Call {
    std::string kind;  // "get" or "walk"
    std::string version;
    std::string community;
    std::string what;  // first OID or root
    int steps = 0;
    std::chrono::milliseconds timeout{0};
  };

  std::map<std::string, snmp::SnmpValue> objects;
  bool silent = false;            // every request times out
  bool refuseGets = false;        // GETs fail with an SNMP-level error
  int transportFailFromGet = -1;  // GETs from this one on (0-based) time out
  std::vector<Call> calls;

  void set(const std::string& oid, int64_t v) { objects[oid] = intValue(oid, v); }
  void setText(const std::string& oid, const std::string& s) { objects[oid] = textValue(oid, s); }
  void setOid(const std::string& oid, const std::string& s) { objects[oid] = oidValue(oid, s); }

  int count(const std::string& kind) const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.kind == kind; }));
  }

  SnmpReads reads() {
    SnmpReads r;
    r.get = [this](const std::string&, const std::string& version, const std::string& community,
                   const std::vector<std::string>& oids, std::chrono::milliseconds timeout) -> Result<snmp::ValueMap> {
      // Counted before this call is logged, which makes the index 0-based as transportFailFromGet
      // expects.
      const int index = count("get");
      calls.push_back({"get", version, community, oids.empty() ? "" : oids.front(), 0, timeout});
      if (silent || (transportFailFromGet >= 0 && index >= transportFailFromGet))
        return fail(snmp::transportError("i/o timeout"));
      if (refuseGets) return fail(snmp::snmpErrorStatusText(2));
      snmp::ValueMap out;
      // An OID the agent lacks is left out of a successful answer, so a GET can succeed with an
      // empty map.
      for (const auto& o : oids)
        if (auto it = objects.find(o); it != objects.end()) out[o] = it->second;
      return out;
    };
    r.walk = [this](const std::string&, const std::string& version, const std::string& community,
                    const std::string& root, int steps, std::chrono::milliseconds timeout) {
      calls.push_back({"walk", version, community, root, steps, timeout});
      snmp::WalkResult w;
      if (silent) {
        w.transportFailure = true;
        return w;
      }
      std::vector<std::string> under;
      // The added dot keeps root ".1" from matching ".10" and leaves out an object stored at the
      // root itself.
      for (const auto& [oid, v] : objects)
        if (oid.rfind(root + ".", 0) == 0) under.push_back(oid);
      std::sort(under.begin(), under.end(), [](const auto& a, const auto& b) { return arcs(a) < arcs(b); });
      for (int i = 0; i < steps && i < static_cast<int>(under.size()); ++i) w.values[under[i]] = objects[under[i]];
      return w;
    };
    return r;
  }
};

}  // namespace vorda::collector::testing
