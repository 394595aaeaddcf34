/*
 * Parses an argument list against a table of flags and turns the outcome into an exit code and a
 * text. parseFlags neither prints nor exits; it records values, leftovers or an error in
 * ParsedFlags. decideFlags then maps that outcome to a decision, with usage text built from
 * agentFlags. Callers should look at the outcome before the values, because an error or help
 * request returns midway with the flags parsed so far already stored.
 */
#include "app/command_line.h"

#include <algorithm>

#include "common/gofmt.h"

namespace vorda::app {

// Built on the first call and kept until the program ends, so the returned reference and pointers
// to its entries stay valid.
const std::vector<FlagSpec>& agentFlags() {
  static const std::vector<FlagSpec> flags = {
      {"console", true, "Run in console CLI / background mode without hiding window", ""},
      {"minimized", true, "Start minimized to system tray", ""},
      {"setup-firewall", true, "Register Windows Firewall inbound rule for UDP SNMP Traps and exit", ""},
      {"scan-usb", true, "Trigger USB UPS hardware scan", ""},
      {"scan-com", true, "Trigger RS-232 COM UPS hardware scan", ""},
      {"scan-snmp", true, "Trigger SNMP UPS hardware scan", ""},
      {"upgrade-winusb", true, "Install WinUSB driver on detected basic HID UPS", ""},
      {"pair-code", false,
       "Cloud pairing code (UPS-XXXX-XXX). Other local users can read a command line: give - to read it from "
       "standard input, or @FILE to read it from a file only you can read",
       ""},
      {"pair-url", false, "Cloud portal server URL", kDefaultPortalURL},
      {"dump-state", true, "Write live dashboard state JSON to nut-engine/var/state/ups/live_dashboard_dump.json", ""},
      {"enable-master-commands", true, "Enable Device Commands Master Switch", ""},
      {"disable-master-commands", true, "Disable Device Commands Master Switch", ""},
      {"set-write-community", false,
       "Encrypt SNMP Write Community via Windows DPAPI. Other local users can read a command line: give - to "
       "read it from standard input, or @FILE to read it from a file only you can read",
       ""},
      {"import-mib", false, "Import and verify a local .mib file", ""},
      {"allow-device-commands", false, "Enable commands for a specific UPS ID or UID", ""},
      {"disallow-device-commands", false, "Disable commands for a specific UPS ID or UID", ""},
      {"exec-cmd", false, "Execute <ups_or_uid>:<command_id> via active agent instance", ""},
  };
  return flags;
}

bool ParsedFlags::flag(const std::string& name) const {
  auto it = values.find(name);
  // Comparing with "true" is enough because parseFlags stores booleans in that one spelling,
  // whatever the user typed.
  return it != values.end() && it->second == "true";
}

namespace {

// The spellings of the standard boolean parser.
bool parseBool(const std::string& s, bool& out) {
  static const char* const yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const no[] = {"0", "f", "F", "FALSE", "false", "False"};
  // The comma expression sets out and then yields true for "recognised", so a "no" spelling also
  // returns true. An unknown spelling such as "yes" leaves out untouched.
  for (const char* y : yes)
    if (s == y) return out = true, true;
  for (const char* n : no)
    if (s == n) return out = false, true;
  return false;
}

}  // namespace

ParsedFlags parseFlags(const std::vector<FlagSpec>& specs, const std::vector<std::string>& args) {
  ParsedFlags r;
  // Each flag gets an entry up front, so a lookup works for flags that were not given.
  for (const auto& s : specs) r.values[s.name] = s.isBool ? "false" : s.defaultValue;
  auto find = [&](const std::string& name) -> const FlagSpec* {
    for (const auto& s : specs)
      if (s.name == name) return &s;
    return nullptr;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    // A lone "-" is too short to be a flag and ends the parsing, staying in rest.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    // Rejects forms such as "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      r.outcome = ParsedFlags::Outcome::Error;
      r.error = gofmt("bad flag syntax: %s", a);
      return r;
    }
    // Moves past the flag now, so args[i] below is the argument after it.
    ++i;
    bool hasValue = false;
    std::string value;
    // Splits at the first "=" only: "-exec-cmd=a=b" gives the value "a=b". An empty value after
    // "=" still counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const FlagSpec* spec = find(name);
    if (!spec) {
      // Help applies only when the table does not define a flag of that name.
      if (name == "help" || name == "h") {
        r.outcome = ParsedFlags::Outcome::Help;
        return r;
      }
      r.outcome = ParsedFlags::Outcome::Error;
      r.error = gofmt("flag provided but not defined: -%s", name);
      return r;
    }
    // A boolean never takes the next argument: "-console false" sets console to true, and "false"
    // then ends the parsing as the first entry of rest.
    if (spec->isBool) {
      bool b = true;
      if (hasValue && !parseBool(value, b)) {
        r.outcome = ParsedFlags::Outcome::Error;
        r.error = gofmt("invalid boolean value %q for -%s: parse error", value, name);
        return r;
      }
      r.values[name] = b ? "true" : "false";
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) {
        r.outcome = ParsedFlags::Outcome::Error;
        r.error = gofmt("flag needs an argument: -%s", name);
        return r;
      }
      // Taken even if it starts with a dash, which is what lets "-pair-code -" work.
      value = args[i++];
    }
    // A repeated flag overwrites its earlier value.
    r.values[name] = value;
  }
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string usageText(const std::vector<FlagSpec>& specs, const std::string& program) {
  // Sorts pointers, leaving the specs in their defined order.
  std::vector<const FlagSpec*> sorted;
  for (const auto& s : specs) sorted.push_back(&s);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out = gofmt("Usage of %s:\n", program);
  for (const FlagSpec* s : sorted) {
    std::string line = "  -" + s->name;
    if (!s->isBool) line += " string";
    // Only a boolean with a one-letter name fits in 4 characters ("  -x") and keeps its help on
    // the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += s->help;
    if (!s->isBool && !s->defaultValue.empty()) line += gofmt(" (default %q)", s->defaultValue);
    out += line + "\n";
  }
  return out;
}

FlagDecision decideFlags(const ParsedFlags& parsed, const std::string& program) {
  switch (parsed.outcome) {
    case ParsedFlags::Outcome::Help:
      return {0, usageText(agentFlags(), program)};
    case ParsedFlags::Outcome::Error:
      return {2, parsed.error + "\n" + usageText(agentFlags(), program)};
    case ParsedFlags::Outcome::Ok:
      break;
  }
  // The default exitCode of -1 tells the caller to continue.
  return {};
}

}  // namespace vorda::app
