/*
 * SNMPv1 and v2c reads go straight to the own `SnmpV2cClient`, while SNMPv3 reads and SETs of all
 * versions run through Net-SNMP. A Net-SNMP operation turns its arguments into
 * `SnmpClientSettings`, takes the library lock, opens a `Session`, exchanges PDUs and copies the
 * replies into plain values before they are freed. The lock has to be taken before the session is
 * created, so that the session closes while it is still held. Failures travel as `Error` chains
 * whose causes tell time-outs and refused credentials apart from other errors. The RFC 1628
 * battery test is built on top of the same reads and SETs.
 */
#include "snmp/library.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <thread>

#include <openssl/crypto.h>

#include "common/gofmt.h"
#include "common/mutex.h"
#include "common/text.h"
#include "snmp/library_lock.h"
#include "snmp/usm_protocols.h"

namespace vorda::snmp {

// Net-SNMP keeps global lists (sessions, USM users, engine times) and is built without its own
// locking: every call into it holds this lock.
Mutex& libraryLock() {
  // Created on first use, so the order of static initialisation in other source files does not
  // matter. Callers keep it for a whole session, network waits included, so Net-SNMP operations
  // run one after another.
  static Mutex mu;
  return mu;
}

constexpr const char* kNoFolder = "/dev/null/vorda-snmp";

// Once, under the lock: no configuration files, no persistent state, no MIB directories, no
// log output. The library still runs its own init_snmp so USM, transports and crypto are set.
void initLibraryLocked() REQUIRES(libraryLock()) {
  // A plain flag is enough because the caller holds the library lock. `Session::open` calls this
  // on each open, and only the first call does the work.
  static bool done = false;
  if (done) return;
  done = true;
  // These options have to be set before `init_snmp` below, since that call is where the library
  // would read its configuration and load saved state.
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_NO_TOKEN_WARNINGS, 1);
  netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_MIB_WARNINGS, 0);
  // An empty MIB path: the module list finds no directory to read, and no index is written.
  netsnmp_set_mib_directory("");
  // The library still looks for certificate folders under both and makes the persistent one:
  // a path below /dev/null can never be made, read or written, not even by root.
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_CONFIGURATION_DIR, kNoFolder);
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, kNoFolder);
  snmp_disable_log();
  netsnmp_register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_DEBUG);
  init_snmp("vorda-agent");
}

// The pointers lead to the library's own static arrays, so nothing is owned or freed. The length
// counts arcs, not bytes, as the session fields expect.
ProtocolOid authOid(AuthProtocol p) {
  switch (p) {
    case AuthProtocol::None: return {usmNoAuthProtocol, USM_AUTH_PROTO_NOAUTH_LEN};
    case AuthProtocol::MD5: return {usmHMACMD5AuthProtocol, USM_AUTH_PROTO_MD5_LEN};
    case AuthProtocol::SHA1: return {usmHMACSHA1AuthProtocol, USM_AUTH_PROTO_SHA_LEN};
    case AuthProtocol::SHA224: return {usmHMAC128SHA224AuthProtocol, OID_LENGTH(usmHMAC128SHA224AuthProtocol)};
    case AuthProtocol::SHA256: return {usmHMAC192SHA256AuthProtocol, OID_LENGTH(usmHMAC192SHA256AuthProtocol)};
    case AuthProtocol::SHA384: return {usmHMAC256SHA384AuthProtocol, OID_LENGTH(usmHMAC256SHA384AuthProtocol)};
    case AuthProtocol::SHA512: return {usmHMAC384SHA512AuthProtocol, OID_LENGTH(usmHMAC384SHA512AuthProtocol)};
  }
  // Reached only for a value outside the enumeration. The fallback is the same SHA1 that
  // `MapAuthProtocol` picks for text it does not know.
  return {usmHMACSHA1AuthProtocol, USM_AUTH_PROTO_SHA_LEN};
}

// Same convention as `authOid`: static library arrays, with the length counted in arcs.
ProtocolOid privOid(PrivProtocol p) {
  switch (p) {
    case PrivProtocol::None: return {usmNoPrivProtocol, USM_PRIV_PROTO_NOPRIV_LEN};
    case PrivProtocol::DES: return {usmDESPrivProtocol, USM_PRIV_PROTO_DES_LEN};
    case PrivProtocol::AES128: return {usmAESPrivProtocol, USM_PRIV_PROTO_AES_LEN};
    // The draft-blumenthal key extension (Debian's Net-SNMP is built with it).
    case PrivProtocol::AES192: return {usmAES192PrivProtocol, OID_LENGTH(usmAES192PrivProtocol)};
    case PrivProtocol::AES256: return {usmAES256PrivProtocol, OID_LENGTH(usmAES256PrivProtocol)};
  }
  // For a value outside the enumeration, in step with the AES128 default of `MapPrivProtocol`.
  return {usmAESPrivProtocol, USM_PRIV_PROTO_AES_LEN};
}

namespace {

// Written without a leading dot because these texts are compared with converted OIDs and used as
// keys into the value map, and both carry none.
constexpr std::string_view kSysObjectId = "1.3.6.1.2.1.1.2.0";
constexpr std::string_view kSysDescr = "1.3.6.1.2.1.1.1.0";
constexpr std::string_view kSysName = "1.3.6.1.2.1.1.5.0";
// The most OIDs put into one v3 GET. A request for 30 OIDs goes out as 12, 12 and 6.
constexpr std::size_t kV3ChunkSize = 12;
// The first three defaults apply when the caller's time-out is zero or negative. The passport
// time-out is passed as it is, also by the reads around a battery test.
constexpr std::chrono::milliseconds kOwnClientDefault{1200};
constexpr std::chrono::milliseconds kLibraryClientDefault{1500};
constexpr std::chrono::milliseconds kSetClientDefault{2500};
constexpr std::chrono::milliseconds kPassportTimeout{1400};

// ---- the one place that touches Net-SNMP ----

std::string libraryErrorText(int libErr, int sysErr) {
  // snmp_api_errstring is a static table lookup; sysErr is added like the library does.
  std::string text = snmp_api_errstring(libErr);
  if (sysErr != 0) text += " (" + errnoText(sysErr) + ")";
  return text;
}

// Never shown as the main message: it sits in an error's chain of causes, where
// `IsAuthenticationError` looks for it, so the outer text stays free for the reader.
constexpr std::string_view kAuthenticationMarker = "usm credentials refused";

// The agent's reports that it refused the user, its keys or its level (usmStatsWrongDigests,
// usmStatsDecryptionErrors, usmStatsUnknownUserNames, usmStatsUnsupportedSecLevels).
bool refusedCredentials(int libErr) {
  // Several of these conditions have two codes, a general one and one from the USM module, so both
  // are listed.
  switch (libErr) {
    case SNMPERR_AUTHENTICATION_FAILURE:
    case SNMPERR_USM_AUTHENTICATIONFAILURE:
    case SNMPERR_DECRYPTION_ERR:
    case SNMPERR_USM_DECRYPTIONERROR:
    case SNMPERR_UNKNOWN_USER_NAME:
    case SNMPERR_USM_UNKNOWNSECURITYNAME:
    case SNMPERR_UNSUPPORTED_SEC_LEVEL:
      return true;
    default:
      return false;
  }
}

// A library error; time-outs and socket failures count as transport errors, refused
// credentials as authentication errors.
Error libraryError(int libErr, int sysErr) {
  // A failed engine discovery leaves the time-out in the system slot.
  if (libErr == 0 && sysErr == SNMPERR_TIMEOUT) return transportError("timeout waiting for SNMP engine discovery");
  // Without a code in the session the library's global error number is used. It belongs to the
  // latest library call, so the error has to be built under the lock and before any other call.
  if (libErr == 0) libErr = snmp_errno;
  std::string text = libraryErrorText(libErr, sysErr);
  // Being a transport error has consequences: it ends a chunked GET at once and sets
  // `transportFailure` on a walk. Other errors of a later chunk are passed over.
  if (libErr == SNMPERR_TIMEOUT || libErr == SNMPERR_BAD_SENDTO || libErr == SNMPERR_BAD_RECVFROM ||
      libErr == SNMPERR_BAD_ADDRESS || libErr == SNMPERR_BAD_SESSION) {
    return transportError(std::move(text));
  }
  if (refusedCredentials(libErr)) return Error(std::move(text), Error(std::string(kAuthenticationMarker)));
  return Error(std::move(text));
}

// Reads dotted decimal text into arcs. One leading dot is accepted, so ".1.3.6" gives {1, 3, 6}.
// Refused are "1..3", "1.3.", "..1", a lone "1", a sign or letter in an arc, and an arc above
// 4294967295.
Result<std::vector<oid>> parseOid(std::string_view text) {
  std::string t = trimSpace(text);
  std::string_view s = t;
  if (!s.empty() && s.front() == '.') s.remove_prefix(1);
  std::vector<oid> arcs;
  while (!s.empty()) {
    const auto dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    std::uint32_t v = 0;
    const auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // The end pointer is checked as well because `from_chars` stops at the first character it
    // can't use: "3a" would otherwise pass as 3.
    if (part.empty() || ec != std::errc() || p != part.data() + part.size()) {
      return fail(gofmt("invalid OID %q", std::string(text)));
    }
    arcs.push_back(v);
    // This ends the loop after the last arc. Without it `dot + 1` would wrap round to 0, nothing
    // would be removed, and the same arc would be read for ever.
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
    // Nothing left after a dot means the text ended in one. The loop condition alone would end
    // quietly and accept it.
    if (s.empty()) return fail(gofmt("invalid OID %q", std::string(text)));
  }
  if (arcs.size() < 2 || arcs.size() > MAX_OID_LEN) return fail(gofmt("invalid OID %q", std::string(text)));
  return arcs;
}

// The reverse of `parseOid`, with no leading dot; zero arcs give an empty text.
std::string oidText(const oid* arcs, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += '.';
    out += std::to_string(arcs[i]);
  }
  return out;
}

struct Reply;

// One open library session (the single-session API), closed on every path. Its USM user is
// removed from the library's global user list at close, so no key outlives the call.
// The library's cached USM users of one security name.
std::vector<struct usmUser*> usersNamed(const std::string& name) REQUIRES(libraryLock()) {
  // The pointers stay the library's property and hold good only while the lock is held and the
  // users are in its list.
  std::vector<struct usmUser*> out;
  for (struct usmUser* u = usm_get_userList(); u != nullptr; u = u->next) {
    if (u->name != nullptr && name == u->name) out.push_back(u);
  }
  return out;
}

// Drops the cached users of name that are not in keep (ours, made by the session just closed).
void dropUsersNamed(const std::string& name, const std::vector<struct usmUser*>& keep) REQUIRES(libraryLock()) {
  // The list is collected first and changed afterwards, so removing a user can't upset the
  // traversal. Users are told apart by address, not by content: with A in `keep` and A and B in
  // the list, only B goes.
  for (struct usmUser* u : usersNamed(name)) {
    if (std::find(keep.begin(), keep.end(), u) != keep.end()) continue;
    // usm_remove_user returns the list's new head, not the user it took out.
    (void)usm_remove_user(u);
    // Removing only unlinks the user from the list; its memory is released separately here.
    usm_free_user(u);
  }
}

// Declare the `MutexLock` before the session in the same scope. Locals are destroyed in reverse
// order, so the session then closes and removes its user with the lock still held.
class Session {
 public:
  static Result<Session> open(const SnmpClientSettings& settings) REQUIRES(libraryLock());
  // The source is left with a null handle, so its destructor does nothing. Otherwise the handle
  // would be closed twice once `open` returns the session by value.
  Session(Session&& o) noexcept
      : handle_(std::exchange(o.handle_, nullptr)),
        user_(std::move(o.user_)),
        keep_(std::move(o.keep_)),
        encrypted_(o.encrypted_) {}
  // Assigning would first have to close the session already held here, so only construction by
  // move is offered.
  Session& operator=(Session&&) = delete;
  ~Session() { close(); }

  // One request; the response (owned; null when none came without an error) or an error. The
  // PDU is always consumed.
  Result<netsnmp_pdu*> exchange(netsnmp_pdu* pdu) REQUIRES(libraryLock());

 private:
  Session(void* handle, std::string user, std::vector<struct usmUser*> keep, bool encrypted)
      : handle_(handle), user_(std::move(user)), keep_(std::move(keep)), encrypted_(encrypted) {}
  void close() NO_THREAD_SAFETY_ANALYSIS;  // only reached from scopes that hold the lock

  // Null after a move or a close, which is what makes `close` harmless to call again.
  void* handle_ = nullptr;
  std::string user_;                     // v3 security name, empty for v1/v2c
  std::vector<struct usmUser*> keep_;    // users of that name cached before this session
  bool encrypted_ = false;               // v3 authPriv: requests are encrypted
};

// Fills a session description, derives the v3 keys, notes the users already cached and only then
// opens. Pass phrases and user name are checked before anything is sent. For v3 the opening itself
// may talk to the agent, so it can fail with a time-out.
Result<Session> Session::open(const SnmpClientSettings& st) {
  initLibraryLocked();
  netsnmp_session s;
  snmp_sess_init(&s);
  std::string peer = st.host.find(':') != std::string::npos
                         ? "udp6:[" + st.host + "]:" + std::to_string(st.port)
                         : "udp:" + st.host + ":" + std::to_string(st.port);
  if (st.host.empty()) return fail(transportError("SNMP target has no host"));
  s.peername = peer.data();
  // The library counts in microseconds and applies the time to each attempt. With 1500 ms and one
  // retry the field holds 1500000, and a silent agent takes about 3 seconds to fail.
  s.timeout = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(st.timeout).count());
  s.retries = st.retries;
  // The session description holds plain, non-const pointers, so it gets local copies. They have to
  // live until `snmp_sess_open` has returned.
  std::string community = st.community;
  std::string user = st.usm.userName;
  std::string engine = st.usm.engineId;
  switch (st.version) {
    case SnmpVersion::V1: s.version = SNMP_VERSION_1; break;
    case SnmpVersion::V2c: s.version = SNMP_VERSION_2c; break;
    case SnmpVersion::V3: s.version = SNMP_VERSION_3; break;
  }
  if (st.version != SnmpVersion::V3) {
    s.community = reinterpret_cast<u_char*>(community.data());
    s.community_len = community.size();
  } else {
    if (user.empty()) return fail(std::string(kErrV3NotConfigured));
    s.securityModel = SNMP_SEC_MODEL_USM;
    s.securityName = user.data();
    s.securityNameLen = user.size();
    // Left unset when empty, in which case the library asks the agent for its engine id. Settings
    // made by `NewSnmpClient` take this path.
    if (!engine.empty()) {
      s.securityEngineID = reinterpret_cast<u_char*>(engine.data());
      s.securityEngineIDLen = engine.size();
    }
    const ProtocolOid auth = authOid(st.usm.level == SecurityLevel::NoAuthNoPriv ? AuthProtocol::None
                                                                                  : st.usm.authProtocol);
    switch (st.usm.level) {
      case SecurityLevel::NoAuthNoPriv: s.securityLevel = SNMP_SEC_LEVEL_NOAUTH; break;
      case SecurityLevel::AuthNoPriv: s.securityLevel = SNMP_SEC_LEVEL_AUTHNOPRIV; break;
      case SecurityLevel::AuthPriv: s.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV; break;
    }
    if (st.usm.level != SecurityLevel::NoAuthNoPriv) {
      // USM refuses shorter pass phrases (RFC 3414); say so rather than the library's "generic error".
      if (st.usm.authPassphrase.size() < USM_LENGTH_P_MIN) {
        return fail("SNMPv3 authentication pass phrase is shorter than 8 characters");
      }
      s.securityAuthProto = auth.arcs;
      s.securityAuthProtoLen = auth.len;
      // The length works both ways: it goes in as the room in the key buffer and comes back as the
      // size of the derived key. It therefore has to be set again before each derivation.
      s.securityAuthKeyLen = USM_AUTH_KU_LEN;
      std::string pass = st.usm.authPassphrase;
      if (generate_Ku(auth.arcs, static_cast<u_int>(auth.len), reinterpret_cast<const u_char*>(pass.data()),
                      pass.size(), s.securityAuthKey, &s.securityAuthKeyLen) != SNMPERR_SUCCESS) {
        return fail("SNMPv3 authentication key could not be derived");
      }
    }
    if (st.usm.level == SecurityLevel::AuthPriv) {
      if (st.usm.privPassphrase.size() < USM_LENGTH_P_MIN) {
        return fail("SNMPv3 privacy pass phrase is shorter than 8 characters");
      }
      const ProtocolOid priv = privOid(st.usm.privProtocol);
      s.securityPrivProto = priv.arcs;
      s.securityPrivProtoLen = priv.len;
      s.securityPrivKeyLen = USM_PRIV_KU_LEN;
      std::string pass = st.usm.privPassphrase;
      // The privacy key is derived with the authentication hash (RFC 3414).
      if (generate_Ku(auth.arcs, static_cast<u_int>(auth.len), reinterpret_cast<const u_char*>(pass.data()),
                      pass.size(), s.securityPrivKey, &s.securityPrivKeyLen) != SNMPERR_SUCCESS) {
        return fail("SNMPv3 privacy key could not be derived");
      }
    }
  }
  std::vector<struct usmUser*> before;
  // This has to happen before the open, which adds our user to the global list. Taken later, the
  // snapshot would contain that user too, and `close` would leave it and its keys behind.
  if (st.version == SnmpVersion::V3) before = usersNamed(user);
  void* handle = snmp_sess_open(&s);
  // The derived keys were copied by the library (or not needed): wipe ours.
  OPENSSL_cleanse(s.securityAuthKey, sizeof s.securityAuthKey);
  OPENSSL_cleanse(s.securityPrivKey, sizeof s.securityPrivKey);
  if (handle == nullptr) {
    // There is no handle to ask, so the error is read from the description. The library allocates
    // the text it returns; it is released and the wording built from the two codes instead.
    int libErr = 0, sysErr = 0;
    char* text = nullptr;
    snmp_error(&s, &libErr, &sysErr, &text);
    std::free(text);
    // A v3 open also discovers the engine; its silence is a time-out.
    const Error e = libraryError(libErr, sysErr);
    // A failed v3 open can already have added the user to the list. The error is built before this
    // clean-up because it may depend on the library's global error number.
    if (st.version == SnmpVersion::V3) dropUsersNamed(user, before);
    return fail(e);
  }
  const bool v3 = st.version == SnmpVersion::V3;
  // An empty user name for v1 and v2c tells `close` that there are no cached users to drop.
  return Session(handle, v3 ? user : std::string(), std::move(before), v3 && st.usm.level == SecurityLevel::AuthPriv);
}

void Session::close() {
  if (handle_ == nullptr) return;
  // The session goes first, so the users freed below are no longer in use by it.
  snmp_sess_close(handle_);
  handle_ = nullptr;
  // The library keeps every session's user (with its localised keys) in a global list; a stale
  // entry would let a later call with another pass phrase succeed or fail on the old one. Users
  // cached before this session (another part of the agent's) stay.
  if (!user_.empty()) dropUsersNamed(user_, keep_);
}

// Success means only that a response arrived: an error-status set by the agent is not looked at
// here, so callers check `errstat` themselves. A response that is returned belongs to the caller,
// who hands it to a `PduOwner`.
Result<netsnmp_pdu*> Session::exchange(netsnmp_pdu* pdu) {
  netsnmp_pdu* response = nullptr;
  const int status = snmp_sess_synch_response(handle_, pdu, &response);
  if (status == STAT_SUCCESS) return response;
  if (response) snmp_free_pdu(response);
  if (status == STAT_TIMEOUT) {
    // The agent answered the engine discovery when the session opened, then ignored what we
    // encrypted: it drops what it cannot decrypt without a report (a wrong privacy pass phrase
    // or protocol). Still a time-out, but one the operator can fix in the settings.
    if (encrypted_) {
      // The chain runs from the visible text to the authentication marker to a transport error.
      // Both `IsAuthenticationError` and `IsTransportError` are therefore true for this one, and
      // code that treats the two differently must choose which to ask first.
      return fail(Error("request timeout after SNMPv3 engine discovery (the agent ignored the encrypted request)",
                        Error(std::string(kAuthenticationMarker), transportError("request timeout"))));
    }
    return fail(transportError("request timeout"));
  }
  int libErr = 0, sysErr = 0;
  char* text = nullptr;
  snmp_sess_error(handle_, &libErr, &sysErr, &text);
  std::free(text);
  return fail(libraryError(libErr, sysErr));
}

// Frees a response when the scope ends. Strings and OIDs inside the response go with it, so
// anything needed later has to be copied out first. Copying the owner is forbidden because the PDU
// would be freed twice.
struct PduOwner {
  netsnmp_pdu* p = nullptr;
  explicit PduOwner(netsnmp_pdu* pdu) : p(pdu) {}
  ~PduOwner() {
    if (p) snmp_free_pdu(p);
  }
  PduOwner(const PduOwner&) = delete;
  PduOwner& operator=(const PduOwner&) = delete;
};

// Zero and negative both mean "not set": with a default of 1200 ms, 0 gives 1200 and 300 stays
// 300.
std::chrono::milliseconds orDefault(std::chrono::milliseconds t, std::chrono::milliseconds d) {
  return t.count() <= 0 ? d : t;
}

// V3 would come out as v2c here, so callers branch off v3 before they use it.
int ownVersion(SnmpVersion v) { return v == SnmpVersion::V1 ? kVersion1 : kVersion2c; }

// Takes off a single dot at most, unlike `trimDots`, which strips them all from both ends.
std::string dropLeadingDot(std::string s) {
  if (!s.empty() && s.front() == '.') s.erase(0, 1);
  return s;
}

// ".1.3.6." becomes "1.3.6". A text of dots alone becomes empty, which the walk takes as having no
// root.
std::string trimDots(std::string_view text) {
  std::string s = trimSpace(text);
  const auto b = s.find_first_not_of('.');
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of('.');
  return s.substr(b, e - b + 1);
}

// The root itself does not count, only what lies below it. The length is tested first so the
// comparison can't read past `name`. Whole arcs are compared: under 1.3.6.1.2.1.33, the name
// 1.3.6.1.2.1.33.1 is inside and 1.3.6.1.2.1.330.1 is not, though its text starts the same.
bool inSubtree(const oid* name, std::size_t len, const std::vector<oid>& root) {
  return len > root.size() && std::equal(root.begin(), root.end(), name);
}

}  // namespace

bool IsAuthenticationError(const Error& error) {
  // The search begins at the first cause, so an error whose own message equals the marker does not
  // count.
  for (const Error* e = error.cause(); e != nullptr; e = e->cause()) {
    if (e->message() == kAuthenticationMarker) return true;
  }
  return false;
}

bool IsAuthenticationError(const Error* error) { return error != nullptr && IsAuthenticationError(*error); }

// ---- mappings ----

SnmpVersion ParseSnmpVersion(std::string_view text) {
  // Case and surrounding blanks don't matter: " V3 " is v3. Everything not recognised, an empty
  // text included, falls through to v2c, and so do "2" and "2c".
  const std::string v = toLowerAscii(trimSpace(text));
  if (v == "1" || v == "v1") return SnmpVersion::V1;
  if (v == "3" || v == "v3") return SnmpVersion::V3;
  return SnmpVersion::V2c;
}

std::string_view VersionText(SnmpVersion v) {
  switch (v) {
    case SnmpVersion::V1: return "v1";
    case SnmpVersion::V3: return "v3";
    case SnmpVersion::V2c: break;
  }
  return "v2c";
}

AuthProtocol MapAuthProtocol(std::string_view text) {
  // Only the names that differ from the default are listed. "SHA", "SHA1", an empty text and an
  // unknown name all end as SHA1.
  const std::string t = toUpperAscii(trimSpace(text));
  if (t == "MD5") return AuthProtocol::MD5;
  if (t == "SHA224" || t == "SHA-224") return AuthProtocol::SHA224;
  if (t == "SHA256" || t == "SHA-256") return AuthProtocol::SHA256;
  if (t == "SHA384" || t == "SHA-384") return AuthProtocol::SHA384;
  if (t == "SHA512" || t == "SHA-512") return AuthProtocol::SHA512;
  return AuthProtocol::SHA1;
}

PrivProtocol MapPrivProtocol(std::string_view text) {
  // "AES", "AES128", an empty text and an unknown name all end as AES128.
  const std::string t = toUpperAscii(trimSpace(text));
  if (t == "DES") return PrivProtocol::DES;
  if (t == "AES192" || t == "AES-192") return PrivProtocol::AES192;
  if (t == "AES256" || t == "AES-256") return PrivProtocol::AES256;
  return PrivProtocol::AES128;
}

SecurityLevel MapMsgFlags(std::string_view text) {
  // Unknown text gives the strictest level. A mistyped level with no pass phrases then fails in
  // `Session::open` instead of being sent without authentication.
  const std::string t = toLowerAscii(trimSpace(text));
  if (t == "noauth" || t == "noauthnopriv") return SecurityLevel::NoAuthNoPriv;
  if (t == "auth" || t == "authnopriv") return SecurityLevel::AuthNoPriv;
  return SecurityLevel::AuthPriv;
}

// Pass phrases are copied only for a level that uses them, so leftovers in the stored credentials
// can't reach a session that should not have them.
UsmSecurityParams BuildUsmSecurityParams(std::string_view engineId, const SnmpV3Credentials& creds) {
  UsmSecurityParams p;
  p.level = MapMsgFlags(creds.SecLevel);
  if (p.level != SecurityLevel::NoAuthNoPriv) {
    p.authProtocol = MapAuthProtocol(creds.AuthProtocol);
    p.authPassphrase = creds.AuthPassword;
  }
  if (p.level == SecurityLevel::AuthPriv) {
    p.privProtocol = MapPrivProtocol(creds.PrivProtocol);
    p.privPassphrase = creds.PrivPassword;
  }
  p.userName = trimSpace(creds.SecName);
  p.engineId = std::string(engineId);
  return p;
}

// The port comes from the target if it names one, otherwise 161. Credentials are used for v3 only
// and the community for v1 and v2c only.
SnmpClientSettings NewSnmpClient(std::string_view target, std::string_view version, std::string_view community,
                                 std::chrono::milliseconds timeout, const SnmpV3Credentials& creds) {
  SnmpClientSettings s;
  const HostPort hp = SplitHostPortDefault(target, kDefaultPort);
  s.host = hp.host;
  s.port = hp.port;
  s.timeout = orDefault(timeout, kLibraryClientDefault);
  s.retries = 1;
  s.version = ParseSnmpVersion(version);
  if (s.version == SnmpVersion::V3) {
    s.usm = BuildUsmSecurityParams("", creds);
  } else {
    s.community = community.empty() ? "public" : std::string(community);
  }
  return s;
}

// Copies one variable of a response into a value that outlives the PDU. `ok` stays false for an
// empty name and for the types that say "nothing here"; the OID is filled in even then. Callers
// have to test `ok` before they store the value.
ConvertedValue ConvertPduToSnmpValue(const ::variable_list& vb) {
  ConvertedValue out;
  SnmpValue& v = out.value;
  v.OID = dropLeadingDot(trimSpace(oidText(vb.name, vb.name_length)));
  if (v.OID.empty()) return out;
  switch (vb.type) {
    case ASN_NULL:
    case SNMP_NOSUCHOBJECT:
    case SNMP_NOSUCHINSTANCE:
    case SNMP_ENDOFMIBVIEW:
      return out;
    case ASN_OCTET_STR:
      v.Tag = kTagOctetString;
      if (vb.val.string != nullptr) {
        // The length comes from `val_len`, because an octet string need not end in a zero byte.
        v.Str = trimSpace(std::string_view(reinterpret_cast<const char*>(vb.val.string), vb.val_len));
      }
      break;
    case ASN_OBJECT_ID:
      v.Tag = kTagObjectId;
      // The library gives the length of an OID value in bytes. With 8-byte arcs, 80 bytes are 10
      // arcs.
      if (vb.val.objid != nullptr) v.Str = oidText(vb.val.objid, vb.val_len / sizeof(oid));
      break;
    case ASN_IPADDRESS:
      v.Tag = kTagIpAddress;
      // An address of another length leaves the text empty, but the value still counts as
      // converted.
      if (vb.val.string != nullptr && vb.val_len == 4) {
        const u_char* b = vb.val.string;
        v.Str = fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
      }
      break;
    default: {
      std::int64_t n = 0;
      switch (vb.type) {
        case ASN_INTEGER:
          if (vb.val.integer) n = static_cast<std::int64_t>(*vb.val.integer);
          break;
        case ASN_COUNTER:
        case ASN_GAUGE:
        case ASN_TIMETICKS:
        case ASN_UINTEGER:
          // These types are unsigned 32-bit numbers held in a `long`. Going through 32 bits first
          // removes any sign extension, so 0xFFFFFFFF reads as 4294967295 and not as -1.
          if (vb.val.integer) n = static_cast<std::int64_t>(static_cast<std::uint32_t>(*vb.val.integer));
          break;
        case ASN_COUNTER64:
          // Above the signed range only the low 64 bits are kept, as two's complement.
          if (vb.val.counter64) {
            // The library splits the counter into two 32-bit halves. With high 1 and low 5 the
            // result is 4294967296 + 5 = 4294967301.
            const std::uint64_t u = (static_cast<std::uint64_t>(vb.val.counter64->high) << 32) |
                                    static_cast<std::uint64_t>(vb.val.counter64->low & 0xffffffffUL);
            n = static_cast<std::int64_t>(u);
          }
          break;
        default:
          break;  // no number: 0
      }
      v.Tag = kTagInteger;
      v.Int = n;
      v.Str = std::to_string(n);
      v.IsInt = true;
      break;
    }
  }
  out.ok = true;
  return out;
}

// ---- operations ----

ProbeV3Result ProbeAgentV3(std::string_view target, const SnmpV3Credentials& creds,
                           std::chrono::milliseconds timeout) {
  // Every failure gives the same answer, a result with `ok` false, and no error is passed on. One
  // usable value is enough for success, so `sysObjectID` can be empty although `ok` is true.
  ProbeV3Result r;
  if (!creds.Enabled || trimSpace(creds.SecName).empty()) return r;
  const SnmpClientSettings st = NewSnmpClient(target, "v3", "", timeout, creds);
  MutexLock lock(libraryLock());
  auto session = Session::open(st);
  if (!session) return r;
  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
  for (std::string_view o : {kSysObjectId, kSysDescr}) {
    // The OIDs are constants known to parse, so the result is used without a check.
    auto arcs = parseOid(o);
    snmp_add_null_var(pdu, arcs->data(), arcs->size());
  }
  auto reply = session->exchange(pdu);
  if (!reply || *reply == nullptr) return r;
  PduOwner resp(*reply);
  if (resp.p->errstat != SNMP_ERR_NOERROR) return r;
  for (netsnmp_variable_list* vb = resp.p->variables; vb != nullptr; vb = vb->next_variable) {
    const ConvertedValue c = ConvertPduToSnmpValue(*vb);
    if (!c.ok) continue;
    r.ok = true;
    if (c.value.OID == kSysObjectId) r.sysObjectID = dropLeadingDot(c.value.Str);
  }
  if (r.ok && resp.p->securityEngineID != nullptr) {
    // The engine id is raw bytes and may contain zeros, so it is copied by length.
    r.engineId.assign(reinterpret_cast<const char*>(resp.p->securityEngineID), resp.p->securityEngineIDLen);
  }
  return r;
}

GetResult GetMultiUniversal(std::string_view target, std::string_view version, std::string_view community,
                            std::span<const std::string> oids, const SnmpV3Credentials& creds,
                            std::chrono::milliseconds timeout) {
  // Versions 1 and 2c never touch the library lock, so those reads can run in parallel. For v3 one
  // session serves all chunks, which means the engine is discovered once and not per chunk.
  GetResult out;
  if (oids.empty()) return out;
  const SnmpVersion v = ParseSnmpVersion(version);
  if (v != SnmpVersion::V3) {
    const SnmpV2cClient client{orDefault(timeout, kOwnClientDefault)};
    auto r = client.GetMulti(target, kDefaultPort, community, ownVersion(v), oids);
    if (r) {
      out.values = std::move(*r);
    } else {
      out.error = std::move(r.error());
    }
    return out;
  }
  const SnmpClientSettings st = NewSnmpClient(target, "v3", "", timeout, creds);
  MutexLock lock(libraryLock());
  auto session = Session::open(st);
  if (!session) {
    out.error = std::move(session.error());
    return out;
  }
  for (std::size_t start = 0; start < oids.size(); start += kV3ChunkSize) {
    const auto chunk = oids.subspan(start, std::min(kV3ChunkSize, oids.size() - start));
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
    for (const std::string& o : chunk) {
      auto arcs = parseOid(o);
      if (!arcs) continue;  // an OID that does not read is not asked for
      snmp_add_null_var(pdu, arcs->data(), arcs->size());
    }
    // None of the chunk's OIDs could be read. The PDU was not given to `exchange`, which would
    // have consumed it, so it has to be freed here.
    if (pdu->variables == nullptr) {
      snmp_free_pdu(pdu);
      continue;
    }
    auto reply = session->exchange(pdu);
    if (!reply) {
      // A peer that stopped answering would cost another full time-out for each chunk left, so the
      // request ends here. Values from earlier chunks are returned along with the error.
      if (IsTransportError(reply.error())) {
        out.error = std::move(reply.error());
        return out;
      }
      // Only the first chunk can fail the whole request with an error like this. If the second of
      // three chunks is refused, the result holds the first and third and reports no error.
      if (start == 0 && out.values.empty()) {
        out.error = std::move(reply.error());
        return out;
      }
      continue;
    }
    if (*reply == nullptr) continue;  // no response without an error: the chunk is skipped
    PduOwner resp(*reply);
    if (resp.p->errstat != SNMP_ERR_NOERROR) {
      if (start == 0 && out.values.empty()) {
        out.error = Error(snmpErrorStatusText(resp.p->errstat));
        return out;
      }
      continue;
    }
    for (netsnmp_variable_list* vb = resp.p->variables; vb != nullptr; vb = vb->next_variable) {
      ConvertedValue c = ConvertPduToSnmpValue(*vb);
      // If the agent returns the same OID twice, the later value wins.
      if (c.ok) out.values.insert_or_assign(c.value.OID, std::move(c.value));
    }
  }
  return out;
}

WalkResult WalkSubtreeUniversalWithStatus(std::string_view target, std::string_view version,
                                          std::string_view community, std::string_view root, int maxSteps,
                                          const SnmpV3Credentials& creds, std::chrono::milliseconds timeout) {
  const SnmpVersion v = ParseSnmpVersion(version);
  if (v != SnmpVersion::V3) {
    const SnmpV2cClient client{orDefault(timeout, kOwnClientDefault)};
    return client.WalkSubtreeWithStatus(target, kDefaultPort, community, ownVersion(v), root, maxSteps);
  }
  WalkResult out;
  const std::string rootText = trimDots(root);
  // A missing root or a limit of zero or less gives an empty result without touching the network.
  if (rootText.empty() || maxSteps <= 0) return out;
  auto rootArcs = parseOid(rootText);
  if (!rootArcs) return out;
  const SnmpClientSettings st = NewSnmpClient(target, "v3", "", timeout, creds);
  MutexLock lock(libraryLock());
  auto session = Session::open(st);
  if (!session) {
    out.transportFailure = true;
    return out;
  }
  // The root is where the first GETNEXT starts; each accepted answer then becomes the next
  // question.
  std::vector<oid> current = *rootArcs;
  int count = 0;
  while (true) {
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GETNEXT);
    snmp_add_null_var(pdu, current.data(), current.size());
    auto reply = session->exchange(pdu);
    if (!reply) {
      // Values gathered before the failure stay in the result, and the flag tells a broken walk
      // from a finished one.
      out.transportFailure = IsTransportError(reply.error());
      return out;
    }
    if (*reply == nullptr) return out;
    PduOwner resp(*reply);
    const netsnmp_variable_list* vb = resp.p->variables;
    if (resp.p->errstat != SNMP_ERR_NOERROR || vb == nullptr) return out;
    if (vb->type == SNMP_ENDOFMIBVIEW || vb->type == SNMP_NOSUCHOBJECT || vb->type == SNMP_NOSUCHINSTANCE) {
      return out;
    }
    if (!inSubtree(vb->name, vb->name_length, *rootArcs)) return out;
    // An agent that does not move forward would keep us here until the step limit.
    const std::vector<oid> next(vb->name, vb->name + vb->name_length);
    // The names are compared arc by arc as numbers: after ...1.9 the answer ...1.10 is a step
    // forward, although as text it would sort earlier. A repeated name also stops the walk.
    if (!std::lexicographical_compare(current.begin(), current.end(), next.begin(), next.end())) return out;
    ConvertedValue c = ConvertPduToSnmpValue(*vb);
    if (c.ok) out.values.insert_or_assign(c.value.OID, std::move(c.value));
    // Steps are counted, not stored values, so an answer that does not convert uses up the limit
    // too.
    if (++count >= maxSteps) return out;  // "max_steps_reached"
    current = next;
  }
}

SystemPassport ReadSystemPassport(std::string_view target, std::string_view version, std::string_view community,
                                  const SnmpV3Credentials& creds) {
  const std::string oids[] = {std::string(kSysObjectId), std::string(kSysDescr), std::string(kSysName)};
  GetResult r = GetMultiUniversal(target, version, community, oids, creds, kPassportTimeout);
  SystemPassport p;
  // An error gives an empty passport even when some values had arrived, so callers never see half
  // of one after a failure.
  if (r.error) return p;
  auto text = [&](std::string_view o) {
    auto it = r.values.find(std::string(o));
    // An OID the agent did not supply reads as an empty text.
    return it == r.values.end() ? std::string() : it->second.Str;
  };
  p.sysObjectID = dropLeadingDot(text(kSysObjectId));
  p.sysDescr = text(kSysDescr);
  p.sysName = text(kSysName);
  return p;
}

std::string ErrorStatusName(long status) {
  // The position in the list is the protocol's error-status number, so entries must not be moved
  // or left out: 2 is NoSuchName and 18 is InconsistentName. A number outside the list, such as
  // 19, becomes "SNMPError(19)".
  static constexpr std::string_view kNames[] = {
      "NoError",    "TooBig",      "NoSuchName",   "BadValue",          "ReadOnly",
      "GenErr",     "NoAccess",    "WrongType",    "WrongLength",       "WrongEncoding",
      "WrongValue", "NoCreation",  "InconsistentValue", "ResourceUnavailable", "CommitFailed",
      "UndoFailed", "AuthorizationError", "NotWritable", "InconsistentName"};
  if (status >= 0 && status < static_cast<long>(std::size(kNames))) return std::string(kNames[status]);
  return "SNMPError(" + std::to_string(status) + ")";
}

namespace {

// `type` decides which one of `integer`, `text` and `objid` is sent; the other two are ignored.
struct SetBinding {
  std::vector<oid> name;
  u_char type = ASN_INTEGER;
  long integer = 0;
  std::string text;
  std::vector<oid> objid;
};

// The library copies name and value into the PDU, so the binding may go once this returns. Lengths
// are in bytes, hence the multiplication for an OID value. A type not listed adds nothing.
void addBinding(netsnmp_pdu* pdu, const SetBinding& b) {
  switch (b.type) {
    case ASN_INTEGER:
      snmp_pdu_add_variable(pdu, b.name.data(), b.name.size(), ASN_INTEGER, &b.integer, sizeof b.integer);
      break;
    case ASN_OCTET_STR:
      snmp_pdu_add_variable(pdu, b.name.data(), b.name.size(), ASN_OCTET_STR, b.text.data(), b.text.size());
      break;
    case ASN_OBJECT_ID:
      snmp_pdu_add_variable(pdu, b.name.data(), b.name.size(), ASN_OBJECT_ID, b.objid.data(),
                            b.objid.size() * sizeof(oid));
      break;
    default:
      break;
  }
}

const char* goTypeName(const SetValue& v) {
  // The numbers follow the order of the alternatives in `SetValue`, so a change there has to be
  // repeated here.
  switch (v.index()) {
    case 1: return "int64";
    case 2: return "float64";
    case 3: return "string";
    default: return "<nil>";
  }
}

// Asked before any packet is sent. For v3 only the switch and the user name are checked here; pass
// phrases are checked when the session opens.
Status checkWriteAccess(SnmpVersion v, std::string_view writeCommunity, const SnmpV3Credentials& creds) {
  if (v == SnmpVersion::V3) {
    if (!creds.Enabled || trimSpace(creds.SecName).empty()) return fail(std::string(kErrV3NotConfigured));
  } else if (trimSpace(writeCommunity).empty()) {
    return fail(std::string(kErrNoWriteCommunity));
  }
  return {};
}

// "" counts as v2c; the version text shown in errors is the one given, lowered.
std::string setVersionText(std::string_view version) {
  std::string v = toLowerAscii(trimSpace(version));
  return v.empty() ? "v2c" : v;
}

// Read the fields in this order: error, missing response, then `errstat`. In the first two cases
// `errstat` is still 0, which on its own would look like success.
struct SetOutcome {
  std::optional<Error> exchangeError;  // connect or exchange failure, already worded
  bool noResponse = false;
  long errstat = 0;
  long errindex = 0;
};

// All bindings travel in one PDU, so the agent judges them together. The lock is released on
// return, so it is not held while a caller waits before its next step.
SetOutcome sendSet(const SnmpClientSettings& st, const std::string& versionText, std::span<const SetBinding> bs) {
  SetOutcome out;
  MutexLock lock(libraryLock());
  auto session = Session::open(st);
  if (!session) {
    // `SetRfc1628BatteryTestWithVerify` recognises a connect failure by this text at the start of
    // the message, so the two have to be changed together.
    out.exchangeError = Error::wrap("SNMP connect failed", std::move(session.error()));
    return out;
  }
  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_SET);
  for (const SetBinding& b : bs) addBinding(pdu, b);
  auto reply = session->exchange(pdu);
  if (!reply) {
    out.exchangeError = Error::wrap(gofmt("SNMP SET failed (%s)", versionText), std::move(reply.error()));
    return out;
  }
  if (*reply == nullptr) {
    out.noResponse = true;
    return out;
  }
  PduOwner resp(*reply);
  out.errstat = resp.p->errstat;
  out.errindex = resp.p->errindex;
  return out;
}

}  // namespace

Status SetSingleUniversal(std::string_view target, std::string_view version, std::string_view writeCommunity,
                          std::string_view oidIn, std::uint8_t tag, const SnmpV3Credentials& creds,
                          const SetValue& value, std::chrono::milliseconds timeout) {
  // Target, access, OID and value are all checked before the session opens, so bad input never
  // reaches the device.
  std::string oidTextIn = trimSpace(oidIn);
  if (oidTextIn.empty()) return fail("empty target OID for SNMP SET");
  const std::string versionText = setVersionText(version);
  const SnmpVersion v = ParseSnmpVersion(versionText);
  if (auto ok = checkWriteAccess(v, writeCommunity, creds); !ok) return ok;

  SetBinding b;
  auto name = parseOid(oidTextIn);
  if (!name) return fail(name.error());
  b.name = std::move(*name);
  switch (tag) {
    case kTagInteger: {
      b.type = ASN_INTEGER;
      if (const auto* i = std::get_if<std::int64_t>(&value)) {
        b.integer = static_cast<long>(*i);
      } else if (const auto* d = std::get_if<double>(&value)) {
        // Converting NaN, an infinity or a number too large for the type to an integer is
        // undefined in C++, so these are refused; 9.2e18 lies just below the 64-bit limit. The
        // fraction is cut towards zero: 2.9 gives 2 and -2.9 gives -2.
        if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return fail(gofmt("invalid integer value %v for SNMP SET", *d));
        b.integer = static_cast<long>(std::trunc(*d));
      } else if (const auto* s = std::get_if<std::string>(&value)) {
        const std::string t = trimSpace(*s);
        std::string_view digits = t;
        // `from_chars` does not accept a plus sign, so one is taken off: " +5 " gives 5. That
        // would also let "+-5" through as -5, which is why the condition below looks at the first
        // two characters. "5.0" fails because reading stops at the dot.
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        long n = 0;
        const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() ||
            (t.size() > 1 && t[0] == '+' && t[1] == '-')) {
          return fail(gofmt("invalid integer value %q for SNMP SET", *s));
        }
        b.integer = n;
      } else {
        return fail(gofmt("unsupported integer type %s for SNMP SET", goTypeName(value)));
      }
      break;
    }
    case kTagOctetString: {
      b.type = ASN_OCTET_STR;
      if (const auto* i = std::get_if<std::int64_t>(&value)) {
        b.text = std::to_string(*i);
      } else if (const auto* d = std::get_if<double>(&value)) {
        b.text = gofmt("%v", *d);
      } else if (const auto* s = std::get_if<std::string>(&value)) {
        // Sent exactly as given. Unlike the integer and OID cases, blanks at either end are kept
        // because they may be part of the value.
        b.text = *s;
      } else {
        b.text = "<nil>";
      }
      break;
    }
    case kTagObjectId: {
      b.type = ASN_OBJECT_ID;
      std::string t;
      if (const auto* s = std::get_if<std::string>(&value)) t = trimSpace(*s);
      else if (const auto* i = std::get_if<std::int64_t>(&value)) t = std::to_string(*i);
      // A value that is neither text nor an integer leaves `t` empty and is refused here as well.
      if (t.empty()) return fail("empty OID value for SNMP SET");
      auto arcs = parseOid(t);
      if (!arcs) return fail(arcs.error());
      b.objid = std::move(*arcs);
      break;
    }
    default:
      return fail(fmt::format("unsupported ASN.1 value tag 0x{:02X} for SNMP SET", static_cast<unsigned>(tag)));
  }

  // The SET default is applied first, so the shorter read default inside `NewSnmpClient` does not
  // come into play.
  const SnmpClientSettings st = NewSnmpClient(target, versionText, trimSpace(writeCommunity),
                                              orDefault(timeout, kSetClientDefault), creds);
  const SetOutcome r = sendSet(st, versionText, std::span<const SetBinding>(&b, 1));
  if (r.exchangeError) return fail(*r.exchangeError);
  if (r.noResponse) return fail("empty SNMP SET response from device");
  switch (r.errstat) {
    case SNMP_ERR_NOERROR:
      return {};
    case SNMP_ERR_NOSUCHNAME:
      return fail(
          "SNMP card rejected SET with NoSuchName — verify Write Community password (on SNMPv1/v2c wrong write "
          "community returns NoSuchName) or OID support");
    case SNMP_ERR_BADVALUE:
    case SNMP_ERR_WRONGVALUE:
    case SNMP_ERR_INCONSISTENTVALUE:
      return fail(gofmt("SNMP card rejected command value (%v)", ErrorStatusName(r.errstat)));
    case SNMP_ERR_READONLY:
    case SNMP_ERR_NOACCESS:
    case SNMP_ERR_AUTHORIZATIONERROR:
      return fail(gofmt("SNMP card rejected write access (%v) — verify SNMP Write Community / remote control permission",
                        ErrorStatusName(r.errstat)));
    default:
      return fail(gofmt("SNMP card returned error %v (index %d)", ErrorStatusName(r.errstat), r.errindex));
  }
}

// Reads the test state, writes the test id, waits, then reads again to see whether the agent
// reacted. Some agents accept the write without doing anything, and only the second read can show
// that. The SETs use the write community and the reads the read community.
Status SetRfc1628BatteryTestWithVerify(std::string_view target, std::string_view version,
                                       std::string_view readCommunity, std::string_view writeCommunity, bool stop,
                                       const SnmpV3Credentials& creds, std::string_view testIdOid,
                                       std::chrono::milliseconds timeout, std::chrono::milliseconds waitBeforeVerify) {
  static const std::string kSpinLock = "1.3.6.1.2.1.33.1.7.2.0";
  static const std::string kSummary = "1.3.6.1.2.1.33.1.7.3.0";
  static const std::string kStartTime = "1.3.6.1.2.1.33.1.7.5.0";
  static const std::string kTestId = "1.3.6.1.2.1.33.1.7.1.0";
  const std::string versionText = setVersionText(version);
  const SnmpVersion v = ParseSnmpVersion(versionText);
  if (auto ok = checkWriteAccess(v, writeCommunity, creds); !ok) return ok;

  std::string readComm = trimSpace(readCommunity);
  if (readComm.empty()) readComm = "public";
  const std::string watched[] = {kSpinLock, kSummary, kStartTime};
  struct TestState {
    std::optional<std::int64_t> spin;
    std::optional<std::int64_t> summary;
    std::optional<std::int64_t> start;
    bool any = false;
  };
  // Takes one snapshot of the watched objects. A value that is missing or not a number becomes
  // `nullopt`, so it can't be mistaken for a real 0.
  auto readState = [&](std::optional<Error>* error) {
    GetResult r = GetMultiUniversal(target, versionText, readComm, watched, creds, kPassportTimeout);
    TestState s;
    auto num = [&](const std::string& o) -> std::optional<std::int64_t> {
      auto it = r.values.find(o);
      if (it == r.values.end() || !it->second.IsInt) return std::nullopt;
      return it->second.Int;
    };
    s.spin = num(kSpinLock);
    s.summary = num(kSummary);
    s.start = num(kStartTime);
    s.any = !r.values.empty();
    if (error) *error = std::move(r.error);
    return s;
  };
  const TestState before = readState(nullptr);  // not fatal: what arrived is used
  // An unreadable start time counts as 0 for the comparison after the test.
  const std::int64_t startBefore = before.start.value_or(0);

  std::string testId = trimSpace(testIdOid);
  if (!testId.empty() && testId.front() != '.') testId.insert(0, ".");
  auto testArcs = parseOid(testId);
  if (!testArcs) return fail(testArcs.error());

  const auto writeTimeout = orDefault(timeout, kSetClientDefault);
  bool accepted = false;
  // The spin lock is written back with the value just read, in the same SET as the test id. By RFC
  // 1628 an agent refuses it if another manager changed the lock in between. Without a readable
  // lock this step is skipped.
  if (before.spin) {
    const SnmpClientSettings st = NewSnmpClient(target, versionText, trimSpace(writeCommunity), writeTimeout, creds);
    SetBinding spin;
    spin.name = *parseOid(kSpinLock);
    spin.type = ASN_INTEGER;
    spin.integer = static_cast<long>(*before.spin);
    SetBinding id;
    id.name = *parseOid(kTestId);
    id.type = ASN_OBJECT_ID;
    id.objid = *testArcs;
    const SetBinding both[] = {spin, id};
    const SetOutcome r = sendSet(st, versionText, both);
    // With no session the plain SET below would meet the same obstacle, so this failure is final.
    // Any other failure of the pair still gets the second attempt.
    if (r.exchangeError && startsWith(r.exchangeError->message(), "SNMP connect failed")) return fail(*r.exchangeError);
    accepted = !r.exchangeError && !r.noResponse && r.errstat == SNMP_ERR_NOERROR;
  }
  // The test id alone, for agents that have no readable spin lock or did not accept the pair. The
  // error the caller sees comes from this attempt.
  if (!accepted) {
    if (auto ok = SetSingleUniversal(target, versionText, writeCommunity, kTestId, kTagObjectId, creds, testId,
                                     writeTimeout);
        !ok) {
      return ok;
    }
  }
  // Stopping is done once the agent accepts the write; the check below only makes sense for a test
  // that should have started.
  if (stop) return {};

  // Blocks the calling thread, but the library lock is free during the wait.
  std::this_thread::sleep_for(waitBeforeVerify);
  std::optional<Error> verifyError;
  const TestState after = readState(&verifyError);
  // If the second read fails or brings nothing, there is no evidence against the accepted SET, and
  // the function reports success.
  if (!verifyError && after.any) {
    // A lock that could not be read before counts as unchanged. One that was readable before and
    // is missing now does not.
    const bool spinStill = !before.spin || (after.spin && *after.spin == *before.spin);
    // Unlike the other two signs this one needs a value: a missing summary never counts against
    // the agent.
    const bool noTests = after.summary && *after.summary == 6;
    const bool startSame = !after.start || *after.start == startBefore;
    // All three signs have to agree. With lock 7 and start 1000 before, and lock 7, summary 6 and
    // start 1000 after, the test is reported as not implemented. A lock of 8 or a later start time
    // is enough for success.
    if (spinStill && noTests && startSame) {
      // Leave the agent as it was; the outcome of this reset does not change the answer.
      (void)SetSingleUniversal(target, versionText, writeCommunity, kTestId, kTagObjectId, creds,
                               std::string(".1.3.6.1.2.1.33.1.7.7.1"), std::chrono::milliseconds(1200));
      return fail(std::string(kErrBatteryTestNotImplemented));
    }
  }
  return {};
}

}  // namespace vorda::snmp
