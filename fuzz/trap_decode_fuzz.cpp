// One received trap datagram: the envelope peek, the v1/v2c message reader, the decoder (with
// and without MIB lookups), the inform acknowledgement, and the receiver's whole datagram path
// for a registered sender, once without SNMPv3 settings and once as the SNMPv3 engine informs are
// addressed to (engine 80001f88050102030405060708090a0b0c, user "fuzzuser").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "trapreceiver/local_engine.h"
#include "trapreceiver/trap_packet.h"
#include "trapreceiver/trap_receiver.h"

namespace {

using namespace vorda::trapreceiver;

// A MIB lookup that decides by the length of the OID alone, so hits and misses both occur and the
// same input always gives the same answers. An OID of 9 characters finds an object but no trap,
// one of 10 a trap but no object, and one of 7 finds both.
class AnyStore : public TrapMibLookup {
 public:
  std::optional<MibTrapInfo> LookupTrap(std::string_view oid) const override {
    if (oid.size() % 3 == 0) return std::nullopt;
    return MibTrapInfo{"t", "M", "warning", std::string(oid.substr(0, 8))};
  }
  std::optional<MibObjectInfo> LookupObject(std::string_view oid) const override {
    if (oid.size() % 2 == 0) return std::nullopt;
    MibObjectInfo o;
    o.Name = "obj";
    o.Enums = {{"1", "one"}, {"2", "two"}};
    // Gives both the scalar suffix and a two-part index: 21 characters yield "0", 19 yield "1.2".
    o.InstanceSuffix = oid.size() > 20 ? "0" : "1.2";
    return o;
  }
};

// Built on first use and kept until the process ends, so what it remembers carries over from one
// input to the next. Local addresses and name resolution are stubbed, which keeps the host's
// interfaces and DNS out of the result. The device's port is the address the datagrams are later
// said to come from, which makes them traffic of a registered sender.
TrapReceiver& receiver() {
  static TrapReceiver* rx = [] {
    TrapReceiverOptions o;
    o.localAddresses = [] { return std::set<std::string>{"127.0.0.1"}; };
    o.resolveIPv4 = [](const std::string& h) { return h; };
    o.perSourceRate = 0;
    auto* r = new TrapReceiver(std::move(o));
    vorda::nutmanager::DeviceDescriptor d;
    d.UpsName = "ups1";
    d.Driver = "ietf-snmp";
    d.Port = "198.51.100.5";
    r->SyncDevices({d}, {}, {}, {});
    return r;
  }();
  return *rx;
}

// A receiver with SNMPv3 settings and a known engine of its own (kept in a fresh folder).
TrapReceiver& v3Receiver() {
  static TrapReceiver* rx = [] {
    // mkdtemp() replaces the X's in place, so this must be a writable array. It is static because
    // the exit handler below uses it without a capture.
    static char folder[] = "/tmp/vorda-fuzz-engine-XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::abort();
    std::atexit([] {
      // The error_code form reports a failed removal without throwing; an exception leaving an
      // exit handler would terminate the process.
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    });
    const std::filesystem::path file = std::filesystem::path(folder) / kLocalEngineFileName;
    // The temporary stream is closed at the end of this statement, so the engine file is complete
    // before the receiver is constructed with its path.
    std::ofstream(file) << R"({"engine_id": "80001f88050102030405060708090a0b0c", "engine_boots": 1})";
    TrapReceiverOptions o;
    o.localAddresses = [] { return std::set<std::string>{"127.0.0.1"}; };
    o.resolveIPv4 = [](const std::string& h) { return h; };
    o.perSourceRate = 0;
    o.engineFile = file;
    auto* r = new TrapReceiver(std::move(o));
    vorda::nutmanager::DeviceDescriptor d;
    d.UpsName = "ups1";
    d.Driver = "ietf-snmp";
    d.Port = "198.51.100.5";
    vorda::dpapi::SnmpV3Credentials v3;
    v3.Enabled = true;
    v3.SecName = "fuzzuser";
    v3.SecLevel = "authPriv";
    v3.AuthProtocol = "SHA";
    v3.AuthPassword = "fuzz-auth-pass";
    v3.PrivProtocol = "AES";
    v3.PrivPassword = "fuzz-priv-pass";
    r->SyncDevices({d}, {}, {}, v3);
    return r;
  }();
  return *rx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Peek and reader get the same bytes, so their answers can be compared below. A datagram the
  // reader refuses skips those checks and still goes through both receivers.
  const vorda::snmp::ByteView wire(data, size);
  const SnmpEnvelope env = peekSnmpEnvelope(wire);
  const auto msg = parseTrapMessage(wire);
  if (msg) {
    // The envelope peek must route everything the reader accepts.
    if (!env.ok || env.version != msg->pdu.version) std::abort();
    if (msg->pdu.varbinds.size() > kMaxTrapBindings) std::abort();
    static const AnyStore store;
    // The same message is decoded without and with MIB lookups. Both results need a summary, but
    // only the one without lookups is held to the two built-in event types.
    const DecodedTrap a = DecodeSnmpTrap(msg->pdu, nullptr);
    const DecodedTrap b = DecodeSnmpTrap(msg->pdu, &store);
    if (a.Summary.empty() || b.Summary.empty()) std::abort();
    if (a.EventType != kEventTrapReceived && a.EventType != kEventTestTrap) std::abort();
    if (msg->pduType == kPduInform) {
      // An inform must be acknowledged by a message no longer than the inform itself, which the
      // ordinary response reader accepts with the same request id and error status 0.
      const auto reply = informResponse(wire);
      if (!reply || reply->size() > size) std::abort();
      const auto read = vorda::snmp::parseResponse(*reply);
      if (!read || read->requestId != msg->requestId || read->errorStatus != 0) std::abort();
    }
  }
  // The counter is a local captured by reference, so the check relies on the reply callback having
  // run by the time processDatagram() returns.
  std::size_t replies = 0;
  receiver().processDatagram(std::span<const std::uint8_t>(data, size), "198.51.100.5", 162,
                             [&](const std::vector<std::uint8_t>&) { ++replies; });
  if (replies > 1) std::abort();
  replies = 0;
  v3Receiver().processDatagram(std::span<const std::uint8_t>(data, size), "198.51.100.5", 162,
                               [&](const std::vector<std::uint8_t>& reply) {
                                 // A reply has to fit the 16-bit length of a UDP datagram and must
                                 // not be empty.
                                 if (reply.empty() || reply.size() > 65535) std::abort();
                                 ++replies;
                               });
  if (replies > 1) std::abort();
  return 0;
}
