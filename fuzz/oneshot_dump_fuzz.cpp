// The output of a one-shot driver run: whether it shows a device, and the identity facts taken
// from it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nutmanager/oneshot_dump.h"
#include "nutmanager/snmp_discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorda::nutmanager;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const OneshotDump dump = validateNutOneshotDump(text);
  OptionMap options;
  enrichOptionsFromDumpVars(options, dump.vars);
  (void)hasRealSnmpTelemetry(dump.vars);
  (void)cutDeviceName(text);
  return 0;
}
