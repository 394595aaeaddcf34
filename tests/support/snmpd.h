#pragma once
// A private snmpd for tests: its own config and persistent folder in a fresh temporary folder,
// a free UDP port on 127.0.0.1, started with an argv (-f -C -c <conf>) and stopped by pid. It
// serves the RFC 1628 UPS subtree (1.3.6.1.2.1.33) from tests/fixtures/snmp/rfc1628_pass.py,
// whose values come from a file the test rewrites; everything else is snmpd's own (system
// group included). It answers SNMPv1 and SNMPv2c with one read community.

#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_support.h"

namespace vorda::test {

// One object served: dotted OID, a type word of snmpd's pass protocol (integer, gauge, counter,
// timeticks, ipaddress, objectid, string, octet, counter64) and the value as text.
struct SnmpObject {
  std::string oid;
  std::string type;
  std::string value;
};
using SnmpObjects = std::vector<SnmpObject>;

// The state of an RFC 1628 UPS as the MIB carries it (raw values: tenths of volts, hertz and
// amperes where the MIB says so). objects() gives what the agent serves for it.
struct Rfc1628State {
  struct InputLine {
    int frequency = 500;  // 0.1 Hz
    int voltage = 2301;   // RMS volts as carried (devices send volts or tenths)
    int current = 12;     // 0.1 A
    int truePower = 200;  // W
  };
  struct OutputLine {
    int voltage = 2290;
    int current = 10;
    int power = 180;  // W
    int load = 23;    // percent
  };

  std::string manufacturer = "Acme Power";
  std::string model = "Rack 1500";
  std::string softwareVersion = "2.4.1";
  std::string name = "rack-a";
  int batteryStatus = 2;  // 2 normal, 3 low, 4 depleted
  int secondsOnBattery = 0;
  int minutesRemaining = 45;
  int chargeRemaining = 100;
  int batteryVoltage = 545;     // 0.1 V
  int batteryCurrent = 0;       // 0.1 A
  int batteryTemperature = 27;  // degrees C
  int outputSource = 3;         // 3 normal, 5 battery, ...
  int outputFrequency = 500;    // 0.1 Hz
  std::vector<InputLine> inputs{InputLine{}};
  std::vector<OutputLine> outputs{OutputLine{}};
  std::vector<int> bypassVoltages;
  // Descriptor OIDs of the alarm table rows; upsAlarmsPresent is their count unless
  // alarmsPresent says otherwise.
  std::vector<std::string> alarms;
  std::optional<int> alarmsPresent;
  SnmpObjects extra;  // added as they stand (odd or malformed objects)

  static Rfc1628State onMains() { return {}; }
  static Rfc1628State onBattery();

  SnmpObjects objects() const;
};

// An SNMPv3 user created at start (createUser): protocols in snmpd's words (MD5, SHA, SHA-512,
// DES, AES, AES-256, ...); an empty auth protocol gives noAuthNoPriv, an empty privacy protocol
// authNoPriv.
struct SnmpdUser {
  std::string name;
  std::string authProtocol;
  std::string authPass;
  std::string privProtocol;
  std::string privPass;
  bool write = false;  // rwuser instead of rouser
};

struct SnmpdOptions {
  std::string community = "public";
  std::string writeCommunity;       // rwcommunity when not empty
  std::string address = "127.0.0.1";  // any 127.x.y.z
  int port = 0;                     // 0: a free one
  std::string sysObjectID;          // snmpd's own when empty
  std::string sysDescr;
  std::vector<SnmpdUser> users;
  // A vendor's private subtree (e.g. "1.3.6.1.4.1.55555") served from vendorObjects by
  // tests/fixtures/snmp/vendor_pass.py; a SET of one of vendorWritable is kept and served after.
  std::string vendorRoot;
  SnmpObjects vendorObjects;
  std::vector<std::string> vendorWritable;
};

class Snmpd {
 public:
  explicit Snmpd(const SnmpObjects& objects, std::string community = "public");
  Snmpd(const SnmpObjects& objects, SnmpdOptions options);
  explicit Snmpd(const Rfc1628State& state, std::string community = "public")
      : Snmpd(state.objects(), std::move(community)) {}
  ~Snmpd();
  Snmpd(const Snmpd&) = delete;
  Snmpd& operator=(const Snmpd&) = delete;

  int port() const { return port_; }
  std::string target() const { return options_.address + ":" + std::to_string(port_); }
  const std::string& community() const { return options_.community; }
  // The persistent folder snmpd keeps its state in (createUser keys land there).
  std::string persistDir() const { return (dir_ / "persist").string(); }
  pid_t pid() const { return child_.pid(); }

  // Replaces what the agent serves; the next request sees the new values.
  void setObjects(const SnmpObjects& objects);
  void setState(const Rfc1628State& state) { setObjects(state.objects()); }
  // OIDs under the UPS subtree whose SET is accepted (and has no effect); all others refuse it.
  void setWritable(const std::vector<std::string>& oids);
  void stop() { child_.stop(); }
  // The vendor subtree's objects now, SETs included.
  void setVendorObjects(const SnmpObjects& objects);
  std::string vendorValue(const std::string& oid) const;
  std::string logs() const;

 private:
  TempDir dir_;
  SnmpdOptions options_;
  int port_ = 0;
  Child child_;
};

}  // namespace vorda::test
