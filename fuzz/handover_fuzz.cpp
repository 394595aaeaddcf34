// A second launch's hand-over message, and the automation arguments it carries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/automation_args.h"
#include "shell/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto launch = vorda::shell::decodeLaunch(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!launch) return 0;
  const bool has = vorda::app::hasAutomationArgs(launch->args);
  const auto r = vorda::app::parseAutomationArgs(launch->args);
  // A step asked for is always an automation argument.
  const bool asked = r.scanUsb || r.scanCom || r.scanSnmp || r.upgradeWinUsb || r.dumpState ||
                     r.commandsMaster.has_value() || !r.writeCommunity.empty() || !r.execCmd.empty() ||
                     !r.pairCode.empty();
  if (asked && !has) __builtin_trap();
  return 0;
}
