/*
 * Writes a private snmpd setup into a temporary folder, starts the daemon and lets a test change
 * the served values while it runs. Rfc1628State::objects() turns a UPS state into a flat list of
 * OID, type and value, and setObjects() stores that list as text in values.txt, whose path the
 * config passes to the Python helper. The values are written before the daemon starts, and the
 * constructor returns only once a GET succeeds. Later changes go through the files alone, with no
 * restart and no new config.
 */
#include "support/snmpd.h"

#include <filesystem>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace vorda::test {
namespace fs = std::filesystem;

namespace {

constexpr const char* kUps = "1.3.6.1.2.1.33.1";

// Suffixes are relative to kUps: at("2.1.0") gives 1.3.6.1.2.1.33.1.2.1.0. Single values end in
// .0, table cells in their row number.
std::string at(const std::string& suffix) { return std::string(kUps) + "." + suffix; }

void add(SnmpObjects& out, const std::string& oid, const char* type, const std::string& value) {
  out.push_back({oid, type, value});
}
void addInt(SnmpObjects& out, const std::string& oid, long long v) { add(out, oid, "integer", std::to_string(v)); }

// Without snmpd's client tools' MIB loading: numeric OIDs only, nothing read from the host.
const std::map<std::string, std::string>& toolEnv() {
  static const std::map<std::string, std::string> env = {{"MIBS", ""}, {"MIBDIRS", "/nonexistent"}};
  return env;
}

}  // namespace

// Starts from the same defaults as onMains() and changes only some fields, so batteryStatus stays
// 2 (normal) at 92 percent charge.
Rfc1628State Rfc1628State::onBattery() {
  Rfc1628State s;
  s.outputSource = 5;
  s.secondsOnBattery = 95;
  s.minutesRemaining = 31;
  s.chargeRemaining = 92;
  // In tenths of an ampere, so this is -8.3 A.
  s.batteryCurrent = -83;
  s.inputs = {InputLine{0, 0, 0}};
  s.alarms = {"1.3.6.1.2.1.33.1.6.3.2", "1.3.6.1.2.1.33.1.6.3.6"};  // on battery, input bad
  return s;
}

SnmpObjects Rfc1628State::objects() const {
  SnmpObjects o;
  add(o, at("1.1.0"), "string", manufacturer);
  add(o, at("1.2.0"), "string", model);
  add(o, at("1.3.0"), "string", softwareVersion);
  add(o, at("1.5.0"), "string", name);
  addInt(o, at("2.1.0"), batteryStatus);
  addInt(o, at("2.2.0"), secondsOnBattery);
  addInt(o, at("2.3.0"), minutesRemaining);
  addInt(o, at("2.4.0"), chargeRemaining);
  addInt(o, at("2.5.0"), batteryVoltage);
  addInt(o, at("2.6.0"), batteryCurrent);
  addInt(o, at("2.7.0"), batteryTemperature);
  // Taken from the vector, so the count agrees with the rows below; an empty vector still sends a
  // count of 0.
  addInt(o, at("3.2.0"), static_cast<long long>(inputs.size()));
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Table rows count from 1 and the vector from 0, so inputs[0].voltage lands at 3.3.1.3.1. With
    // two inputs the list runs from 3.3.1.2.1 to 3.3.1.5.1 and then back to 3.3.1.2.2, so it is
    // not in OID order.
    const std::string idx = std::to_string(i + 1);
    addInt(o, at("3.3.1.2." + idx), inputs[i].frequency);
    addInt(o, at("3.3.1.3." + idx), inputs[i].voltage);
    addInt(o, at("3.3.1.4." + idx), inputs[i].current);
    addInt(o, at("3.3.1.5." + idx), inputs[i].truePower);
  }
  addInt(o, at("4.1.0"), outputSource);
  addInt(o, at("4.2.0"), outputFrequency);
  addInt(o, at("4.3.0"), static_cast<long long>(outputs.size()));
  for (size_t i = 0; i < outputs.size(); ++i) {
    const std::string idx = std::to_string(i + 1);
    addInt(o, at("4.4.1.2." + idx), outputs[i].voltage);
    addInt(o, at("4.4.1.3." + idx), outputs[i].current);
    addInt(o, at("4.4.1.4." + idx), outputs[i].power);
    addInt(o, at("4.4.1.5." + idx), outputs[i].load);
  }
  // Without bypass lines the count is left out as well, unlike those of the inputs and outputs.
  if (!bypassVoltages.empty()) addInt(o, at("5.2.0"), static_cast<long long>(bypassVoltages.size()));
  for (size_t i = 0; i < bypassVoltages.size(); ++i) {
    const std::string idx = std::to_string(i + 1);
    addInt(o, at("5.3.1.2." + idx), bypassVoltages[i]);
  }
  // Index columns are not-accessible in the MIB: rows show only through their other columns.
  addInt(o, at("6.1.0"), alarmsPresent.value_or(static_cast<int>(alarms.size())));
  for (size_t i = 0; i < alarms.size(); ++i) {
    const std::string idx = std::to_string(i + 1);
    // Alarm OIDs are kept without a leading dot; the dot added here makes the value an absolute
    // OID.
    add(o, at("6.2.1.2." + idx), "objectid", "." + alarms[i]);
    // Timeticks are hundredths of a second, so each row carries 42 seconds.
    add(o, at("6.2.1.3." + idx), "timeticks", "4200");
  }
  // Appended last and unchecked, so an OID already listed above appears twice.
  o.insert(o.end(), extra.begin(), extra.end());
  return o;
}

namespace {
SnmpdOptions withCommunity(std::string community) {
  SnmpdOptions o;
  o.community = std::move(community);
  return o;
}
}  // namespace

Snmpd::Snmpd(const SnmpObjects& objects, std::string community) : Snmpd(objects, withCommunity(std::move(community))) {}

Snmpd::Snmpd(const SnmpObjects& objects, SnmpdOptions options) : options_(std::move(options)) {
  const fs::path persist = dir_ / "persist";
  fs::create_directories(persist);
  setObjects(objects);
  port_ = options_.port > 0 ? options_.port : freeUdpPort();
  const fs::path script = sourceDir() / "tests/fixtures/snmp/rfc1628_pass.py";
  std::string conf = "agentaddress udp:" + options_.address + ":" + std::to_string(port_) + "\n" +
                     "rocommunity " + options_.community + " 127.0.0.0/8\n";
  if (!options_.writeCommunity.empty()) conf += "rwcommunity " + options_.writeCommunity + " 127.0.0.0/8\n";
  if (!options_.sysObjectID.empty()) conf += "sysObjectID ." + options_.sysObjectID + "\n";
  if (!options_.sysDescr.empty()) conf += "sysDescr " + options_.sysDescr + "\n";
  // Each level needs the one before it: a privacy protocol without an auth protocol is ignored and
  // the user stays at noauth. With SHA and AES the result is "createUser name SHA authPass AES
  // privPass" and "rouser name priv". The parts are joined by spaces without quotes, so none of
  // them may contain a space.
  for (const SnmpdUser& u : options_.users) {
    std::string line = "createUser " + u.name;
    std::string level = "noauth";
    if (!u.authProtocol.empty()) {
      line += " " + u.authProtocol + " " + u.authPass;
      level = "auth";
      if (!u.privProtocol.empty()) {
        line += " " + u.privProtocol + " " + u.privPass;
        level = "priv";
      }
    }
    conf += line + "\n" + (u.write ? "rwuser " : "rouser ") + u.name + " " + level + "\n";
  }
  if (!options_.vendorRoot.empty()) {
    setVendorObjects(options_.vendorObjects);
    std::string writable;
    for (const auto& o : options_.vendorWritable) writable += o + "\n";
    // Written straight to its final name, without a rename, because no helper is running yet to
    // read it.
    writeText(dir_ / "vendor.txt.writable", writable);
    conf += "pass_persist ." + options_.vendorRoot + " /usr/bin/python3 " +
            (sourceDir() / "tests/fixtures/snmp/vendor_pass.py").string() + " " + (dir_ / "vendor.txt").string() +
            "\n";
  }
  // snmpd keeps a pass_persist helper running between requests, so new values must reach it
  // through the file and not through its arguments.
  conf += "pass_persist .1.3.6.1.2.1.33 /usr/bin/python3 " + script.string() + " " + (dir_ / "values.txt").string() +
          "\n";
  writeText(dir_ / "snmpd.conf", conf);
  const std::map<std::string, std::string> env = {{"SNMP_PERSISTENT_DIR", persist.string()},
                                                  {"SNMPCONFPATH", dir_.path().string()},
                                                  {"MIBS", ""},
                                                  {"MIBDIRS", "/nonexistent"}};
  // -f keeps snmpd in the foreground, so the process child_ holds is the daemon itself and
  // stopping it leaves nothing behind in the background.
  child_ = Child::start({"/usr/sbin/snmpd", "-f", "-C", "-c", (dir_ / "snmpd.conf").string(), "-Lf",
                         (dir_ / "snmpd.log").string()},
                        dir_ / "stdout.log", dir_ / "stdout.log", env);
  // Ready once it answers a GET of sysObjectID.
  const bool up = waitUntil(
      [&] {
        // A daemon that has died ends the wait at once instead of using up the 15 seconds; the
        // check after the wait then tells this case from success.
        if (!child_.running()) return true;
        auto r = run({"/usr/bin/snmpget", "-v2c", "-c", options_.community, "-On", "-t", "0.3", "-r", "0", target(),
                      "1.3.6.1.2.1.1.2.0"},
                     std::chrono::seconds(5), toolEnv());
        return r.exitCode == 0;
      },
      std::chrono::seconds(15));
  if (!up || !child_.running()) {
    // Copied into the message because a throw from the constructor destroys dir_, and the log
    // files with it.
    const std::string log = logs();
    child_.stop();
    throw std::runtime_error("snmpd did not start: " + log);
  }
}

// The daemon goes first; only then does dir_ remove the folder with its config, logs and state.
Snmpd::~Snmpd() { child_.stop(); }

void Snmpd::setObjects(const SnmpObjects& objects) {
  std::string text;
  for (const auto& ob : objects) {
    // The file holds one object per line, so a line break would split a value. The check runs
    // before any writing, so a rejected list leaves the old file in place.
    if (ob.value.find('\n') != std::string::npos) throw std::invalid_argument("value with a line break: " + ob.oid);
    text += ob.oid + " " + ob.type + " " + ob.value + "\n";
  }
  // A new file renamed over the old one: the helper never reads half a state.
  const fs::path tmp = dir_ / "values.txt.tmp";
  writeText(tmp, text);
  fs::rename(tmp, dir_ / "values.txt");
}

// Each call replaces the whole list instead of adding to it, with the same rename as in
// setObjects().
void Snmpd::setWritable(const std::vector<std::string>& oids) {
  std::string text;
  for (const auto& o : oids) text += o + "\n";
  const fs::path tmp = dir_ / "values.txt.writable.tmp";
  writeText(tmp, text);
  fs::rename(tmp, dir_ / "values.txt.writable");
}

void Snmpd::setVendorObjects(const SnmpObjects& objects) {
  std::string text;
  for (const auto& ob : objects) {
    if (ob.value.find('\n') != std::string::npos) throw std::invalid_argument("value with a line break: " + ob.oid);
    text += ob.oid + " " + ob.type + " " + ob.value + "\n";
  }
  const fs::path tmp = dir_ / "vendor.txt.tmp";
  writeText(tmp, text);
  // This is the file vendorValue() reads back, and it is replaced whole.
  fs::rename(tmp, dir_ / "vendor.txt");
}

std::string Snmpd::vendorValue(const std::string& oid) const {
  std::istringstream in(readText(dir_ / "vendor.txt"));
  std::string line;
  while (std::getline(in, line)) {
    // The space after the OID keeps 1.2.1 from matching the line of 1.2.10.
    if (line.starts_with(oid + " ")) {
      // Skips the type word: for "1.2.1 string a b" the result is "a b", with the inner space
      // kept.
      const size_t second = line.find(' ', oid.size() + 1);
      return second == std::string::npos ? std::string() : line.substr(second + 1);
    }
  }
  // An unknown OID looks the same to the caller as an object with an empty value.
  return {};
}

std::string Snmpd::logs() const {
  return readText(dir_ / "snmpd.log") + readText(dir_ / "stdout.log");
}

}  // namespace vorda::test
