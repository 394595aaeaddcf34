#include "snmp/trap_v3.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <string>

#include <openssl/crypto.h>

#include "common/gofmt.h"
#include "snmp/library_lock.h"
#include "snmp/usm_protocols.h"

namespace vorda::snmp {
namespace {

constexpr std::size_t kMaxEngineIdBytes = 32;  // RFC 3411: 5 to 32 octets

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

class CachedUser {
 public:
  CachedUser(std::string engine, std::string name) REQUIRES(libraryLock())
      : engine_(std::move(engine)), name_(std::move(name)) {}
  ~CachedUser() NO_THREAD_SAFETY_ANALYSIS { dropUsers(engine_, name_); }  // only made under the lock
  CachedUser(const CachedUser&) = delete;
  CachedUser& operator=(const CachedUser&) = delete;

 private:
  std::string engine_;
  std::string name_;
};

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

}  // namespace

Result<V3TrapMessage> UnpackV3Trap(ByteView datagram, const UsmSecurityParams& usm) {
  if (usm.userName.empty()) return fail(std::string(kErrV3NotConfigured));
  if (usm.engineId.empty() || usm.engineId.size() > kMaxEngineIdBytes) {
    return fail("invalid authoritative engine identifier");
  }
  if (usm.level != SecurityLevel::NoAuthNoPriv && usm.authPassphrase.size() < USM_LENGTH_P_MIN) {
    return fail("SNMPv3 authentication pass phrase is shorter than 8 characters");
  }
  if (usm.level == SecurityLevel::AuthPriv && usm.privPassphrase.size() < USM_LENGTH_P_MIN) {
    return fail("SNMPv3 privacy pass phrase is shorter than 8 characters");
  }

  std::string user = usm.userName;
  std::string engine = usm.engineId;
  std::vector<u_char> packet(datagram.begin(), datagram.end());  // the library takes a writable buffer

  MutexLock lock(libraryLock());
  initLibraryLocked();
  netsnmp_session s;
  snmp_sess_init(&s);
  s.version = SNMP_VERSION_3;
  s.securityModel = SNMP_SEC_MODEL_USM;
  s.securityName = user.data();
  s.securityNameLen = user.size();
  s.securityEngineID = reinterpret_cast<u_char*>(engine.data());
  s.securityEngineIDLen = engine.size();
  const ProtocolOid auth =
      authOid(usm.level == SecurityLevel::NoAuthNoPriv ? AuthProtocol::None : usm.authProtocol);
  s.securityAuthProto = auth.arcs;
  s.securityAuthProtoLen = auth.len;
  const ProtocolOid priv = privOid(usm.level == SecurityLevel::AuthPriv ? usm.privProtocol : PrivProtocol::None);
  s.securityPrivProto = priv.arcs;
  s.securityPrivProtoLen = priv.len;
  switch (usm.level) {
    case SecurityLevel::NoAuthNoPriv: s.securityLevel = SNMP_SEC_LEVEL_NOAUTH; break;
    case SecurityLevel::AuthNoPriv: s.securityLevel = SNMP_SEC_LEVEL_AUTHNOPRIV; break;
    case SecurityLevel::AuthPriv: s.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV; break;
  }
  bool keysOk = true;
  if (usm.level != SecurityLevel::NoAuthNoPriv) {
    s.securityAuthKeyLen = USM_AUTH_KU_LEN;
    keysOk = generate_Ku(auth.arcs, static_cast<u_int>(auth.len),
                         reinterpret_cast<const u_char*>(usm.authPassphrase.data()), usm.authPassphrase.size(),
                         s.securityAuthKey, &s.securityAuthKeyLen) == SNMPERR_SUCCESS;
  }
  if (keysOk && usm.level == SecurityLevel::AuthPriv) {
    // The privacy key is derived with the authentication hash (RFC 3414).
    s.securityPrivKeyLen = USM_PRIV_KU_LEN;
    keysOk = generate_Ku(auth.arcs, static_cast<u_int>(auth.len),
                         reinterpret_cast<const u_char*>(usm.privPassphrase.data()), usm.privPassphrase.size(),
                         s.securityPrivKey, &s.securityPrivKeyLen) == SNMPERR_SUCCESS;
  }
  dropUsers(engine, user);
  const CachedUser cached(engine, user);
  // Localises both keys to the sender's engine and lists the user where the USM finds it.
  const int created = keysOk ? usm_create_user_from_session(&s) : SNMPERR_GENERR;
  OPENSSL_cleanse(s.securityAuthKey, sizeof s.securityAuthKey);
  OPENSSL_cleanse(s.securityPrivKey, sizeof s.securityPrivKey);
  if (!keysOk || created != SNMPERR_SUCCESS) return fail("SNMPv3 keys could not be derived");

  PduOwner pdu{snmp_pdu_create(0)};
  if (pdu.p == nullptr) return fail("out of memory");
  // No session list: the library then sends no report back to the sender on a failure.
  const int rc = snmp_parse(nullptr, &s, pdu.p, packet.data(), packet.size());
  if (rc != SNMPERR_SUCCESS) return fail(errorText(s.s_snmp_errno != 0 ? s.s_snmp_errno : rc));
  if (pdu.p->version != SNMP_VERSION_3) return fail("not an SNMPv3 message");
  V3TrapMessage out;
  if (pdu.p->command == SNMP_MSG_TRAP2) {
    out.pduType = kPduSnmpV2Trap;
  } else if (pdu.p->command == SNMP_MSG_INFORM) {
    out.pduType = kPduInformRequest;
  } else {
    return fail(gofmt("unexpected SNMPv3 PDU type 0x%02X", static_cast<unsigned>(pdu.p->command & 0xFF)));
  }
  switch (pdu.p->securityLevel) {
    case SNMP_SEC_LEVEL_AUTHPRIV: out.level = SecurityLevel::AuthPriv; break;
    case SNMP_SEC_LEVEL_AUTHNOPRIV: out.level = SecurityLevel::AuthNoPriv; break;
    default: out.level = SecurityLevel::NoAuthNoPriv; break;
  }
  for (netsnmp_variable_list* vb = pdu.p->variables; vb != nullptr; vb = vb->next_variable) {
    ConvertedValue c = ConvertPduToSnmpValue(*vb);
    if (c.ok) out.bindings.push_back(std::move(c.value));
  }
  return out;
}

}  // namespace vorda::snmp
