#pragma once
// The automation arguments a launch carries for the running agent: which steps they ask for,
// and the secrets a launcher reads from standard input or a private file instead of its own
// command line, where other local users could read them.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace vorda::app {

// What the arguments ask for; an empty text is a step not asked for. The last occurrence of an
// argument counts; enable- and disable-master-commands are one setting.
struct AutomationRequest {
  std::string writeCommunity;
  std::string importMib;
  std::optional<bool> commandsMaster;
  std::string allowDevice;
  std::string disallowDevice;
  std::string execCmd;
  std::string pairCode;
  std::string pairURL;  // empty: the cloud portal's default
  bool scanUsb = false;
  bool scanCom = false;
  bool scanSnmp = false;
  bool upgradeWinUsb = false;
  bool dumpState = false;
};

// Names compared trimmed, without leading dashes, in any letter case; values kept as written
// (trimmed). A bare pair-code or pair-url takes the next argument.
AutomationRequest parseAutomationArgs(const std::vector<std::string>& args);

// Whether any argument asks for an automation step (pair-url alone does not).
bool hasAutomationArgs(const std::vector<std::string>& args);

// The longest secret read from standard input or a file.
inline constexpr size_t kMaxSecretBytes = 4096;

// Replaces the value of set-write-community and pair-code when it is "-" (one line read with
// readStdin) or "@FILE" (the file's first line; the file must be a regular file of the current
// user that no other user can read or write). An error names the argument and the reason; the
// secret itself is never in it.
Result<std::vector<std::string>> resolveSecretArguments(const std::vector<std::string>& args,
                                                        const std::function<Result<std::string>()>& readStdin);

// One line of standard input, at most kMaxSecretBytes.
Result<std::string> readSecretFromStdin();

}  // namespace vorda::app
