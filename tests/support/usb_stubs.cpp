/*
 * Builds shell scripts that play NUT programs: each run logs its own call, then a case statement
 * over the joined arguments picks the output and exit code. Tests write a script, let the code run
 * it, then read the log back line by line.
 */
#include "support/usb_stubs.h"

#include <fstream>
#include <sstream>

#include "support/test_support.h"

namespace vorda::test {
namespace fs = std::filesystem;

namespace {
// Single quotes for the shell: the texts are the tests' own.
std::string shq(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Closes the quote, adds an escaped one and reopens it: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}
}  // namespace

void writeStubProgram(const fs::path& path, const fs::path& calls, const std::vector<StubAnswer>& answers) {
  std::string s = "#!/bin/sh\n# stand-in driver: upsdrv_initinfo libusb_init\n";
  s += "echo " + shq(path.filename().string()) + " \"$*\" >> " + shq(calls.string()) + "\n";
  s += "case \"$*\" in\n";
  for (const auto& a : answers) {
    // The quoted text matches literally, even with * or ? in it, and may span two arguments.
    // Earlier answers win; an empty argsContain matches every call.
    s += "  *" + shq(a.argsContain) + "*) printf '%s' " + shq(a.output) + "; exit " + std::to_string(a.exitCode) +
         ";;\n";
  }
  // Comes after the answers, so an answer can override the engine start.
  s += "  \"-a \"*) exit 0;;\n";
  s += "esac\nexit 1\n";
  writeText(path, s);
  fs::permissions(path, fs::perms::owner_all);
}

std::vector<std::string> stubCalls(const fs::path& calls) {
  std::vector<std::string> out;
  std::ifstream in(calls);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string usbDump(const std::string& mfr, const std::string& model, const std::string& serial,
                    const std::string& vid, const std::string& pid) {
  std::ostringstream o;
  o << "Network UPS Tools - Generic HID driver 0.47 (2.8.0)\n"
    << "   0.000000\t[D1] debug level is '1'\n";
  if (!mfr.empty()) o << "device.mfr: " << mfr << "\n";
  if (!model.empty()) o << "device.model: " << model << "\n";
  if (!serial.empty()) o << "device.serial: " << serial << "\n";
  o << "device.type: ups\nups.status: OL\nbattery.charge: 100\ninput.voltage: 230.0\n";
  if (!vid.empty()) o << "ups.vendorid: " << vid << "\nups.productid: " << pid << "\n";
  o << "driver.name: stub\n";
  return o.str();
}

}  // namespace vorda::test
