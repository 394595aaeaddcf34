#pragma once
// Reading the dump of a one-shot driver run ("-d 1"): whether it shows a real device, and the
// identity facts it gives.

#include <map>
#include <string>
#include <string_view>

#include "nutmanager/device_descriptor.h"

namespace vorda::nutmanager {

// Variable name (lower case) to value.
using DumpVars = std::map<std::string, std::string>;

struct OneshotDump {
  bool valid = false;  // the output shows a real device
  DumpVars vars;       // parsed in both cases
};

// Output above 1 MiB is read up to that size only; lines over 4096 bytes are skipped, at most
// 2048 variables are kept and control characters in values become blanks.
OneshotDump validateNutOneshotDump(std::string_view output);

// The serial trimmed, or empty for a placeholder ("n/a", "unknown", only zeros, ...).
std::string cleanDiscoveredSerial(std::string_view serial);

// Adds cached_serial and cached_type from the dump (existing values overwritten).
void enrichOptionsFromDumpVars(OptionMap& options, const DumpVars& vars);

}  // namespace vorda::nutmanager
