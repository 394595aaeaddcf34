#pragma once
// The launch's command line: the standard flag parser every launch passes first.

#include <map>
#include <string>
#include <vector>

namespace vorda::app {

struct FlagSpec {
  std::string name;
  bool isBool = false;
  std::string help;
  std::string defaultValue;
};

// The 17 flags, in their defined order.
const std::vector<FlagSpec>& agentFlags();

struct ParsedFlags {
  enum class Outcome { Ok, Help, Error };
  Outcome outcome = Outcome::Ok;
  std::string error;                        // parser message when outcome is Error
  std::map<std::string, std::string> values;  // every flag: its value, or its default
  std::vector<std::string> rest;            // arguments after the flags

  bool flag(const std::string& name) const;
};

// Flags with one or two leading dashes and exact-case names; booleans bare or with "=true"/"=false"
// (and the other spellings the standard parser accepts); text flags take their value after "=" or
// as the next argument; parsing stops at the first argument without a dash, or after "--".
ParsedFlags parseFlags(const std::vector<FlagSpec>& specs, const std::vector<std::string>& args);

// "Usage of <program>:" and each flag with its help text, as the standard parser prints it.
std::string usageText(const std::vector<FlagSpec>& specs, const std::string& program);

// The whole launch decision for main: exit code and what to print on standard error, or
// continue (exitCode < 0).
struct FlagDecision {
  int exitCode = -1;
  std::string stderrText;
};
FlagDecision decideFlags(const ParsedFlags& parsed, const std::string& program);

// The cloud portal's base URL, the default of pair-url (a build setting).
inline constexpr const char* kDefaultPortalURL = "https://portal.vordacloud.invalid";
// The service's bare domain and its www host: a 404 from either is retried at the default.
inline constexpr const char* kAlternativePortalURLs[2] = {"https://vordacloud.invalid",
                                                          "https://www.vordacloud.invalid"};

}  // namespace vorda::app
