/*
 * Runs argument lists through the flag parser with the agent's own flag table and compares
 * outcome, values, leftover arguments and error text with what is expected. A second test hands
 * parsed results to decideFlags, which turns them into an exit code and the text for standard
 * error, and then looks at the usage text directly. The tests share no state, because every call
 * builds its flags again with agentFlags().
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace vorda::app {
namespace {

using Outcome = ParsedFlags::Outcome;

TEST(FlagParser, Table) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    // Just the flags listed here are compared, so a row may leave out defaults it does not care
    // about. A listed flag missing from the result makes at() throw, which fails the test.
    std::map<std::string, std::string> expect;  // flag -> value
    std::vector<std::string> rest;
    std::string error;
  };
  const Case cases[] = {
      {{}, Outcome::Ok, {{"console", "false"}, {"pair-url", kDefaultPortalURL}}, {}, ""},
      {{"-console"}, Outcome::Ok, {{"console", "true"}}, {}, ""},
      {{"--minimized"}, Outcome::Ok, {{"minimized", "true"}}, {}, ""},
      {{"-console=false"}, Outcome::Ok, {{"console", "false"}}, {}, ""},
      {{"--console=T", "-minimized=0"}, Outcome::Ok, {{"console", "true"}, {"minimized", "false"}}, {}, ""},
      {{"-pair-code", "UPS-1234-ABC"}, Outcome::Ok, {{"pair-code", "UPS-1234-ABC"}}, {}, ""},
      {{"--pair-code=X"}, Outcome::Ok, {{"pair-code", "X"}}, {}, ""},
      // A text flag takes the next argument even when it starts with a dash.
      {{"-exec-cmd", "-console"}, Outcome::Ok, {{"exec-cmd", "-console"}, {"console", "false"}}, {}, ""},
      {{"-import-mib="}, Outcome::Ok, {{"import-mib", ""}}, {}, ""},
      // Parsing stops at the first argument without a dash, and after "--".
      {{"-console", "scan-usb", "-minimized"}, Outcome::Ok, {{"minimized", "false"}}, {"scan-usb", "-minimized"}, ""},
      {{"--", "-console"}, Outcome::Ok, {{"console", "false"}}, {"-console"}, ""},
      {{"-", "-console"}, Outcome::Ok, {{"console", "false"}}, {"-", "-console"}, ""},
      // Names are exact-case.
      {{"-Console"}, Outcome::Error, {}, {}, "flag provided but not defined: -Console"},
      {{"-nope"}, Outcome::Error, {}, {}, "flag provided but not defined: -nope"},
      {{"-console=maybe"}, Outcome::Error, {}, {}, "invalid boolean value \"maybe\" for -console: parse error"},
      {{"-pair-code"}, Outcome::Error, {}, {}, "flag needs an argument: -pair-code"},
      {{"---console"}, Outcome::Error, {}, {}, "bad flag syntax: ---console"},
      {{"-=x"}, Outcome::Error, {}, {}, "bad flag syntax: -=x"},
      {{"-h"}, Outcome::Help, {}, {}, ""},
      {{"--help"}, Outcome::Help, {}, {}, ""},
      {{"-console", "-h"}, Outcome::Help, {}, {}, ""},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    const auto r = parseFlags(agentFlags(), c.args);
    // A wrong outcome ends the whole table, since the values and leftovers of such a result would
    // mean nothing.
    ASSERT_EQ(r.outcome, c.outcome) << label;
    EXPECT_EQ(r.error, c.error) << label;
    // Help and error rows stop here, so their empty expect and rest fields are fillers and not
    // checks.
    if (c.outcome != Outcome::Ok) continue;
    for (const auto& [k, v] : c.expect) EXPECT_EQ(r.values.at(k), v) << label << k;
    EXPECT_EQ(r.rest, c.rest) << label;
  }
}

TEST(FlagParser, ExitCodesAndUsage) {
  const auto help = decideFlags(parseFlags(agentFlags(), {"-h"}), "vorda-agent");
  EXPECT_EQ(help.exitCode, 0);
  // rfind with start position 0 can match at the very beginning only, which makes it a prefix
  // test.
  EXPECT_EQ(help.stderrText.rfind("Usage of vorda-agent:\n", 0), 0u);
  const auto bad = decideFlags(parseFlags(agentFlags(), {"-what"}), "vorda-agent");
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.stderrText.rfind("flag provided but not defined: -what\nUsage of vorda-agent:\n", 0), 0u);
  const auto ok = decideFlags(parseFlags(agentFlags(), {"-console"}), "vorda-agent");
  // A good parse gives -1, which keeps it apart from 0 for help and 2 for a bad flag.
  EXPECT_EQ(ok.exitCode, -1);
  // Every flag with its help text; text flags show their type and a non-empty default.
  const auto usage = usageText(agentFlags(), "p");
  EXPECT_NE(usage.find("  -console\n    \tRun in console CLI / background mode without hiding window\n"), std::string::npos);
  EXPECT_NE(usage.find("  -pair-url string\n    \tCloud portal server URL (default \""), std::string::npos);
  // Adding or removing an agent flag means changing this count too.
  EXPECT_EQ(agentFlags().size(), 17u);
}

}  // namespace
}  // namespace vorda::app
