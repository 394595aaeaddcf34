// The command-line parser on arbitrary argument vectors (NUL-separated).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/command_line.h"

// Splits the input into arguments, parses them against the agent's flags and traps when the parse
// result and the decision drawn from it disagree.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  // Runs even without a trailing NUL, so empty input still gives one empty argument.
  args.push_back(cur);
  const auto parsed = vorda::app::parseFlags(vorda::app::agentFlags(), args);
  const auto decision = vorda::app::decideFlags(parsed, "vorda-agent");
  // Exit code -1 means carry on: a clean parse must not end the program.
  if (parsed.outcome == vorda::app::ParsedFlags::Outcome::Ok && decision.exitCode != -1) __builtin_trap();
  if (parsed.rest.size() > args.size()) __builtin_trap();
  return 0;
}
