// SNMP discovery and the SNMPv3 path of the library layer, against private snmpd agents on
// loopback (nothing leaves 127.0.0.0/8):
//   - a LAN scan of a loopback /28: 8 snmpd agents and 8 silent addresses (a socket that reads
//     and never answers, so every probe waits its full time-out), wall time next to the
//     time-out budget of one stage-1 probe of a silent address (3 requests x 750 ms);
//   - one SNMPv3 (SHA-512/AES-256) GET through GetMultiUniversal next to Net-SNMP's own
//     snmp_sess_open + snmp_sess_synch_response + close (what snmpget does), and next to a bare
//     synch_response on a session kept open (the round trip alone).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "nutmanager/nut_manager.h"
#include "snmp/library.h"
#include "support/snmpd.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using vorda::test::Snmpd;
using vorda::test::SnmpdOptions;
using vorda::test::SnmpdUser;

constexpr const char* kAuth = "bench-auth-pass-1";
constexpr const char* kPriv = "bench-priv-pass-2";

// A UDP socket that takes requests and never answers.
class BlackHole {
 public:
  BlackHole(const std::string& address, int port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind " + address);
  }
  ~BlackHole() { ::close(fd_); }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

 private:
  int fd_ = -1;
};

struct Lan {
  std::vector<std::unique_ptr<Snmpd>> agents;
  std::vector<std::unique_ptr<BlackHole>> silent;
  std::vector<std::string> targets;
  Lan() {
    std::random_device rd;
    const std::string base = "127." + std::to_string(10 + rd() % 200) + "." + std::to_string(1 + rd() % 250) + ".";
    const int port = vorda::test::freeUdpPort();
    for (int h = 1; h <= 16; ++h) {
      const std::string address = base + std::to_string(h);
      if (h <= 8) {
        SnmpdOptions o;
        o.address = address;
        o.port = port;
        agents.push_back(std::make_unique<Snmpd>(vorda::test::Rfc1628State::onMains().objects(), o));
      } else {
        silent.push_back(std::make_unique<BlackHole>(address, port));
      }
      targets.push_back(address + ":" + std::to_string(port));
    }
  }
};

void BM_ScanLoopbackLan(benchmark::State& state) {
  Lan lan;
  vorda::test::TempDir root;
  vorda::nutmanager::NutManagerOptions o;
  o.traceToStdout = false;
  o.lanTargets = [&] { return lan.targets; };
  vorda::nutmanager::NutManager m(root.path(), o);
  std::size_t found = 0;
  for (auto _ : state) {
    found = m.ScanSNMP({"public"}, {}, true, {}).size();
  }
  if (found != 8) state.SkipWithError("not all 8 agents were qualified");
  state.counters["devices"] = static_cast<double>(found);
  state.counters["silent_probe_budget_s"] = 3 * 0.75;
}
BENCHMARK(BM_ScanLoopbackLan)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

struct V3Agent {
  std::unique_ptr<Snmpd> agent;
  vorda::dpapi::SnmpV3Credentials creds;
  V3Agent() {
    SnmpdOptions o;
    o.users = {SnmpdUser{"bench", "SHA-512", kAuth, "AES-256", kPriv, false}};
    agent = std::make_unique<Snmpd>(vorda::test::SnmpObjects{}, o);
    creds.Enabled = true;
    creds.SecName = "bench";
    creds.AuthProtocol = "SHA-512";
    creds.AuthPassword = kAuth;
    creds.PrivProtocol = "AES-256";
    creds.PrivPassword = kPriv;
  }
};
V3Agent& v3Agent() {
  static V3Agent a;
  return a;
}

void BM_V3Get_OurLayer(benchmark::State& state) {
  V3Agent& a = v3Agent();
  const std::vector<std::string> oids = {"1.3.6.1.2.1.1.2.0"};
  for (auto _ : state) {
    auto r = vorda::snmp::GetMultiUniversal(a.agent->target(), "v3", "", oids, a.creds, 1500ms);
    if (r.error || r.values.size() != 1) state.SkipWithError("v3 GET failed");
  }
}
BENCHMARK(BM_V3Get_OurLayer)->Unit(benchmark::kMicrosecond);

// Net-SNMP by hand, the way snmpget speaks. Runs after our layer has initialised the library.
void* openReference(const std::string& target) {
  netsnmp_session s;
  snmp_sess_init(&s);
  std::string peer = "udp:" + target;
  std::string user = "bench";
  s.peername = peer.data();
  s.version = SNMP_VERSION_3;
  s.timeout = 1500000;
  s.retries = 1;
  s.securityName = user.data();
  s.securityNameLen = user.size();
  s.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV;
  s.securityModel = SNMP_SEC_MODEL_USM;
  s.securityAuthProto = usmHMAC384SHA512AuthProtocol;
  s.securityAuthProtoLen = OID_LENGTH(usmHMAC384SHA512AuthProtocol);
  s.securityAuthKeyLen = USM_AUTH_KU_LEN;
  generate_Ku(s.securityAuthProto, static_cast<u_int>(s.securityAuthProtoLen),
              reinterpret_cast<const u_char*>(kAuth), strlen(kAuth), s.securityAuthKey, &s.securityAuthKeyLen);
  s.securityPrivProto = usmAES256PrivProtocol;
  s.securityPrivProtoLen = OID_LENGTH(usmAES256PrivProtocol);
  s.securityPrivKeyLen = USM_PRIV_KU_LEN;
  generate_Ku(s.securityAuthProto, static_cast<u_int>(s.securityAuthProtoLen),
              reinterpret_cast<const u_char*>(kPriv), strlen(kPriv), s.securityPrivKey, &s.securityPrivKeyLen);
  return snmp_sess_open(&s);
}

bool referenceGet(void* sess) {
  static const oid sysObjectId[] = {1, 3, 6, 1, 2, 1, 1, 2, 0};
  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
  snmp_add_null_var(pdu, sysObjectId, OID_LENGTH(sysObjectId));
  netsnmp_pdu* resp = nullptr;
  const int st = snmp_sess_synch_response(sess, pdu, &resp);
  const bool ok = st == STAT_SUCCESS && resp != nullptr && resp->errstat == SNMP_ERR_NOERROR;

  if (resp) snmp_free_pdu(resp);
  return ok;
}

void BM_V3Get_NetSnmpOpenGetClose(benchmark::State& state) {
  V3Agent& a = v3Agent();
  (void)vorda::snmp::ProbeAgentV3(a.agent->target(), a.creds, 1500ms);  // initialises the library
  for (auto _ : state) {
    void* sess = openReference(a.agent->target());
    if (!sess || !referenceGet(sess)) state.SkipWithError("reference GET failed");
    if (sess) snmp_sess_close(sess);
  }
}
BENCHMARK(BM_V3Get_NetSnmpOpenGetClose)->Unit(benchmark::kMicrosecond);

void BM_V3Get_NetSnmpRoundTripOnly(benchmark::State& state) {
  V3Agent& a = v3Agent();
  (void)vorda::snmp::ProbeAgentV3(a.agent->target(), a.creds, 1500ms);
  void* sess = openReference(a.agent->target());
  if (!sess) {
    state.SkipWithError("reference session failed");
    return;
  }
  for (auto _ : state) {
    if (!referenceGet(sess)) state.SkipWithError("reference GET failed");
  }
  snmp_sess_close(sess);
}
BENCHMARK(BM_V3Get_NetSnmpRoundTripOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
