/*
 * Listens for SNMP traps on one UDP socket, accepts those that match a registered device and hands
 * the decoded events to a callback. SyncDevices replaces the table of senders, communities and
 * SNMPv3 credentials that the read thread consults, and the two meet in state_ under mu_. A
 * datagram passes the rate limit, the sender match, the envelope peek and the SNMPv3 or community
 * check before it is decoded. StartOrRebind and Stop take opMu_ first and mu_ inside it, and they
 * wait for the old read thread without mu_, because that thread needs it.
 */
#include "trapreceiver/trap_receiver.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/gofmt.h"
#include "common/text.h"
#include "platform/unique_fd.h"
#include "snmp/client.h"
#include "snmp/library.h"
#include "snmp/trap_v3.h"
#include "trapreceiver/local_engine.h"
#include "trapreceiver/mib_lookup.h"
#include "trapreceiver/trap_packet.h"

namespace vorda::trapreceiver {
namespace {

// Bounds the memory that many different source addresses can take up in admitByRate.
constexpr std::size_t kMaxBuckets = 4096;
constexpr std::size_t kMaxLoggedWireText = 64;

// Lets configured OIDs be compared as text: " .1.3.6. " becomes "1.3.6", and a text of dots alone
// becomes empty.
std::string trimDots(std::string_view text) {
  const std::string s = trimSpace(text);
  const auto b = s.find_first_not_of('.');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of('.') - b + 1);
}

// A text from the wire as it may stand in a log line: printable ASCII, bounded.
std::string wireText(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, kMaxLoggedWireText)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u >= 32 && u < 127) ? c : '?';
  }
  if (s.size() > kMaxLoggedWireText) out += "...";
  return out;
}

// This is the GNU strerror_r: the message is the returned pointer, which may point somewhere other
// than buf, so buf itself must not be read.
std::string errnoText(int err) {
  char buf[128];
  return std::string(strerror_r(err, buf, sizeof buf));
}

// Gives the first IPv4 address as dotted text, or an empty string when the name has none;
// SyncDevices then keeps the host text as its key. The lookup may wait on the network, so it
// should not run under mu_.
std::string defaultResolveIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return {};
  std::string out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) {
      out = buf;
      break;
    }
  }
  freeaddrinfo(res);
  return out;
}

bool isLocal(const std::string& key, const std::set<std::string>& local) {
  return key.starts_with("127.") || local.contains(key);
}

// Picks among several devices behind one address by the vendor part of the trap OID, its first
// seven arcs. For 1.3.6.1.4.1.9999.0.5 the prefix is 1.3.6.1.4.1.9999, which keeps a device with
// SysOID 1.3.6.1.4.1.9999.2 but not one with 1.3.6.1.4.1.99991, because a dot must follow. When no
// device fits, the full list comes back, so narrowing does not leave an event without devices.
std::vector<AuthorizedSnmpDevice> narrowMatchedDevicesByOID(const std::vector<AuthorizedSnmpDevice>& devices,
                                                            const std::string& trapOid) {
  if (devices.size() <= 1 || trapOid.empty()) return devices;
  if (!trapOid.starts_with("1.3.6.1.4.1.")) return devices;
  std::vector<std::string_view> arcs;
  std::string_view rest = trapOid;
  while (true) {
    const auto dot = rest.find('.');
    arcs.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (arcs.size() < 7) return devices;
  std::string prefix;
  for (std::size_t i = 0; i < 7; ++i) {
    if (i) prefix += '.';
    prefix += arcs[i];
  }
  std::vector<AuthorizedSnmpDevice> out;
  for (const auto& d : devices) {
    if (!d.SysOID.empty() && (d.SysOID == prefix || d.SysOID.starts_with(prefix + "."))) out.push_back(d);
  }
  return out.empty() ? devices : out;
}

std::string_view levelText(snmp::SecurityLevel l) {
  switch (l) {
    case snmp::SecurityLevel::NoAuthNoPriv: return "noAuthNoPriv";
    case snmp::SecurityLevel::AuthNoPriv: return "authNoPriv";
    case snmp::SecurityLevel::AuthPriv: break;
  }
  return "authPriv";
}

}  // namespace

// One bound socket and its read loop. The loop polls the socket and a wake-up descriptor, so
// Stop ends it without closing a socket another thread is reading.
struct TrapReceiver::Listener {
  platform::UniqueFd sock;
  platform::UniqueFd wake;
  // Declared last and therefore destroyed first, before the two descriptors close. The loop does
  // not look at the jthread stop token; it ends through stopping_ and the wake-up descriptor.
  std::jthread thread;

  void stop() {
    const std::uint64_t one = 1;
    // A full counter still wakes the loop; nothing to do on failure.
    (void)!::write(wake.get(), &one, sizeof one);
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }
};

std::set<std::string> discoverLocalIPv4Set() {
  std::set<std::string> out{"127.0.0.1", "::1"};
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN];
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) out.insert(buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr) &&
          inet_ntop(AF_INET, &sin6->sin6_addr.s6_addr[12], buf, sizeof buf) != nullptr) {
        out.insert(buf);
      }
    }
  }
  freeifaddrs(list);
  return out;
}

// Wires the receiver to the real firewall and MIB store. Each hook holds its own shared_ptr to the
// firewall, so the object lives as long as the hooks do. The direct rule writer is set only when
// the process is already root, which keeps StartOrRebind from asking the operator for consent. The
// options carry a plain pointer to the lookup; ownedLookup_ takes over the object afterwards, and
// moving the unique_ptr does not change that address.
std::unique_ptr<TrapReceiver> TrapReceiver::NewTrapReceiver(mibstore::MibStore* store, Callback onTrap, LogFn log,
                                                           std::shared_ptr<const TrapFirewall> firewall,
                                                           std::filesystem::path engineFile) {
  TrapReceiverOptions o;
  o.engineFile = std::move(engineFile);
  if (firewall) {
    o.checkFirewallRule = [firewall](int port) { return firewall->CheckFirewallRule(port); };
    o.hostFirewallActive = [firewall] {
      return firewall->hostFirewall().detect() != platform::HostFirewall::Kind::None;
    };
    o.diagnosePortConflict = [firewall](int port, int err) { return firewall->DiagnoseUdpPortConflict(port, err); };
    if (firewall->elevated()) {
      o.addFirewallRuleDirectly = [firewall](int port) { return firewall->ApplyFirewallRuleElevated(port); };
    }
  }
  std::unique_ptr<TrapMibLookup> lookup;
  if (store != nullptr) lookup = std::make_unique<MibStoreTrapLookup>(*store);
  o.mibLookup = lookup.get();
  o.onTrap = std::move(onTrap);
  o.logFn = std::move(log);
  auto rx = std::make_unique<TrapReceiver>(std::move(o));
  rx->ownedLookup_ = std::move(lookup);
  return rx;
}

// logBudget_ is built from opt_, since options has been moved from, so opt_ has to be initialised
// before it.
TrapReceiver::TrapReceiver(TrapReceiverOptions options)
    : opt_(std::move(options)),
      logBudget_(opt_.clock ? *opt_.clock : SystemClock::instance(), opt_.logLimits) {
  if (!opt_.localAddresses) opt_.localAddresses = discoverLocalIPv4Set;
  if (!opt_.resolveIPv4) opt_.resolveIPv4 = defaultResolveIPv4;
  // Without a host-firewall check, nothing filters.
  if (!opt_.checkFirewallRule) opt_.checkFirewallRule = [](int port) { return port >= 1 && port <= 65535; };
  LocalEngineLoad load = LoadOrCreateLocalEngine(opt_.engineFile);
  // Without an engine identifier engine_ stays empty: SNMPv3 traps can still be unpacked, but
  // discovery and informs get no answer from here.
  if (!load.engine.engineId.empty()) engine_ = std::move(load.engine);
  if (load.error) logf(gofmt("SNMPv3 engine: %v", load.error->message()));
  MutexLock lk(mu_);
  state_.localIPv4Set = opt_.localAddresses();
}

// Ends the read thread before the members it uses are destroyed.
TrapReceiver::~TrapReceiver() { Stop(); }

void TrapReceiver::logf(const std::string& line) const {
  if (opt_.logFn) opt_.logFn(line);
}

// Takes a function instead of a finished line, so a line the budget holds back is not formatted at
// all. A summary that has come due is written ahead of the new line.
template <typename MakeLine>
void TrapReceiver::logLimited(TrapLogKind kind, MakeLine&& make) {
  const TrapLogBudget::Verdict v = logBudget_.admit(kind);
  if (!v.summary.empty()) logf(v.summary);
  if (v.write) logf(make());
}

void TrapReceiver::writeDueLogSummary() {
  if (std::string summary = logBudget_.takeDueSummary(); !summary.empty()) logf(summary);
}

// Refreshes the host_firewall_active value along with the answer, so both come from the same
// moment. Callers in this file hold mu_, so the two hooks must not call back into methods that
// take it. Port 0, meaning nothing configured yet, gives false.
bool TrapReceiver::checkFirewall(int port) const {
  hostFirewallActive_.store(opt_.hostFirewallActive && opt_.hostFirewallActive());
  return port > 0 && opt_.checkFirewallRule(port);
}

// Builds the new tables completely before taking mu_, so name lookups do not hold up the read
// thread and no datagram sees a half-replaced set. Devices with other drivers or without a host
// are left out.
void TrapReceiver::SyncDevices(const std::vector<nutmanager::DeviceDescriptor>& devices,
                               const std::map<std::string, std::string>& uidBySlot,
                               const std::vector<std::string>& communities, const dpapi::SnmpV3Credentials& v3) {
  const std::set<std::string> local = opt_.localAddresses();
  std::set<std::string> global;
  for (const auto& c : communities) {
    std::string t = trimSpace(c);
    if (!t.empty()) global.insert(std::move(t));
  }
  // With no usable global community the set becomes "public", so a synced device has at least one
  // allowed community.
  if (global.empty()) global.insert("public");
  std::map<std::string, std::vector<AuthorizedSnmpDevice>> byIP;
  std::map<std::string, std::set<std::string>> comms;
  bool localDevice = false;
  for (const auto& d : devices) {
    if (d.Driver != "snmp-ups" && d.Driver != "ietf-snmp") continue;
    const std::string host = trimSpace(snmp::SplitHostPortDefault(d.Port, snmp::kDefaultPort).host);
    if (host.empty()) continue;
    std::string key = opt_.resolveIPv4(host);
    if (key.empty()) key = host;
    if (isLocal(key, local)) localDevice = true;
    AuthorizedSnmpDevice a;
    a.UpsName = d.UpsName;
    if (auto it = uidBySlot.find(d.UpsName); it != uidBySlot.end()) a.DeviceUID = it->second;
    a.Target = d.Port;
    a.CleanIP = key;
    a.SnmpVersion = nutmanager::optionOr(d.Options, "snmp_version");
    if (a.SnmpVersion.empty()) a.SnmpVersion = "v2c";
    a.Community = trimSpace(nutmanager::optionOr(d.Options, "community"));
    a.SysOID = trimDots(nutmanager::optionOr(d.Options, "sys_oid"));
    auto& allowed = comms[key];
    if (!a.Community.empty()) allowed.insert(a.Community);
    allowed.insert(global.begin(), global.end());
    byIP[key].push_back(std::move(a));
  }
  MutexLock lk(mu_);
  state_.authorizedByIP = std::move(byIP);
  state_.allowedCommByIP = std::move(comms);
  state_.globalComms = std::move(global);
  state_.v3Creds = v3;
  state_.localIPv4Set = local;
  state_.localEquivActive = localDevice;
  // The port really in use wins over the configured one, which may not be bound.
  const int port = state_.boundPort > 0 ? state_.boundPort : state_.configuredPort;
  state_.firewallAllowed = checkFirewall(port);
}

// Returns copies, so the datagram can be checked and decoded without mu_ while SyncDevices
// replaces the tables. No match leaves devices empty, although v3 is filled in either case.
TrapReceiver::Match TrapReceiver::matchAuthorizedDevices(const std::string& ip) const {
  Match m;
  MutexLock lk(mu_);
  m.v3 = state_.v3Creds;
  if (auto it = state_.authorizedByIP.find(ip); it != state_.authorizedByIP.end() && !it->second.empty()) {
    m.devices = it->second;
    if (auto c = state_.allowedCommByIP.find(ip); c != state_.allowedCommByIP.end()) m.communities = c->second;
    return m;
  }
  if (state_.localEquivActive && isLocal(ip, state_.localIPv4Set)) {
    std::set<std::string> comms = state_.globalComms;
    for (const auto& [key, list] : state_.authorizedByIP) {
      if (!isLocal(key, state_.localIPv4Set)) continue;
      m.devices.insert(m.devices.end(), list.begin(), list.end());
      if (auto c = state_.allowedCommByIP.find(key); c != state_.allowedCommByIP.end()) {
        comms.insert(c->second.begin(), c->second.end());
      }
    }
    if (!m.devices.empty()) m.communities = std::move(comms);
  }
  return m;
}

// Token bucket per sender: tokens grow by perSourceRate a second up to perSourceBurst, and each
// admitted datagram costs one. At rate 20, a bucket with 0.2 tokens holds 2.2 after 0.1 s, admits
// the datagram and keeps 1.2. A rate of zero or less switches the limit off.
bool TrapReceiver::admitByRate(const std::string& ip) {
  if (opt_.perSourceRate <= 0) return true;
  const auto now = std::chrono::steady_clock::now();
  MutexLock lk(rateMu_);
  if (buckets_.size() >= kMaxBuckets && !buckets_.contains(ip)) {
    // Forget senders that are back to a full bucket; a spoofed spread of addresses can at worst
    // reset the table, never grow it.
    std::erase_if(buckets_, [&](const auto& kv) {
      // A bucket that would be full by now behaves exactly like a new one, so dropping it changes
      // nothing for that sender.
      const double secs = std::chrono::duration<double>(now - kv.second.last).count();
      return kv.second.tokens + secs * opt_.perSourceRate >= opt_.perSourceBurst;
    });
    if (buckets_.size() >= kMaxBuckets) buckets_.clear();
  }
  auto [it, fresh] = buckets_.try_emplace(ip);
  Bucket& b = it->second;
  if (fresh) {
    b.tokens = opt_.perSourceBurst;
  } else {
    const double secs = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(opt_.perSourceBurst, b.tokens + secs * opt_.perSourceRate);
  }
  b.last = now;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    b.overLogged = false;
    return true;
  }
  // overLogged is cleared by the next admitted datagram, so a sender is offered to the log once
  // each time its bucket runs dry, not once per dropped datagram.
  if (!b.overLogged) {
    b.overLogged = true;
    logLimited(TrapLogKind::OverRate, [&] {
      return gofmt("SNMP Trap flood from %s: dropping datagrams above %.0f per second", ip, opt_.perSourceRate);
    });
  }
  return false;
}

// Takes one datagram from size check to callback. Cheap tests come first: rate and sender are
// settled before any SNMP is parsed. send may be empty, in which case no reply goes out.
void TrapReceiver::processDatagram(std::span<const std::uint8_t> datagram, const std::string& ip, int port,
                                   const SendFn& send) {
  if (datagram.size() < kMinDatagramBytes || datagram.size() > kReceiveBufferBytes) return;
  if (!admitByRate(ip)) {
    drop();
    return;
  }
  Match match = matchAuthorizedDevices(ip);
  if (match.devices.empty()) {
    drop();
    logLimited(TrapLogKind::Unregistered, [&] { return gofmt("SNMP Trap ignored from unregistered IP %s:%d", ip, port); });
    return;
  }
  // The version decides which path may read the rest, and for SNMPv3 the engine and user are
  // needed to choose keys before unpacking.
  const SnmpEnvelope env = peekSnmpEnvelope(datagram);
  if (!env.ok) {
    drop();
    return;
  }
  std::string version;
  switch (env.version) {
    case 0: version = "v1"; break;
    case 1: version = "v2c"; break;
    case 3: version = "v3"; break;
    default: drop(); return;
  }

  TrapPdu pdu;
  if (env.version == 3) {
    const std::string configured = trimSpace(match.v3.SecName);
    if (!match.v3.Enabled || configured.empty()) {
      drop();
      logLimited(TrapLogKind::Refused, [&] {
        return gofmt("SNMPv3 Trap from %s dropped: SNMPv3 USM credentials are not enabled in Settings", ip);
      });
      return;
    }
    // An inform is addressed to this engine; a sender that does not know it yet asks with an empty
    // engine identifier (and usually no user) and learns it from the Report.
    const bool discovery = env.engineId.empty();
    // An inform or discovery is answered by this receiver's engine; any other engine identifier
    // belongs to the sender, as in an ordinary trap.
    const bool toLocalEngine = engine_ && (discovery || env.engineId == engine_->engineId);
    // Names are compared before any key is derived or message unpacked. Discovery is let through
    // because its user field may be empty.
    if (!discovery && env.userName != configured) {
      drop();
      logLimited(TrapLogKind::Refused, [&] {
        return gofmt("SNMPv3 Trap from %s rejected: USM user '%s' does not match configured '%s'", ip,
                     wireText(env.userName), configured);
      });
      return;
    }
    // SNMPv3 keys are tied to the authoritative engine's identifier, so a correct password with
    // the wrong identifier would still fail authentication.
    const snmp::UsmSecurityParams usm =
        snmp::BuildUsmSecurityParams(toLocalEngine ? engine_->engineId : env.engineId, match.v3);
    // The starting text is not reported: the paths below either replace it or return first.
    Result<snmp::V3TrapMessage> unpacked = fail("no message");
    if (toLocalEngine) {
      auto answer = snmp::AnswerV3ForLocalEngine(datagram, usm, *engine_);
      if (answer) {
        if (!answer->reply.empty() && send) send(answer->reply);
        // A Report (discovery or time synchronisation) is all this message needed.
        if (!answer->message) return;
        unpacked = std::move(*answer->message);
      } else {
        unpacked = fail(answer.error().message());
      }
    } else {
      unpacked = snmp::UnpackV3Trap(datagram, usm);
    }
    if (!unpacked) {
      drop();
      logLimited(TrapLogKind::Refused, [&] {
        return gofmt("SNMPv3 USM Trap authentication/decryption failed from %s (user=%s): %v", ip,
                     wireText(env.userName), unpacked.error().message());
      });
      return;
    }
    // A message weaker than the configured level is refused, whatever the library accepted.
    if (static_cast<int>(unpacked->level) < static_cast<int>(usm.level)) {
      // The comparison above relies on the SecurityLevel values rising from NoAuthNoPriv to
      // AuthPriv; reordering them would change what is refused.
      drop();
      logLimited(TrapLogKind::Refused, [&] {
        return gofmt("SNMPv3 Trap from %s rejected: security level %s is below the configured %s", ip,
                     levelText(unpacked->level), levelText(usm.level));
      });
      return;
    }
    pdu.version = 3;
    pdu.varbinds = std::move(unpacked->bindings);
  } else {
    auto msg = parseTrapMessage(datagram);
    if (!msg) {
      drop();
      logLimited(TrapLogKind::Unreadable, [&] {
        return gofmt("SNMP %s Trap unmarshal failed from %s: %v", version, ip, msg.error().message());
      });
      return;
    }
    // Trimmed like the configured communities in SyncDevices, so that both sides compare in the
    // same form.
    const std::string community = trimSpace(msg->community);
    if (match.communities.empty() || !match.communities.contains(community)) {
      drop();
      logLimited(TrapLogKind::Refused,
                 [&] { return gofmt("SNMP %s Trap rejected from %s: unauthorized community string", version, ip); });
      return;
    }
    // Acknowledged only after the community was accepted, so a refused sender hears nothing, and
    // before decoding, so a slow callback does not delay the reply.
    if (msg->pduType == kPduInform && send) {
      if (auto reply = informResponse(datagram)) send(*reply);
    }
    pdu = std::move(msg->pdu);
  }

  IncomingTrapEvent ev;
  ev.Decoded = DecodeSnmpTrap(pdu, opt_.mibLookup);
  // Needs the trap OID, so it has to follow the decoding. MatchedDevs holds at least one device,
  // because an empty match returned early.
  ev.MatchedDevs = narrowMatchedDevicesByOID(match.devices, ev.Decoded.TrapOID);
  ev.ReceivedAt = std::chrono::system_clock::now();
  ev.SourceIP = ip;
  ev.SourcePort = port;
  ev.SnmpVersion = version;
  // Counted before the callback, which runs on the calling thread. For socket traffic that is the
  // read loop, so datagrams wait in the kernel queue until the callback returns.
  receivedCount_.fetch_add(1);
  if (opt_.onTrap) opt_.onTrap(ev);
}

void TrapReceiver::readLoop(Listener& l) {
  std::vector<std::uint8_t> buf(kReceiveBufferBytes + 1);
  const int sock = l.sock.get();
  pollfd fds[2] = {{sock, POLLIN, 0}, {l.wake.get(), POLLIN, 0}};
  while (!stopping_.load()) {
    fds[0].revents = fds[1].revents = 0;
    // Wake for the log summary of a flood that has stopped, else wait for datagrams alone.
    int timeoutMs = -1;
    if (const auto due = logBudget_.untilSummary()) {
      // Rounded up so that 0.4 ms waits 1 ms; rounding down would give 0 and make poll spin until
      // the summary is due. The cap of 3,600,000 ms keeps the value within int.
      timeoutMs = static_cast<int>(std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(*due).count(), 60 * 60 * 1000));
    }
    const int n = ::poll(fds, 2, timeoutMs);
    writeDueLogSummary();
    if (n < 0) {
      if (errno == EINTR) continue;
      // A repeating failure must not spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Checked before the socket, so a stop request wins over waiting datagrams.
    if (fds[1].revents != 0 || stopping_.load()) return;
    // An error flag without readable data would make poll return at once again and again, hence
    // the pause.
    if ((fds[0].revents & POLLIN) == 0) {
      if (fds[0].revents != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Drain what is queued, then poll again (the wake-up is checked between datagrams).
    for (int i = 0; i < 256 && !stopping_.load(); ++i) {
      // The limit of 256 datagrams per round brings the loop back to writeDueLogSummary even while
      // traffic does not let up.
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      const ssize_t got = ::recvfrom(sock, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (got < 0) {
        // EAGAIN means that the queue is empty, the normal end of a round. The pause is for errors
        // that could repeat straight away.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        break;
      }
      // Too big for the buffer (MSG_TRUNC gives the real size): never a trap.
      if (static_cast<std::size_t>(got) > kReceiveBufferBytes) continue;
      // The cast below is valid only for an IPv4 sender address.
      if (fromLen == 0 || from.ss_family != AF_INET) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&from);
      char ipText[INET_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET, &sin->sin_addr, ipText, sizeof ipText) == nullptr) continue;
      const int srcPort = ntohs(sin->sin_port);
      // Refers to the sender address of this round, so it may be used only while processDatagram
      // runs and must not be stored.
      const auto reply = [&](const std::vector<std::uint8_t>& bytes) {
        // Best effort: a lost acknowledgement makes the sender retry.
        (void)::sendto(sock, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(sin),
                       sizeof *sin);
      };
      processDatagram(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(got)), ipText, srcPort,
                      reply);
    }
  }
}

// With a hook set, its answer stands alone; the texts below serve a receiver built without a
// firewall object.
std::string TrapReceiver::diagnoseBindFailure(int port, int err) const {
  if (opt_.diagnosePortConflict) return opt_.diagnosePortConflict(port, err);
  if (err == EACCES && port < 1024) {
    return gofmt(
        "UDP port %d needs root or the CAP_NET_BIND_SERVICE capability. Change the Trap Listener Port in Settings "
        "(for example 10162).",
        port);
  }
  return gofmt(
      "UDP port %d is currently occupied by another local application (such as a simulator or NMS tool). Change "
      "the Trap Listener Port in Settings (for example 10162).",
      port);
}

// Brings the receiver to the requested state and may be called repeatedly. Failure to bind is
// returned and also kept in bindError for StatusMap; being disabled counts as success.
Status TrapReceiver::StartOrRebind(bool enabled, int64_t requested) {
  // The range is tested on the 64-bit value, since narrowing first would turn 4294967458 into 162.
  const int port = (requested < 1 || requested > 65535) ? kDefaultTrapPort : static_cast<int>(requested);
  MutexLock op(opMu_);
  {
    MutexLock lk(mu_);
    // Nothing to rebind when the same port is already being read, so only the firewall answer is
    // refreshed. After a failed bind listening_ is false, so the same arguments try again.
    if (listening_.load() && state_.enabled == enabled && state_.boundPort == port && state_.listener) {
      state_.firewallAllowed = checkFirewall(port);
      return {};
    }
  }
  // The old loop has to be stopped first: stopping_ is shared, and clearing it below would let
  // that loop carry on.
  stopLocked();
  bool allowed = false;
  {
    MutexLock lk(mu_);
    state_.enabled = enabled;
    state_.configuredPort = port;
    state_.boundPort = 0;
    state_.bindError.clear();
    state_.firewallAllowed = checkFirewall(port);
    allowed = state_.firewallAllowed;
  }
  if (!enabled) {
    logf("SNMP Trap Receiver disabled in configuration.");
    return {};
  }
  if (opt_.addFirewallRuleDirectly && !allowed) {
    // Root may write the rule without a prompt; the check after the bind tells how it went.
    (void)opt_.addFirewallRuleDirectly(port);
  }

  platform::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // err keeps the first failure, and each later step runs only while it is 0. errno is copied at
  // once, before another call can change it; inet_pton does not set it for malformed text, hence
  // EINVAL.
  int err = sock ? 0 : errno;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (err == 0 && inet_pton(AF_INET, opt_.bindAddress.c_str(), &addr.sin_addr) != 1) err = EINVAL;
  if (err == 0 && ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) err = errno;
  platform::UniqueFd wake;
  if (err == 0) {
    // Created before the receiver counts as started, because a loop blocked in poll could not be
    // woken without it. Non-blocking, so the write in Listener::stop cannot hang.
    wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) err = errno;
  }
  // The listener slot stays empty and enabled stays true, which StatusMap shows as a busy port.
  // The socket closes when the function returns.
  if (err != 0) {
    const std::string diagnosis = diagnoseBindFailure(port, err);
    {
      MutexLock lk(mu_);
      state_.bindError = diagnosis;
      state_.firewallAllowed = checkFirewall(port);
    }
    const std::string text = errnoText(err);
    logf(gofmt("SNMP Trap Receiver could not bind UDP 0.0.0.0:%d -> %v (%s)", port, text, diagnosis));
    return fail(gofmt("listen udp 0.0.0.0:%d: bind: %s", port, text));
  }
  // A larger receive queue rides out bursts; the kernel caps it at its own limit.
  const int rcvbuf = 1 << 20;
  (void)::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  int bound = port;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0) bound = ntohs(local.sin_port);

  auto l = std::make_unique<Listener>();
  l->sock = std::move(sock);
  l->wake = std::move(wake);
  bool fw = false;
  {
    MutexLock lk(mu_);
    state_.boundPort = bound;
    // Must be cleared before the thread starts, or readLoop would leave at its first test.
    stopping_.store(false);
    listening_.store(true);
    state_.bindError.clear();
    state_.firewallAllowed = checkFirewall(bound);
    fw = state_.firewallAllowed;
    // The thread keeps a reference to the Listener object itself. Moving the unique_ptr into
    // state_ does not move that object, so the reference stays valid.
    Listener& ref = *l;
    l->thread = std::jthread([this, &ref] { readLoop(ref); });
    state_.listener = std::move(l);
  }
  logf(gofmt("SNMP Trap Receiver listening on UDP 0.0.0.0:%d (Firewall Rule Allowed: %v)", bound, fw));
  return {};
}

void TrapReceiver::Stop() {
  MutexLock op(opMu_);
  stopLocked();
}

// The caller must hold opMu_, so that no other start or stop runs in between.
void TrapReceiver::stopLocked() {
  // Set before the wake-up is written, so a loop busy with queued datagrams also leaves after the
  // current one.
  stopping_.store(true);
  listening_.store(false);
  std::unique_ptr<Listener> l;
  {
    MutexLock lk(mu_);
    // Taking the listener out of state_ lets mu_ be released before the wait below.
    l = std::move(state_.listener);
    state_.boundPort = 0;
  }
  // Outside the lock: the loop may be waiting for it in a sender match.
  if (l) l->stop();
}

bool TrapReceiver::RefreshFirewallState() {
  MutexLock lk(mu_);
  int port = state_.boundPort > 0 ? state_.boundPort : state_.configuredPort;
  // Before the first configuration no port is known, and the default is checked instead of
  // reporting false for port 0.
  if (port <= 0) port = kDefaultTrapPort;
  state_.firewallAllowed = checkFirewall(port);
  return state_.firewallAllowed;
}

// Reads the state under one lock, so port, error and label fit together. The label follows a fixed
// order: disabled, not listening, ready, then listening without a confirmed rule.
json::Json TrapReceiver::StatusMap() const {
  json::Json m = json::Json::object();
  MutexLock lk(mu_);
  const bool listening = listening_.load() && state_.boundPort > 0;
  // The same condition under which processDatagram accepts SNMPv3, so the label does not promise
  // v3 while the user name is blank.
  const bool v3 = state_.v3Creds.Enabled && !trimSpace(state_.v3Creds.SecName).empty();
  std::size_t devices = 0;
  // Counts devices, not addresses: two devices behind one address add 2.
  for (const auto& [ip, list] : state_.authorizedByIP) devices += list.size();
  m["enabled"] = state_.enabled;
  m["listening"] = listening;
  m["configured_port"] = state_.configuredPort;
  m["bound_port"] = state_.boundPort;
  m["bind_error"] = state_.bindError;
  m["firewall_allowed"] = state_.firewallAllowed;
  m["host_firewall_active"] = hostFirewallActive_.load();
  m["v3_enabled"] = v3;
  m["authorized_devices"] = devices;
  m["received_count"] = receivedCount_.load();
  m["dropped_count"] = droppedCount_.load();
  if (!state_.enabled) {
    m["status_label"] = "Disabled";
    m["status_severity"] = "info";
  } else if (!listening) {
    // Stands for each reason an enabled receiver is not listening; bind_error carries the
    // diagnosis when a bind failed.
    m["status_label"] = gofmt("UDP %d Port Busy", state_.configuredPort);
    m["status_severity"] = "warning";
  } else if (state_.firewallAllowed) {
    m["status_label"] = gofmt("UDP %d Ready (%s)", state_.boundPort, v3 ? "v1/v2c/v3" : "v1/v2c");
    m["status_severity"] = "normal";
  } else {
    m["status_label"] = gofmt("UDP %d Listening (Firewall Unverified)", state_.boundPort);
    m["status_severity"] = "warning";
  }
  return m;
}

}  // namespace vorda::trapreceiver
