// The RFC 1628 reader of the monitoring loop over SNMPv3 (the library layer), against snmpd.

#include <gtest/gtest.h>

#include "collector/rfc1628.h"
#include "collector/status.h"
#include "support/snmpd.h"

namespace vorda::collector {
namespace {

constexpr const char* kAuth = "loop-auth-pass-31";
constexpr const char* kPriv = "loop-priv-pass-42";

dpapi::SnmpV3Credentials creds(std::string auth) {
  dpapi::SnmpV3Credentials c;
  c.Enabled = true;
  c.SecLevel = "authPriv";
  c.SecName = "poller";
  c.AuthProtocol = "SHA-512";
  c.AuthPassword = std::move(auth);
  c.PrivProtocol = "AES-256";
  c.PrivPassword = kPriv;
  return c;
}

TEST(Rfc1628SnmpdV3, ReadsAV3DeviceAndRefusesAWrongPassPhrase) {
  test::SnmpdOptions o;
  o.users = {test::SnmpdUser{"poller", "SHA-512", kAuth, "AES-256", kPriv, false}};
  test::Snmpd agent(test::Rfc1628State::onBattery().objects(), o);

  const auto s = CollectIetfSnmpUniversal("gw-e2e", "ups1", agent.target(), "", "v3", creds(kAuth), "Rack");
  ASSERT_TRUE(s.OnlineCommunication) << s.Error.value_or("");
  ASSERT_TRUE(s.Status);
  EXPECT_TRUE(s.Status->OnBattery);
  ASSERT_TRUE(s.Metrics);
  EXPECT_EQ(s.Metrics->at("battery.charge"), MetricValue(int64_t{92}));
  EXPECT_EQ(s.Metrics->at("device.mfr"), MetricValue(std::string("Acme Power")));

  const auto wrong = CollectIetfSnmpUniversal("gw-e2e", "ups1", agent.target(), "", "v3", creds("wrong-pass-phrase-1"), "Rack");
  EXPECT_FALSE(wrong.OnlineCommunication);
  EXPECT_EQ(wrong.Error.value_or("").find("wrong-pass-phrase-1"), std::string::npos);
  // The reading code stays that of a silent device; its detail says the agent refused us.
  EXPECT_EQ(wrong.Error.value_or(""), kSnmpTimeoutError);
  EXPECT_EQ(wrong.ErrorDetail, kSnmpV3AuthFailedDetail);
  // The right pass phrase works again straight after (no key is kept between reads).
  EXPECT_TRUE(CollectIetfSnmpUniversal("gw-e2e", "ups1", agent.target(), "", "v3", creds(kAuth), "Rack").OnlineCommunication);
}

// A wrong authentication or privacy pass phrase and an unknown user are told apart from a device
// that does not answer at all. (snmpd drops what it cannot decrypt without a report; it did
// answer the engine discovery, which a silent device does not.)
TEST(Rfc1628SnmpdV3, RefusedCredentialsAreNotASilentDevice) {
  test::SnmpdOptions o;
  o.users = {test::SnmpdUser{"poller", "SHA-512", kAuth, "AES-256", kPriv, false}};
  test::Snmpd agent(test::Rfc1628State::onMains().objects(), o);
  auto wrongPriv = creds(kAuth);
  wrongPriv.PrivPassword = "wrong-priv-phrase-2";
  auto stranger = creds(kAuth);
  stranger.SecName = "nobody";
  struct Case {
    const char* name;
    dpapi::SnmpV3Credentials v3;
  };
  for (const Case& c : {Case{"wrong auth pass phrase", creds("wrong-pass-phrase-1")},
                        Case{"wrong privacy pass phrase", wrongPriv}, Case{"unknown user", stranger}}) {
    SCOPED_TRACE(c.name);
    const auto s = CollectIetfSnmpUniversal("gw-e2e", "ups1", agent.target(), "", "v3", c.v3, "Rack");
    EXPECT_FALSE(s.OnlineCommunication);
    EXPECT_EQ(s.Error.value_or(""), kSnmpTimeoutError);
    EXPECT_EQ(s.ErrorDetail, kSnmpV3AuthFailedDetail);
  }
  agent.stop();
  const auto silent = CollectIetfSnmpUniversal("gw-e2e", "ups1", agent.target(), "", "v3", creds(kAuth), "Rack");
  EXPECT_EQ(silent.Error.value_or(""), kSnmpTimeoutError);
  EXPECT_EQ(silent.ErrorDetail, "");
}

}  // namespace
}  // namespace vorda::collector
