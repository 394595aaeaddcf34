// Writable control actions against a real snmpd: discovered from the vendor MIB, sent with
// SET through the device's write community, and refused with the card's own words otherwise.

#include <gtest/gtest.h>

#include "mibstore/mib_store.h"
#include "snmp/library.h"
#include "support/snmpd.h"
#include "support/test_support.h"

namespace vorda::mibstore {
namespace {

using namespace std::chrono_literals;

const std::string kRead = "Rd-acts-c0mmunity";
const std::string kWrite = "Wr-acts-c0mmunity";
const std::string kAcme = "1.3.6.1.4.1.55555.1.";

TEST(WritableActionsEndToEnd, StandbySetThroughTheWriteCommunityChangesTheServedValue) {
  test::TempDir root;
  test::SnmpdOptions o;
  o.community = kRead;
  o.writeCommunity = kWrite;
  o.sysObjectID = "1.3.6.1.4.1.55555.1.9";
  o.vendorRoot = "1.3.6.1.4.1.55555";
  o.vendorObjects = {{kAcme + "4.1.0", "integer", "1"},
                     {kAcme + "4.2.0", "integer", "1"},
                     {kAcme + "4.3.0", "integer", "2"}};
  o.vendorWritable = {kAcme + "4.1.0", kAcme + "4.2.0"};
  test::Snmpd agent(test::Rfc1628State::onMains().objects(), o);

  auto store = MibStore::NewMibStore(root.path());
  const auto staged = store->ImportAndVerifyMibFile(
      "ACME-UPS-MIB.txt", test::readText(test::sourceDir() / "tests/fixtures/mibs/ACME-UPS-MIB.txt"), {}, {});
  ASSERT_TRUE(staged.Success) << staged.Message;

  const auto found = store->DiscoverSnmpControlActions(agent.target(), "v2c", kRead, o.sysObjectID, {}, true);
  ASSERT_TRUE(found.remoteControlEnabled.has_value());
  EXPECT_FALSE(*found.remoteControlEnabled);  // read as 2
  const MibWritableAction* standby = nullptr;
  for (const auto& a : found.actions)
    if (a.CommandID == "ups.standby.disable") standby = &a;
  ASSERT_NE(standby, nullptr);
  EXPECT_EQ(standby->OID, kAcme + "4.2.0");
  EXPECT_EQ(standby->SetInt, 3);

  // The read community may not write: the card's refusal, in the words the operator sees.
  auto refused = snmp::SetSingleUniversal(agent.target(), "v2c", kRead, standby->OID,
                                          static_cast<uint8_t>(standby->SetType), {}, standby->SetInt, 2s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "SNMP card rejected write access (NoAccess) — verify SNMP Write Community / remote control permission");
  EXPECT_EQ(agent.vendorValue(kAcme + "4.2.0"), "1");

  auto sent = snmp::SetSingleUniversal(agent.target(), "v2c", kWrite, standby->OID,
                                       static_cast<uint8_t>(standby->SetType), {}, standby->SetInt, 2s);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(agent.vendorValue(kAcme + "4.2.0"), "3");
  // snmpd answers the first GET after a SET of a pass_persist object from its own bookkeeping;
  // the value the helper serves shows on the next one.
  int64_t served = 0;
  EXPECT_TRUE(test::waitUntil(
      [&] {
        auto read =
            snmp::GetMultiUniversal(agent.target(), "v2c", kRead, std::vector<std::string>{kAcme + "4.2.0"}, {}, 2s);
        auto it = read.values.find(kAcme + "4.2.0");
        served = it == read.values.end() ? 0 : it->second.Int;
        return served == 3;
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(served, 3);

  // No write community at all: refused before anything is sent.
  auto none = snmp::SetSingleUniversal(agent.target(), "v2c", "  ", standby->OID, 2, {}, standby->SetInt, 2s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), snmp::kErrNoWriteCommunity);
}

}  // namespace
}  // namespace vorda::mibstore
