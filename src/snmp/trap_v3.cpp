#include "snmp/trap_v3.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "common/gofmt.h"
#include "snmp/library_lock.h"
#include "snmp/usm_protocols.h"

// Exported by the library but left out of its headers: the builder its own sessions send with.
extern "C" int netsnmp_build_packet(struct snmp_internal_session* isp, netsnmp_session* sp, netsnmp_pdu* pdu,
                                    u_char** pktbuf_p, size_t* pktbuf_len_p, u_char** pkt_p, size_t* len_p);

namespace vorda::snmp {
namespace {

constexpr std::size_t kMinEngineIdBytes = 5;  // RFC 3411: 5 to 32 octets
constexpr std::size_t kMaxEngineIdBytes = 32;

// Drops every cached user of this name and engine (a stale key must never decide).
void dropUsers(const std::string& engine, const std::string& name) REQUIRES(libraryLock()) {
  const auto* e = reinterpret_cast<const u_char*>(engine.data());
  for (struct usmUser* u = usm_get_user(e, engine.size(), name.c_str()); u != nullptr;
       u = usm_get_user(e, engine.size(), name.c_str())) {
    // usm_remove_user returns the list's new head, not the user it took out.
    (void)usm_remove_user(u);
    usm_free_user(u);
  }
}

struct PduOwner {
  netsnmp_pdu* p = nullptr;
  ~PduOwner() {
    if (p) snmp_free_pdu(p);
  }
};

std::string errorText(int code) {
  if (code >= 0) code = SNMPERR_GENERR;
  return snmp_api_errstring(code);
}

Status checkParams(const UsmSecurityParams& usm, const std::string& engine) {
  if (usm.userName.empty()) return fail(std::string(kErrV3NotConfigured));
  if (engine.empty() || engine.size() > kMaxEngineIdBytes) return fail("invalid authoritative engine identifier");
  if (usm.level != SecurityLevel::NoAuthNoPriv && usm.authPassphrase.size() < USM_LENGTH_P_MIN) {
    return fail("SNMPv3 authentication pass phrase is shorter than 8 characters");
  }
  if (usm.level == SecurityLevel::AuthPriv && usm.privPassphrase.size() < USM_LENGTH_P_MIN) {
    return fail("SNMPv3 privacy pass phrase is shorter than 8 characters");
  }
  return {};
}

// A parse session for one user whose keys are localised to `engine`, listed in the library's
// user table for the session's life only.
class UsmParseSession {
 public:
  UsmParseSession(const UsmSecurityParams& usm, std::string engine) REQUIRES(libraryLock())
      : usm_(usm), user_(usm.userName), engine_(std::move(engine)) {
    snmp_sess_init(&s_);
    s_.version = SNMP_VERSION_3;
    s_.securityModel = SNMP_SEC_MODEL_USM;
    s_.securityName = user_.data();
    s_.securityNameLen = user_.size();
    s_.securityEngineID = reinterpret_cast<u_char*>(engine_.data());
    s_.securityEngineIDLen = engine_.size();
  }
  ~UsmParseSession() NO_THREAD_SAFETY_ANALYSIS { dropUsers(engine_, user_); }  // only made under the lock
  UsmParseSession(const UsmParseSession&) = delete;
  UsmParseSession& operator=(const UsmParseSession&) = delete;

  // Derives the keys and lists the user where the USM finds it.
  Status createUser() REQUIRES(libraryLock()) {
    const ProtocolOid auth =
        authOid(usm_.level == SecurityLevel::NoAuthNoPriv ? AuthProtocol::None : usm_.authProtocol);
    s_.securityAuthProto = auth.arcs;
    s_.securityAuthProtoLen = auth.len;
    const ProtocolOid priv = privOid(usm_.level == SecurityLevel::AuthPriv ? usm_.privProtocol : PrivProtocol::None);
    s_.securityPrivProto = priv.arcs;
    s_.securityPrivProtoLen = priv.len;
    switch (usm_.level) {
      case SecurityLevel::NoAuthNoPriv: s_.securityLevel = SNMP_SEC_LEVEL_NOAUTH; break;
      case SecurityLevel::AuthNoPriv: s_.securityLevel = SNMP_SEC_LEVEL_AUTHNOPRIV; break;
      case SecurityLevel::AuthPriv: s_.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV; break;
    }
    bool keysOk = true;
    if (usm_.level != SecurityLevel::NoAuthNoPriv) {
      s_.securityAuthKeyLen = USM_AUTH_KU_LEN;
      keysOk = generate_Ku(auth.arcs, static_cast<u_int>(auth.len),
                           reinterpret_cast<const u_char*>(usm_.authPassphrase.data()), usm_.authPassphrase.size(),
                           s_.securityAuthKey, &s_.securityAuthKeyLen) == SNMPERR_SUCCESS;
    }
    if (keysOk && usm_.level == SecurityLevel::AuthPriv) {
      // The privacy key is derived with the authentication hash (RFC 3414).
      s_.securityPrivKeyLen = USM_PRIV_KU_LEN;
      keysOk = generate_Ku(auth.arcs, static_cast<u_int>(auth.len),
                           reinterpret_cast<const u_char*>(usm_.privPassphrase.data()), usm_.privPassphrase.size(),
                           s_.securityPrivKey, &s_.securityPrivKeyLen) == SNMPERR_SUCCESS;
    }
    dropUsers(engine_, user_);
    // Localises both keys to the engine and lists the user.
    const int created = keysOk ? usm_create_user_from_session(&s_) : SNMPERR_GENERR;
    OPENSSL_cleanse(s_.securityAuthKey, sizeof s_.securityAuthKey);
    OPENSSL_cleanse(s_.securityPrivKey, sizeof s_.securityPrivKey);
    if (!keysOk || created != SNMPERR_SUCCESS) return fail("SNMPv3 keys could not be derived");
    return {};
  }

  netsnmp_session& session() { return s_; }

 private:
  const UsmSecurityParams& usm_;
  std::string user_;
  std::string engine_;
  netsnmp_session s_{};
};

// The message of a parsed datagram: an SNMPv2-Trap or an InformRequest, its level and bindings.
Result<V3TrapMessage> messageOf(const netsnmp_pdu& pdu) {
  if (pdu.version != SNMP_VERSION_3) return fail("not an SNMPv3 message");
  V3TrapMessage out;
  if (pdu.command == SNMP_MSG_TRAP2) {
    out.pduType = kPduSnmpV2Trap;
  } else if (pdu.command == SNMP_MSG_INFORM) {
    out.pduType = kPduInformRequest;
  } else {
    return fail(gofmt("unexpected SNMPv3 PDU type 0x%02X", static_cast<unsigned>(pdu.command & 0xFF)));
  }
  switch (pdu.securityLevel) {
    case SNMP_SEC_LEVEL_AUTHPRIV: out.level = SecurityLevel::AuthPriv; break;
    case SNMP_SEC_LEVEL_AUTHNOPRIV: out.level = SecurityLevel::AuthNoPriv; break;
    default: out.level = SecurityLevel::NoAuthNoPriv; break;
  }
  for (netsnmp_variable_list* vb = pdu.variables; vb != nullptr; vb = vb->next_variable) {
    ConvertedValue c = ConvertPduToSnmpValue(*vb);
    if (c.ok) out.bindings.push_back(std::move(c.value));
  }
  return out;
}

// Makes `engine` the library's own engine: its identifier, its boot count, and its entry in the
// engine-time table (the USM knows an engine only from there).
Status adoptLocalEngine(const LocalEngine& engine) REQUIRES(libraryLock()) {
  u_char current[kMaxEngineIdBytes];
  const size_t len = snmpv3_get_engineID(current, sizeof current);
  const auto* id = reinterpret_cast<const u_char*>(engine.engineId.data());
  if (len != engine.engineId.size() || std::memcmp(current, id, len) != 0) {
    if (set_exact_engineID(id, engine.engineId.size()) != SNMPERR_SUCCESS) {
      return fail("the local SNMP engine identifier could not be set");
    }
  }
  if (snmpv3_local_snmpEngineBoots() != engine.boots) {
    // The library's only way in stores the number after the one it is given.
    std::string previous = std::to_string(engine.boots - 1);
    engineBoots_conf("engineBoots", previous.data());
  }
  (void)set_enginetime(id, static_cast<u_int>(engine.engineId.size()),
                       static_cast<u_int>(snmpv3_local_snmpEngineBoots()),
                       static_cast<u_int>(snmpv3_local_snmpEngineTime()), TRUE);
  return {};
}

// The bytes of one message built by the library.
Result<std::vector<std::uint8_t>> encode(netsnmp_session& s, netsnmp_pdu* pdu) REQUIRES(libraryLock()) {
  size_t size = 2048;
  u_char* buf = static_cast<u_char*>(std::malloc(size));
  if (buf == nullptr) return fail("out of memory");
  u_char* packet = nullptr;
  size_t length = 0;
  const int rc = netsnmp_build_packet(nullptr, &s, pdu, &buf, &size, &packet, &length);
  std::vector<std::uint8_t> out;
  if (rc == 0 && packet != nullptr) out.assign(packet, packet + length);
  std::free(buf);
  if (rc != 0 || out.empty()) return fail(errorText(s.s_snmp_errno != 0 ? s.s_snmp_errno : SNMPERR_GENERR));
  return out;
}

}  // namespace

Result<V3TrapMessage> UnpackV3Trap(ByteView datagram, const UsmSecurityParams& usm) {
  if (auto st = checkParams(usm, usm.engineId); !st) return fail(st.error().message());
  std::vector<u_char> packet(datagram.begin(), datagram.end());  // the library takes a writable buffer

  MutexLock lock(libraryLock());
  initLibraryLocked();
  UsmParseSession parse(usm, usm.engineId);
  if (auto st = parse.createUser(); !st) return fail(st.error().message());
  netsnmp_session& s = parse.session();
  PduOwner pdu{snmp_pdu_create(0)};
  if (pdu.p == nullptr) return fail("out of memory");
  // No session list: the library then sends no report back to the sender on a failure.
  const int rc = snmp_parse(nullptr, &s, pdu.p, packet.data(), packet.size());
  if (rc != SNMPERR_SUCCESS) return fail(errorText(s.s_snmp_errno != 0 ? s.s_snmp_errno : rc));
  return messageOf(*pdu.p);
}

Result<std::string> NewLocalEngineId() {
  // 8072: the enterprise number of the SNMP library, high bit set; 5: octets, assigned here.
  std::string id = {'\x80', '\x00', '\x1f', '\x88', '\x05'};
  unsigned char random[12];
  if (RAND_bytes(random, sizeof random) != 1) return fail("no random bytes for the SNMP engine identifier");
  id.append(reinterpret_cast<const char*>(random), sizeof random);
  return id;
}

Result<LocalEngineAnswer> AnswerV3ForLocalEngine(ByteView datagram, const UsmSecurityParams& usm,
                                                 const LocalEngine& engine) {
  if (engine.engineId.size() < kMinEngineIdBytes || engine.engineId.size() > kMaxEngineIdBytes ||
      engine.boots < 1 || engine.boots > kMaxEngineBoots) {
    return fail("invalid local SNMP engine");
  }
  if (auto st = checkParams(usm, engine.engineId); !st) return fail(st.error().message());
  std::vector<u_char> packet(datagram.begin(), datagram.end());

  MutexLock lock(libraryLock());
  initLibraryLocked();
  if (auto st = adoptLocalEngine(engine); !st) return fail(st.error().message());
  UsmParseSession parse(usm, engine.engineId);
  if (auto st = parse.createUser(); !st) return fail(st.error().message());
  netsnmp_session& s = parse.session();
  // This engine is the authority: an unknown engine identifier is reported, never learnt.
  s.isAuthoritative = SNMP_SESS_AUTHORITATIVE;
  PduOwner pdu{snmp_pdu_create(0)};
  if (pdu.p == nullptr) return fail("out of memory");
  const int rc = snmp_parse(nullptr, &s, pdu.p, packet.data(), packet.size());
  LocalEngineAnswer out;
  if (rc != SNMPERR_SUCCESS) {
    const int err = s.s_snmp_errno != 0 ? s.s_snmp_errno : rc;
    // Discovery and time synchronisation are answered with a Report when the sender asked for
    // one: a confirmed PDU, or one it could not read whose flags ask for a report.
    const bool reportable = SNMP_CMD_CONFIRMED(pdu.p->command) ||
                            (pdu.p->command == 0 && (pdu.p->flags & SNMP_MSG_FLAG_RPRT_BIT) != 0);
    if ((err != SNMPERR_USM_UNKNOWNENGINEID && err != SNMPERR_USM_NOTINTIMEWINDOW) || !reportable) {
      return fail(errorText(err));
    }
    // The copy keeps the security state the USM needs to authenticate the Report.
    const long flags = pdu.p->flags;
    pdu.p->flags |= UCD_MSG_FLAG_FORCE_PDU_COPY;
    PduOwner report{snmp_clone_pdu(pdu.p)};
    pdu.p->flags = flags;
    if (report.p == nullptr) return fail("out of memory");
    report.p->flags = flags & ~UCD_MSG_FLAG_EXPECT_RESPONSE;
    if (snmpv3_make_report(report.p, err) != SNMPERR_SUCCESS) return fail(errorText(err));
    auto bytes = encode(s, report.p);
    if (!bytes) return fail(bytes.error().message());
    out.reply = std::move(*bytes);
    return out;
  }
  auto message = messageOf(*pdu.p);
  if (!message) return fail(message.error().message());
  if (message->pduType == kPduInformRequest && static_cast<int>(message->level) >= static_cast<int>(usm.level)) {
    // The acknowledgement: the same request, bindings, user and level, as a Response.
    pdu.p->command = SNMP_MSG_RESPONSE;
    pdu.p->errstat = 0;
    pdu.p->errindex = 0;
    pdu.p->flags &= ~UCD_MSG_FLAG_EXPECT_RESPONSE;
    pdu.p->flags |= UCD_MSG_FLAG_RESPONSE_PDU;
    auto bytes = encode(s, pdu.p);
    if (!bytes) return fail(bytes.error().message());
    out.reply = std::move(*bytes);
  }
  out.message = std::move(*message);
  return out;
}

}  // namespace vorda::snmp
