// The receiver's datagram path without a socket: registry matching, community checks, drops,
// narrowing, the flood bound, and the hand-made malformed packets of tests/fixtures/traps.

#include "trapreceiver/trap_receiver.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <fstream>
#include <iterator>
#include <optional>

#include "support/test_support.h"
#include "trapreceiver/trap_packet.h"

namespace vorda::trapreceiver {
namespace {

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty vector, not an
// error, so a caller notices it by the size or by an event that does not come.
std::vector<std::uint8_t> fixture(const std::string& name) {
  std::ifstream in(test::sourceDir() / "tests/fixtures/traps" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A v2c trap: community, trap OID and optional extra bindings (already encoded).
std::vector<std::uint8_t> element(std::uint8_t tag, const std::vector<std::uint8_t>& c) {
  // BER order: tag, length, contents. Below 128 the length is one byte; from there on 0x82
  // announces two bytes, high one first, so 300 becomes 82 01 2C. Contents may have at most 65535
  // bytes, the most that two length bytes can say.
  std::vector<std::uint8_t> out{tag};
  if (c.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(c.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(c.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(c.size() & 0xFF));
  }
  out.insert(out.end(), c.begin(), c.end());
  return out;
}
std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The text must be an OID that encodeOID accepts, because the result is dereferenced at once.
std::vector<std::uint8_t> oidElement(const std::string& oid) { return *snmp::encodeOID(oid); }
std::vector<std::uint8_t> v2cTrap(const std::string& community, const std::string& trapOid) {
  // Built from the inside out, since an element's length needs its finished contents. The single
  // binding is snmpTrapOID.0 with the trap OID as its value. In the outer sequence, version 1
  // means v2c.
  const auto binds = element(0x30, cat({element(0x30, cat({oidElement("1.3.6.1.6.3.1.1.4.1.0"), oidElement(trapOid)}))}));
  const auto pdu = element(0xA7, cat({snmp::encodeInteger(9), snmp::encodeInteger(0), snmp::encodeInteger(0), binds}));
  return element(0x30, cat({snmp::encodeInteger(1), element(0x04, {community.begin(), community.end()}), pdu}));
}

// Port carries the device's address, with or without a port number. Both options are present even
// when empty, so an empty community stands for a device with none of its own.
nutmanager::DeviceDescriptor device(std::string slot, std::string port, std::string community = "",
                                    std::string sysOid = "", std::string driver = "ietf-snmp") {
  nutmanager::DeviceDescriptor d;
  d.UpsName = std::move(slot);
  d.Driver = std::move(driver);
  d.Port = std::move(port);
  d.Options = std::make_shared<const nutmanager::OptionMap>(
      nutmanager::OptionMap{{"community", std::move(community)}, {"sys_oid", std::move(sysOid)}});
  return d;
}

// Replaces the receiver's surroundings (local addresses, name lookup, log) with fixed ones and
// records what comes out. The callbacks capture this, so a Harness must stay where it was built. A
// rate of 0 turns the per-sender limit off: tests using it feed more than the burst of 5 from one
// address and lose nothing to the rate.
struct Harness {
  std::vector<IncomingTrapEvent> events;
  std::vector<std::string> log;
  std::unique_ptr<TrapReceiver> rx;
  explicit Harness(double rate = 0, const Clock* clock = nullptr, std::optional<TrapLogLimits> limits = {}) {
    TrapReceiverOptions o;
    o.clock = clock;
    if (limits) o.logLimits = *limits;
    o.onTrap = [this](const IncomingTrapEvent& e) { events.push_back(e); };
    o.logFn = [this](const std::string& l) { log.push_back(l); };
    o.localAddresses = [] { return std::set<std::string>{"127.0.0.1", "::1", "192.0.2.10"}; };
    // Knows one host name. Text of digits and dots passes through as an address, and anything
    // else, such as "auto", resolves to nothing, so the tests depend on no name server.
    o.resolveIPv4 = [](const std::string& host) -> std::string {
      if (host == "ups.example") return "198.51.100.7";
      return host.find_first_not_of("0123456789.") == std::string::npos ? host : "";
    };
    o.perSourceRate = rate;
    o.perSourceBurst = 5;
    rx = std::make_unique<TrapReceiver>(std::move(o));
  }
  // Keeps its old value when a datagram is not answered, so clear it before checking for silence.
  std::vector<std::uint8_t> lastReply;
  void feed(const std::vector<std::uint8_t>& d, const std::string& ip, int port = 40000) {
    rx->processDatagram(d, ip, port, [this](const std::vector<std::uint8_t>& r) { lastReply = r; });
  }
};

TEST(TrapReceiverRegistry, CommunitiesAndSenders) {
  Harness h;
  // The device's port 161 plays no part in the match, as the datagrams come from port 40000. The
  // configured list has an entry to trim and an empty one. The USB device must not count among the
  // authorized ones.
  h.rx->SyncDevices({device("ups1", "198.51.100.5:161", "own-comm"), device("ups2", "ups.example"),
                     device("usb", "auto", "", "", "usbhid-ups")},
                    {{"ups1", "UID-1"}}, {" first ", "second", ""}, {});
  struct Case {
    std::string name, ip, community;
    bool accepted;
  };
  // The order matters to the checks after the loop: rows 1, 2, 3 and 6 are accepted, so events[0]
  // to events[2] belong to ups1 and events[3] to ups2.
  const std::vector<Case> cases = {
      {"second configured community", "198.51.100.5", "second", true},
      {"device's own community", "198.51.100.5", "own-comm", true},
      {"trimmed configured community", "198.51.100.5", "first", true},
      {"other case", "198.51.100.5", "SECOND", false},
      {"unknown community", "198.51.100.5", "public", false},
      {"resolved host name", "198.51.100.7", "first", true},
      {"other device's community", "198.51.100.7", "own-comm", false},
      {"unregistered sender", "198.51.100.9", "first", false},
  };
  std::int64_t dropped = 0, received = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.feed(v2cTrap(c.community, "1.3.6.1.6.3.1.1.5.1"), c.ip);
    (c.accepted ? received : dropped) += 1;
    EXPECT_EQ(h.rx->receivedCount(), received);
    EXPECT_EQ(h.rx->droppedCount(), dropped);
  }
  ASSERT_EQ(h.events.size(), 4u);
  EXPECT_EQ(h.events[0].MatchedDevs.at(0).UpsName, "ups1");
  EXPECT_EQ(h.events[0].MatchedDevs.at(0).DeviceUID, "UID-1");
  EXPECT_EQ(h.events[0].MatchedDevs.at(0).SnmpVersion, "v2c");
  EXPECT_EQ(h.events[3].MatchedDevs.at(0).UpsName, "ups2");
  EXPECT_EQ(h.log.back(), "SNMP Trap ignored from unregistered IP 198.51.100.9:40000");
  // A community string works as a password, so neither a valid one nor a refused attempt may show
  // up in the log.
  for (const auto& l : h.log) {
    EXPECT_EQ(l.find("own-comm"), std::string::npos);
    EXPECT_EQ(l.find("SECOND"), std::string::npos);
  }
  EXPECT_EQ(h.rx->StatusMap()["authorized_devices"], 2);
}

TEST(TrapReceiverRegistry, NoCommunitiesMeansPublicAndLocalEquivalence) {
  Harness h;
  h.rx->SyncDevices({device("ups1", "127.0.0.1:1161"), device("ups2", "127.0.0.5")}, {}, {}, {});
  h.feed(v2cTrap("public", "1.3.6.1.6.3.1.1.5.1"), "192.0.2.10");  // one of this computer's addresses
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].MatchedDevs.size(), 2u);

  // A new sync replaces the registry instead of adding to it. No loopback device is left, so the
  // same sender is now a stranger.
  h.rx->SyncDevices({device("ups3", "198.51.100.5")}, {}, {}, {});
  h.feed(v2cTrap("public", "1.3.6.1.6.3.1.1.5.1"), "192.0.2.10");
  EXPECT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.rx->droppedCount(), 1);
}

TEST(TrapReceiverRegistry, EnterpriseTrapsNarrowToTheirDevices) {
  Harness h;
  h.rx->SyncDevices({device("a", "198.51.100.5", "", ".1.3.6.1.4.1.1111.1"),
                     device("b", "198.51.100.5", "", "1.3.6.1.4.1.2222.7.1")},
                    {}, {}, {});
  // 2222.7.0.3 is not below b's sys_oid 2222.7.1, so the match rests on a shared enterprise part,
  // not on the full sys_oid as a prefix. A standard trap, or an enterprise neither device has,
  // leaves the list whole instead of emptying it.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"1.3.6.1.4.1.2222.7.0.3", {"b"}},
      {"1.3.6.1.6.3.1.1.5.1", {"a", "b"}},
      {"1.3.6.1.4.1.3333.1.0.1", {"a", "b"}},
  };
  for (const auto& [oid, want] : cases) {
    SCOPED_TRACE(oid);
    h.events.clear();
    h.feed(v2cTrap("public", oid), "198.51.100.5");
    ASSERT_EQ(h.events.size(), 1u);
    std::vector<std::string> got;
    for (const auto& d : h.events[0].MatchedDevs) got.push_back(d.UpsName);
    EXPECT_EQ(got, want);
  }
}

TEST(TrapReceiverDatagrams, MalformedPacketsAreCountedAndDropped) {
  Harness h;
  h.rx->SyncDevices({device("ups1", "198.51.100.5")}, {}, {}, {});
  // 9 bytes: ignored, no counter moves.
  h.feed(std::vector<std::uint8_t>(9, 0x30), "198.51.100.5");
  EXPECT_EQ(h.rx->droppedCount(), 0);

  const std::vector<std::string> malformed = {
      "truncated.bin",          "length_past_end.bin",   "indefinite_length.bin",  "five_length_bytes.bin",
      "not_a_sequence.bin",     "get_request_pdu.bin",   "v1_pdu_in_v2c.bin",      "version_2.bin",
      "community_not_octets.bin", "too_many_bindings.bin", "varbind_list_missing.bin", "v3_no_user.bin",
      "v3_garbage_security.bin",
  };
  std::int64_t dropped = 0;
  for (const auto& name : malformed) {
    SCOPED_TRACE(name);
    const auto bytes = fixture(name);
    // Shorter datagrams are ignored without being counted, so a fixture that is too short or did
    // not load would spoil the count below.
    ASSERT_GE(bytes.size(), 10u);
    h.feed(bytes, "198.51.100.5");
    EXPECT_EQ(h.rx->droppedCount(), ++dropped);
    if (name.starts_with("v3") || name == "version_2.bin" || name == "not_a_sequence.bin" ||
        name == "truncated.bin" || name == "length_past_end.bin" || name == "indefinite_length.bin" ||
        name == "five_length_bytes.bin") {
      continue;  // the envelope does not read, or another version: no log line
    }
    // Left here are packets whose envelope reads but whose contents are refused. A v3 line starts
    // with "SNMPv3", without the space, and would not match this prefix.
    EXPECT_TRUE(h.log.back().starts_with("SNMP v")) << h.log.back();
  }
  EXPECT_TRUE(h.events.empty());
  // The v3 ones without settings say so.
  EXPECT_NE(std::find(h.log.begin(), h.log.end(),
                      "SNMPv3 Trap from 198.51.100.5 dropped: SNMPv3 USM credentials are not enabled in Settings"),
            h.log.end());

  // The counterpart of the list above: these must each give an event and leave the drop counter
  // alone, even the one with the unfinished OID.
  for (const std::string name : {"valid_v2c_trap.bin", "valid_v1_trap.bin", "unfinished_oid.bin"}) {
    SCOPED_TRACE(name);
    h.feed(fixture(name), "198.51.100.5");
  }
  EXPECT_EQ(h.events.size(), 3u);
  EXPECT_EQ(h.rx->droppedCount(), dropped);
}

TEST(TrapReceiverDatagrams, InformIsAnsweredWithItsResponse) {
  Harness h;
  h.rx->SyncDevices({device("ups1", "198.51.100.5")}, {}, {}, {});
  const auto inform = fixture("valid_v2c_inform.bin");
  h.feed(inform, "198.51.100.5");
  ASSERT_EQ(h.events.size(), 1u);
  ASSERT_EQ(h.lastReply.size(), inform.size());
  auto want = inform;
  // The answer is the request with its PDU tag changed and every other byte kept. The tag sits at
  // offset 13: 2 bytes of outer header, 3 of version and 8 for the community "public" with its own
  // header.
  want[13] = snmp::kPduGetResponse;
  EXPECT_EQ(h.lastReply, want);
  const auto reply = snmp::parseResponse(h.lastReply);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->requestId, 77);
  // A trap is not answered.
  h.lastReply.clear();
  h.feed(fixture("valid_v2c_trap.bin"), "198.51.100.5");
  EXPECT_TRUE(h.lastReply.empty());
}

TEST(TrapReceiverDatagrams, AFloodFromOneSenderIsBoundedAndCounted) {
  Harness h(/*rate=*/1);
  h.rx->SyncDevices({device("ups1", "198.51.100.5"), device("ups2", "198.51.100.6")}, {}, {}, {});
  for (int i = 0; i < 1000; ++i) h.feed(v2cTrap("public", "1.3.6.1.6.3.1.1.5.1"), "198.51.100.5");
  // The burst passes, the rest is dropped (at 1/s a little may refill while the loop runs).
  EXPECT_LE(h.events.size(), 7u);
  EXPECT_GE(h.events.size(), 5u);
  // Each datagram is counted once, as received or as dropped, so the rate limit may not discard
  // any without a trace.
  EXPECT_EQ(h.rx->droppedCount() + h.rx->receivedCount(), 1000);
  // One line for the flood, not one per datagram; another sender is unaffected.
  EXPECT_LE(std::count_if(h.log.begin(), h.log.end(), [](const auto& l) { return l.starts_with("SNMP Trap flood"); }),
            2);
  const auto before = h.events.size();
  h.feed(v2cTrap("public", "1.3.6.1.6.3.1.1.5.1"), "198.51.100.6");
  EXPECT_EQ(h.events.size(), before + 1);
}

std::string senderAt(int i) { return "198.51." + std::to_string(100 + i / 250) + "." + std::to_string(1 + i % 250); }

// Senders free to vary their address pass every per-sender limit: the log is bounded for the
// receiver as a whole, and its first lines of each kind are still there to read.
TEST(TrapReceiverLog, AFloodFromManySendersWritesABoundedLog) {
  Harness h(/*rate=*/50);
  h.rx->SyncDevices({device("ups1", "198.51.100.5", "own-comm")}, {}, {}, {});
  const auto trap = v2cTrap("public", "1.3.6.1.6.3.1.1.5.1");
  const auto wrong = v2cTrap("guess", "1.3.6.1.6.3.1.1.5.1");
  // Two floods at once: senders that each appear with a new address, which no per-sender limit can
  // slow, and one registered address with a wrong community. As senderAt(4) is that registered
  // address, the check below takes the sum of both counters and not the drops alone.
  for (int i = 0; i < 5000; ++i) {
    h.feed(trap, senderAt(i));
    h.feed(wrong, "198.51.100.5", 40000 + i % 100);
  }
  EXPECT_EQ(h.rx->droppedCount() + h.rx->receivedCount(), 10000);
  EXPECT_LE(h.log.size(), 40u);
  ASSERT_FALSE(h.log.empty());
  EXPECT_EQ(h.log.front(), "SNMP Trap ignored from unregistered IP " + senderAt(0) + ":40000");
  EXPECT_NE(std::find(h.log.begin(), h.log.end(), "SNMP v2c Trap rejected from 198.51.100.5: unauthorized community string"),
            h.log.end());
}

// Past the budget: one summary line per interval with what was left out, written when the
// interval is over (at the next datagram, or when the read loop asks while idle).
TEST(TrapReceiverLog, TheSummaryCountsWhatWasLeftOut) {
  FakeClock clock;
  Harness h(/*rate=*/0, &clock, TrapLogLimits{std::chrono::seconds(60), 2});
  h.rx->SyncDevices({device("ups1", "198.51.100.5")}, {}, {}, {});
  // Of ten, five and four datagrams, two of each kind get a line, leaving out 8, 3 and 2. The
  // refusal at 59 s is still inside the interval and makes the 3 a 4, hence 8 + 0 + 4 + 2 = 14.
  // Starting at 10 keeps clear of the registered 198.51.100.5.
  for (int i = 10; i < 20; ++i) h.feed(v2cTrap("public", "1.3.6.1.6.3.1.1.5.1"), senderAt(i));
  for (int i = 0; i < 5; ++i) h.feed(v2cTrap("wrong", "1.3.6.1.6.3.1.1.5.1"), "198.51.100.5");
  for (int i = 0; i < 4; ++i) h.feed(fixture("get_request_pdu.bin"), "198.51.100.5");
  ASSERT_EQ(h.log.size(), 6u);  // two of each kind
  clock.advance(std::chrono::seconds(59));
  h.feed(v2cTrap("wrong", "1.3.6.1.6.3.1.1.5.1"), "198.51.100.5");
  EXPECT_EQ(h.log.size(), 6u);

  // At exactly 60 s the interval is over. The next datagram first brings out the summary and then
  // gets its own line from the fresh budget.
  clock.advance(std::chrono::seconds(1));
  h.feed(v2cTrap("public", "1.3.6.1.6.3.1.1.5.1"), "198.51.100.77");
  ASSERT_EQ(h.log.size(), 8u);
  EXPECT_EQ(h.log[6],
            "SNMP Trap log limit: 14 more line(s) not written in the last 60 s (unregistered sender 8, over the "
            "per-sender rate 0, refused 4, unreadable 2)");
  EXPECT_EQ(h.log[7], "SNMP Trap ignored from unregistered IP 198.51.100.77:40000");

  // Nothing left out in this interval: no summary, however long the quiet.
  clock.advance(std::chrono::minutes(5));
  EXPECT_EQ(h.log.size(), 8u);
}

// What the idle read loop asks: when the summary of a flood that stopped is due, and the text.
TEST(TrapReceiverLog, TheBudgetSaysWhenTheSummaryIsDue) {
  FakeClock clock;
  TrapLogBudget budget(clock, TrapLogLimits{std::chrono::seconds(60), 1});
  // No value means the read loop has no deadline to wait for. One appears with the first line left
  // out, not with the first line written.
  EXPECT_FALSE(budget.untilSummary());
  EXPECT_TRUE(budget.admit(TrapLogKind::OverRate).write);
  EXPECT_FALSE(budget.untilSummary()) << "nothing left out yet";
  // The interval began with the first line, so after 15 s there are 60 - 15 = 45 s to go. Asking
  // for the summary too early gives an empty text and keeps the count for later.
  clock.advance(std::chrono::seconds(15));
  EXPECT_FALSE(budget.admit(TrapLogKind::OverRate).write);
  ASSERT_TRUE(budget.untilSummary());
  EXPECT_EQ(*budget.untilSummary(), std::chrono::seconds(45));
  EXPECT_EQ(budget.takeDueSummary(), "");
  clock.advance(std::chrono::seconds(45));
  EXPECT_EQ(budget.untilSummary(), Duration::zero());
  EXPECT_EQ(budget.takeDueSummary(),
            "SNMP Trap log limit: 1 more line(s) not written in the last 60 s (unregistered sender 0, over the "
            "per-sender rate 1, refused 0, unreadable 0)");
  EXPECT_FALSE(budget.untilSummary());
  EXPECT_TRUE(budget.admit(TrapLogKind::OverRate).write) << "a new interval";
}

// The listening loop writes the summary of a flood that has stopped: no datagram has to
// come after it.
TEST(TrapReceiverLog, TheListeningLoopWritesTheSummaryOnceTheFloodStops) {
  std::mutex mu;
  std::vector<std::string> log;
  TrapReceiverOptions o;
  o.bindAddress = "127.0.0.1";
  // The listening loop logs while the test reads the list, so both sides take mu. rx is declared
  // after mu and log and is therefore destroyed before them.
  o.logFn = [&](const std::string& l) {
    std::lock_guard lk(mu);
    log.push_back(l);
  };
  // Real time runs here, so the interval is short. One line allowed for five datagrams leaves the
  // 4 that the summary must report.
  o.logLimits = TrapLogLimits{std::chrono::seconds(1), 1};
  o.localAddresses = [] { return std::set<std::string>{"127.0.0.1"}; };
  o.resolveIPv4 = [](const std::string& host) { return host; };
  TrapReceiver rx(std::move(o));
  rx.SyncDevices({device("ups1", "198.51.100.5")}, {}, {}, {});  // the loopback sender is a stranger
  const int port = test::freeUdpPort();
  ASSERT_TRUE(rx.StartOrRebind(true, port));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto trap = v2cTrap("public", "1.3.6.1.6.3.1.1.5.1");
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(::sendto(fd, trap.data(), trap.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(trap.size()));
  }
  ::close(fd);
  // Takes mu itself, so a caller must not hold it.
  const auto has = [&](const std::string& prefix) {
    std::lock_guard lk(mu);
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_TRUE(test::waitUntil([&] { return has("SNMP Trap log limit: 4 more line(s) not written"); },
                              std::chrono::seconds(10)));
  EXPECT_TRUE(has("SNMP Trap ignored from unregistered IP 127.0.0.1:"));
  rx.Stop();
}

TEST(TrapPacket, EnvelopePeek) {
  const auto v2c = peekSnmpEnvelope(fixture("valid_v2c_trap.bin"));
  EXPECT_TRUE(v2c.ok);
  EXPECT_EQ(v2c.version, 1);
  const auto noUser = peekSnmpEnvelope(fixture("v3_no_user.bin"));
  EXPECT_TRUE(noUser.ok);
  EXPECT_EQ(noUser.version, 3);
  // The engine ID is raw bytes with a zero in second place. Without the explicit length 5 the
  // string would end there and hold one byte.
  EXPECT_EQ(noUser.engineId, std::string("\x80\x00\x1f\x88\x01", 5));
  EXPECT_EQ(noUser.userName, "");
  EXPECT_FALSE(peekSnmpEnvelope(fixture("v3_garbage_security.bin")).ok);
  EXPECT_FALSE(peekSnmpEnvelope(fixture("indefinite_length.bin")).ok);
  EXPECT_FALSE(peekSnmpEnvelope(fixture("five_length_bytes.bin")).ok);
}

TEST(TrapReceiverStart, PortsOutsideTheRangeMeanTheDefaultPort) {
  for (const int port : {0, 70000}) {
    SCOPED_TRACE(port);
    TrapReceiverOptions o;
    o.bindAddress = "127.0.0.1";
    TrapReceiver rx(std::move(o));
    (void)rx.StartOrRebind(true, port);  // 162 may be refused without privileges; either way
    // The port is reported whether or not the bind succeeded, so the ignored result does not
    // matter.
    EXPECT_EQ(rx.StatusMap()["configured_port"], 162);
    rx.Stop();
  }
}

// Root writes the missing rule before it binds; a port held by another program is explained in
// the firewall layer's words.
TEST(TrapReceiverStart, FirewallRuleAtBindAndABusyPort) {
  std::set<int> rules;
  std::vector<std::string> log;
  // The returned options refer to rules and log, which must outlive every receiver built from
  // them. Without mayWrite, addFirewallRuleDirectly stays empty, and the receiver has no way to
  // write a rule itself.
  auto options = [&](bool mayWrite) {
    TrapReceiverOptions o;
    o.bindAddress = "127.0.0.1";
    o.logFn = [&](const std::string& l) { log.push_back(l); };
    o.checkFirewallRule = [&](int port) { return rules.contains(port); };
    o.hostFirewallActive = [] { return true; };
    if (mayWrite) {
      o.addFirewallRuleDirectly = [&](int port) -> Status {
        rules.insert(port);
        return {};
      };
    }
    o.diagnosePortConflict = [](int port, int) { return "port " + std::to_string(port) + " is taken"; };
    return o;
  };
  {
    const int port = test::freeUdpPort();
    TrapReceiver rx(options(true));
    ASSERT_TRUE(rx.StartOrRebind(true, port));
    EXPECT_TRUE(rules.contains(port));
    EXPECT_EQ(rx.StatusMap()["status_label"], "UDP " + std::to_string(port) + " Ready (v1/v2c)");
    EXPECT_EQ(rx.StatusMap()["host_firewall_active"], true);
  }
  {
    // Without a host firewall every port passes, and the status says why.
    const int port = test::freeUdpPort();
    TrapReceiverOptions o;
    o.bindAddress = "127.0.0.1";
    TrapReceiver rx(std::move(o));
    ASSERT_TRUE(rx.StartOrRebind(true, port));
    EXPECT_EQ(rx.StatusMap()["firewall_allowed"], true);
    EXPECT_EQ(rx.StatusMap()["host_firewall_active"], false);
  }
  {
    const int port = test::freeUdpPort();
    TrapReceiver rx(options(false));
    // A missing rule does not stop the bind; it shows in the label.
    ASSERT_TRUE(rx.StartOrRebind(true, port));
    EXPECT_FALSE(rules.contains(port));
    EXPECT_EQ(rx.StatusMap()["status_label"], "UDP " + std::to_string(port) + " Listening (Firewall Unverified)");
  }
  {
    // Another program holds the port.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is 0, so the kernel picks a free port and getsockname tells which. The socket stays
    // open until the checks are done, because closing it would free the port.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int port = ntohs(a.sin_port);
    TrapReceiver rx(options(false));
    EXPECT_FALSE(rx.StartOrRebind(true, port));
    const auto st = rx.StatusMap();
    EXPECT_EQ(st["bind_error"], "port " + std::to_string(port) + " is taken");
    EXPECT_EQ(st["status_label"], "UDP " + std::to_string(port) + " Port Busy");
    EXPECT_NE(log.back().find("(port " + std::to_string(port) + " is taken)"), std::string::npos) << log.back();
    ::close(fd);
  }
}

}  // namespace
}  // namespace vorda::trapreceiver
