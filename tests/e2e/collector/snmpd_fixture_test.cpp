// The snmpd test fixture itself, checked with Net-SNMP's own tools: v1 and v2c with the
// community, a state switch seen by the next request, ten or more rows in SNMP order, and a
// stop by pid.

#include <signal.h>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/snmpd.h"

namespace vorda {
namespace {

const std::map<std::string, std::string> kToolEnv = {{"MIBS", ""}, {"MIBDIRS", "/nonexistent"}};

test::RunResult tool(const std::string& prog, const std::string& version, const test::Snmpd& agent,
                     const std::string& community, const std::string& oid) {
  return test::run({"/usr/bin/" + prog, "-v" + version, "-c", community, "-On", "-t", "0.5", "-r", "0",
                    agent.target(), oid},
                   std::chrono::seconds(10), kToolEnv);
}

TEST(SnmpdFixture, ServesTheUpsSubtreeAndFollowsStateChanges) {
  test::Rfc1628State state = test::Rfc1628State::onMains();
  state.inputs.assign(11, test::Rfc1628State::InputLine{});
  for (size_t i = 0; i < state.inputs.size(); ++i) state.inputs[i].voltage = 2300 + static_cast<int>(i) + 1;
  test::Snmpd agent(state, "s3cret-ro");

  for (const char* v : {"1", "2c"}) {
    SCOPED_TRACE(v);
    auto get = tool("snmpget", v, agent, "s3cret-ro", "1.3.6.1.2.1.33.1.4.1.0");
    EXPECT_EQ(get.exitCode, 0) << get.err;
    EXPECT_NE(get.out.find(".1.3.6.1.2.1.33.1.4.1.0 = INTEGER: 3"), std::string::npos) << get.out;
  }
  // Rows come in SNMP order: index 2 before index 10.
  auto walk = tool("snmpwalk", "2c", agent, "s3cret-ro", "1.3.6.1.2.1.33.1.3.3.1.3");
  ASSERT_EQ(walk.exitCode, 0) << walk.err;
  const auto row2 = walk.out.find(".3.3.1.3.2 = INTEGER: 2302");
  const auto row10 = walk.out.find(".3.3.1.3.10 = INTEGER: 2310");
  ASSERT_NE(row2, std::string::npos) << walk.out;
  ASSERT_NE(row10, std::string::npos) << walk.out;
  EXPECT_LT(row2, row10);

  // Another community gets no answer at all.
  EXPECT_NE(tool("snmpget", "2c", agent, "public", "1.3.6.1.2.1.33.1.4.1.0").exitCode, 0);

  agent.setState(test::Rfc1628State::onBattery());
  auto after = tool("snmpget", "2c", agent, "s3cret-ro", "1.3.6.1.2.1.33.1.4.1.0");
  EXPECT_NE(after.out.find("INTEGER: 5"), std::string::npos) << after.out;
  auto alarms = tool("snmpwalk", "2c", agent, "s3cret-ro", "1.3.6.1.2.1.33.1.6.2.1.2");
  EXPECT_NE(alarms.out.find("OID: .1.3.6.1.2.1.33.1.6.3.2"), std::string::npos) << alarms.out;

  const pid_t pid = agent.pid();
  agent.stop();
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace vorda
