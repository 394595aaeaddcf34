#pragma once
// The SNMP trap receiver: one UDP port on all IPv4 addresses; only traps from SNMP devices of the
// registry are taken, their SNMPv1/v2c community or SNMPv3 user checked, decoded and handed with
// the devices they concern to the callback.
//
// Contract:
//   - Every datagram is hostile. One above 8192 bytes is never processed; one under 10 bytes
//     is ignored. Each sender address gets at most `perSourceRate` datagrams a second (bursts up
//     to `perSourceBurst`); the rest are dropped and counted before anything is parsed, so a
//     flood costs one table lookup per datagram and the callback (which starts the App's work)
//     is reached at a bounded rate per sender.
//   - Refused and counted (`dropped_count`), each with its log line: unregistered sender,
//     unreadable envelope, other versions, SNMPv3 settings missing, SNMPv3 user mismatch,
//     SNMPv3 authentication/decryption failure, an SNMPv3 message below the configured security
//     level, SNMPv1/v2c parse failure, a community not allowed for that address. A refused trap
//     never reaches the callback.
//   - An accepted SNMPv2c InformRequest is acknowledged with its Response before it is decoded.
//   - For SNMPv3 informs the receiver is the authoritative engine, with its own engine identifier
//     kept across restarts (`engineFile`): a sender's discovery is answered with a Report of that
//     identifier and the engine's boots and time, a message outside the time window with a Report
//     of the engine's boots and time, and an accepted InformRequest with its Response. SNMPv3
//     traps keep the sender's engine. Reports are not counted as traps or drops.
//   - Communities and pass phrases are never logged; texts from the wire are logged with
//     control characters replaced and at most 64 bytes.
//   - The log lines of refused datagrams are bounded for the receiver as a whole (`logLimits`):
//     the first lines of each kind per interval are written, then one summary line per interval
//     counts the rest, so a flood from ever-changing senders cannot grow the log.
//   - Datagrams are handled one after another on the read loop's thread; the callback runs there
//     and must return quickly. `Stop` wakes the loop and joins it before the socket closes.
//   - `mu_` guards the registry and the listener state; it is never held while a datagram is
//     unpacked, decoded or handed on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "common/mutex.h"
#include "dpapi/credentials.h"
#include "nutmanager/device_descriptor.h"
#include "snmp/trap_v3.h"
#include "trapreceiver/log_budget.h"
#include "trapreceiver/trap_decoder.h"
#include "trapreceiver/trap_firewall.h"

namespace vorda::mibstore {
class MibStore;
}

namespace vorda::trapreceiver {

struct AuthorizedSnmpDevice {
  std::string UpsName;
  std::string DeviceUID;
  std::string Target;
  std::string CleanIP;
  std::string SnmpVersion;
  std::string Community;
  std::string SysOID;

  friend bool operator==(const AuthorizedSnmpDevice&, const AuthorizedSnmpDevice&) = default;
};

struct IncomingTrapEvent {
  std::chrono::system_clock::time_point ReceivedAt;
  std::string SourceIP;
  int SourcePort = 0;
  std::string SnmpVersion;  // "v1", "v2c" or "v3"
  std::vector<AuthorizedSnmpDevice> MatchedDevs;
  DecodedTrap Decoded;
};

using TrapHandlerCallback = std::function<void(const IncomingTrapEvent&)>;
using LogFn = std::function<void(const std::string&)>;

inline constexpr int kDefaultTrapPort = 162;
inline constexpr std::size_t kReceiveBufferBytes = 8192;
inline constexpr std::size_t kMinDatagramBytes = 10;

struct TrapReceiverOptions {
  const TrapMibLookup* mibLookup = nullptr;  // may be absent
  TrapHandlerCallback onTrap;                // may be absent
  LogFn logFn;                               // may be absent
  // The addresses that count as this computer (default: every IPv4 address of the interfaces).
  std::function<std::set<std::string>()> localAddresses;
  // Host name or literal to its first IPv4 address; empty when it has none (default: resolver).
  std::function<std::string(const std::string&)> resolveIPv4;
  // Whether inbound UDP to the port can pass the host firewall (default: true).
  std::function<bool(int)> checkFirewallRule;
  // Whether a host firewall filters inbound traffic at all, asked with every firewall check
  // (default: none, as the default check lets every port pass).
  std::function<bool()> hostFirewallActive;
  // Writes the port's firewall rule when the agent may do so without asking (root); empty:
  // the receiver never writes it.
  std::function<Status(int)> addFirewallRuleDirectly;
  // Why binding the port failed (port, errno), for the operator; empty: the built-in sentences.
  std::function<std::string(int, int)> diagnosePortConflict;
  // The file that keeps the receiver's own SNMP engine; empty: an engine for this run only.
  std::filesystem::path engineFile;
  std::string bindAddress = "0.0.0.0";  // tests bind 127.0.0.1
  double perSourceRate = 50;            // datagrams per second per sender address
  double perSourceBurst = 200;
  TrapLogLimits logLimits;
  const Clock* clock = nullptr;  // null: the system clock (the log budget's intervals)
};

class TrapReceiver {
 public:
  using Callback = TrapHandlerCallback;

  // What the App builds: the MIB store's lookups (none without a store), the callback, the log
  // function, the host firewall's rule for the port (none: nothing filters) and the file of the
  // receiver's own SNMP engine.
  static std::unique_ptr<TrapReceiver> NewTrapReceiver(mibstore::MibStore* store, Callback onTrap, LogFn log,
                                                       std::shared_ptr<const TrapFirewall> firewall = nullptr,
                                                       std::filesystem::path engineFile = {});
  explicit TrapReceiver(TrapReceiverOptions options);
  ~TrapReceiver();
  TrapReceiver(const TrapReceiver&) = delete;
  TrapReceiver& operator=(const TrapReceiver&) = delete;

  void SyncDevices(const std::vector<nutmanager::DeviceDescriptor>& devices,
                   const std::map<std::string, std::string>& uidBySlot, const std::vector<std::string>& communities,
                   const dpapi::SnmpV3Credentials& v3) EXCLUDES(mu_);
  Status StartOrRebind(bool enabled, int64_t port) EXCLUDES(opMu_, mu_);
  void Stop() EXCLUDES(opMu_, mu_);
  bool RefreshFirewallState() EXCLUDES(mu_);
  json::Json StatusMap() const EXCLUDES(mu_);

  // Handles one datagram as the read loop does (the reply, when one is due, goes to send).
  // Exposed for tests and the benchmark; the loop is its only caller in the agent.
  using SendFn = std::function<void(const std::vector<std::uint8_t>&)>;
  void processDatagram(std::span<const std::uint8_t> datagram, const std::string& sourceIP, int sourcePort,
                       const SendFn& send) EXCLUDES(mu_);

  // The receiver's own SNMP engine identifier (raw octets); empty when none could be made.
  const std::string& localEngineId() const { return engine_ ? engine_->engineId : kNoEngineId; }

  std::int64_t receivedCount() const { return receivedCount_.load(); }
  std::int64_t droppedCount() const { return droppedCount_.load(); }

 private:
  struct Listener;
  struct Match {
    std::vector<AuthorizedSnmpDevice> devices;
    std::set<std::string> communities;
    dpapi::SnmpV3Credentials v3;
  };

  Match matchAuthorizedDevices(const std::string& sourceIP) const EXCLUDES(mu_);
  bool admitByRate(const std::string& sourceIP);
  void readLoop(Listener& l);
  void drop() { droppedCount_.fetch_add(1); }
  void logf(const std::string& line) const;
  // A line about a refused datagram, within the log budget; make is called only when it is written.
  template <typename MakeLine>
  void logLimited(TrapLogKind kind, MakeLine&& make);
  void writeDueLogSummary();
  bool checkFirewall(int port) const;
  std::string diagnoseBindFailure(int port, int err) const;

  void stopLocked() REQUIRES(opMu_) EXCLUDES(mu_);

  TrapReceiverOptions opt_;
  std::unique_ptr<TrapMibLookup> ownedLookup_;  // the store adapter NewTrapReceiver made
  std::optional<snmp::LocalEngine> engine_;     // set at construction, read-only after
  static inline const std::string kNoEngineId;
  TrapLogBudget logBudget_;

  // Lock order: opMu_ (one start, rebind or stop at a time), then mu_, then rateMu_, then the
  // log budget's own lock.
  Mutex opMu_ ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;
  struct {
    std::unique_ptr<Listener> listener;
    bool enabled = true;
    int configuredPort = kDefaultTrapPort;
    int boundPort = 0;
    std::string bindError;
    bool firewallAllowed = false;
    std::map<std::string, std::vector<AuthorizedSnmpDevice>> authorizedByIP;
    std::map<std::string, std::set<std::string>> allowedCommByIP;
    std::set<std::string> globalComms{"public"};
    dpapi::SnmpV3Credentials v3Creds;
    bool localEquivActive = false;
    std::set<std::string> localIPv4Set;
  } state_ GUARDED_BY(mu_);

  std::atomic<bool> listening_{false};
  // What the last firewall check found; a check without a host firewall allows every port.
  mutable std::atomic<bool> hostFirewallActive_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::int64_t> receivedCount_{0};
  std::atomic<std::int64_t> droppedCount_{0};

  // Per-sender token buckets; touched only by the one read loop (or the test caller).
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point last;
    bool overLogged = false;
  };
  Mutex rateMu_;
  std::map<std::string, Bucket> buckets_ GUARDED_BY(rateMu_);
};

// The default local-address set: "127.0.0.1", "::1" and every IPv4 address of the interfaces.
std::set<std::string> discoverLocalIPv4Set();

}  // namespace vorda::trapreceiver
