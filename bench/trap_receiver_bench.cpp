// Traps per second decoded and handed to a callback on one core: the own receiver next to
// Net-SNMP's snmptrapd, both fed the same SNMPv2c traps by the same sender over the loopback.
//
// Method (one run each): the receiver (our read loop, or snmptrapd) is pinned to one core, the
// sender to another. The sender sends N pre-encoded traps as fast as it can; the run ends when
// the receiver's socket queue is empty. Delivered = N minus the kernel's drop count for the
// receiving socket (/proc/net/udp), the same measure for both; ours also counts its callbacks.
// traps_per_s = delivered / (first send .. queue drained). A second run sends to our receiver
// paced at 80 % of snmptrapd's rate and reports its losses (goal: none). Last, both receivers
// get 1,000 traps per second for a few seconds, the rate a site can see, and their losses are
// reported side by side (goal: none for ours).
//
// snmptrapd runs with -f -Lf /dev/null, numeric OIDs, a private configuration holding only
// "disableAuthorization yes" and no traphandle; each trap is still formatted for its log.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/unique_fd.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "trapreceiver/trap_receiver.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kTraps = 200000;
constexpr int kReceiverCpu = 2;
constexpr int kSenderCpu = 4;

void pinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu % static_cast<int>(std::thread::hardware_concurrency()), &set);
  (void)sched_setaffinity(0, sizeof set, &set);
}
void unpin() {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i) CPU_SET(i, &set);
  (void)sched_setaffinity(0, sizeof set, &set);
}

std::vector<std::uint8_t> element(std::uint8_t tag, const std::vector<std::uint8_t>& c) {
  std::vector<std::uint8_t> out{tag};
  if (c.size() >= 0x80) {
    out.push_back(0x81);
  }
  out.push_back(static_cast<std::uint8_t>(c.size()));
  out.insert(out.end(), c.begin(), c.end());
  return out;
}
std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An RFC 1628 on-battery trap as a UPS card sends it: uptime, trap OID, two objects, a text.
std::vector<std::uint8_t> sampleTrap() {
  using vorda::snmp::encodeInteger;
  const auto oid = [](const char* o) { return *vorda::snmp::encodeOID(o); };
  const std::string text = "Utility power failure: running on battery";
  const auto binds = element(
      0x30, cat({element(0x30, cat({oid("1.3.6.1.2.1.1.3.0"), element(0x43, {0x01, 0x02, 0x03})})),
                 element(0x30, cat({oid("1.3.6.1.6.3.1.1.4.1.0"), oid("1.3.6.1.2.1.33.2.0.1")})),
                 element(0x30, cat({oid("1.3.6.1.2.1.33.1.2.1.0"), encodeInteger(3)})),
                 element(0x30, cat({oid("1.3.6.1.2.1.33.1.2.3.0"), encodeInteger(42)})),
                 element(0x30, cat({oid("1.3.6.1.4.1.9999.1.1.0"), element(0x04, {text.begin(), text.end()})}))}));
  const auto pdu = element(0xA7, cat({encodeInteger(1234), encodeInteger(0), encodeInteger(0), binds}));
  const std::string community = "public";
  return element(0x30, cat({encodeInteger(1), element(0x04, {community.begin(), community.end()}), pdu}));
}

struct UdpSocketStats {
  bool found = false;
  long rxQueue = 0;
  long drops = 0;
};
// The receiving socket bound to 127.0.0.1:port, from /proc/net/udp.
UdpSocketStats socketStats(int port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues;
    f >> sl >> local >> remote >> st >> queues;
    if (!local.ends_with(want)) continue;
    std::string field, last;
    while (f >> field) last = field;
    UdpSocketStats s;
    s.found = true;
    s.rxQueue = std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    s.drops = std::stol(last);
    return s;
  }
  return {};
}

struct RunResult {
  double seconds = 0;
  long delivered = 0;
  long lost = 0;
};

// Sends n datagrams to the port (paced to rate per second when rate > 0) from the sender core
// and waits until the receiving socket's queue is empty.
RunResult sendAndDrain(int port, int n, double rate) {
  const UdpSocketStats before = socketStats(port);
  const auto packet = sampleTrap();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Clock::time_point start;
  std::thread sender([&] {
    pinTo(kSenderCpu);
    vorda::platform::UniqueFd s(::socket(AF_INET, SOCK_DGRAM, 0));
    start = Clock::now();
    for (int i = 0; i < n; ++i) {
      if (rate > 0) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
        while (Clock::now() < due) {
        }
      }
      (void)::sendto(s.get(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  });
  sender.join();
  UdpSocketStats now = socketStats(port);
  while (now.rxQueue > 0) {
    std::this_thread::sleep_for(200us);
    now = socketStats(port);
  }
  RunResult r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.lost = now.drops - before.drops;
  r.delivered = n - r.lost;
  return r;
}

void report(benchmark::State& state, const RunResult& r) {
  state.SetIterationTime(r.seconds);
  state.counters["traps_per_s"] = static_cast<double>(r.delivered) / r.seconds;
  state.counters["delivered"] = static_cast<double>(r.delivered);
  state.counters["lost"] = static_cast<double>(r.lost);
}

double g_snmptrapdRate = 0;

// snmptrapd on its own port, pinned to the receiver core, stopped at the end of the scope.
struct Snmptrapd {
  vorda::test::TempDir dir;
  int port = vorda::test::freeUdpPort();
  std::optional<vorda::test::Child> child;
  bool started = false;

  Snmptrapd() {
    vorda::test::writeText(dir / "snmptrapd.conf", "disableAuthorization yes\n");
    const std::map<std::string, std::string> env = {{"HOME", dir.path().string()},
                                                    {"SNMPCONFPATH", dir.path().string()},
                                                    {"SNMP_PERSISTENT_DIR", (dir / "persist").string()},
                                                    {"MIBS", ""},
                                                    {"MIBDIRS", "/nonexistent"}};
    child.emplace(vorda::test::Child::start(
        {"/usr/bin/taskset", "-c", std::to_string(kReceiverCpu), "/usr/sbin/snmptrapd", "-f", "-Lf", "/dev/null",
         "-n", "-C", "-c", (dir / "snmptrapd.conf").string(), "udp:127.0.0.1:" + std::to_string(port)},
        dir / "out.log", dir / "out.log", env));
    started = vorda::test::waitUntil([&] { return socketStats(port).found; }, 5s);
  }
  ~Snmptrapd() { child->stop(); }
};

void BM_Snmptrapd(benchmark::State& state) {
  Snmptrapd trapd;
  if (!trapd.started) {
    state.SkipWithError("snmptrapd did not start");
    return;
  }
  for (auto _ : state) {
    const RunResult r = sendAndDrain(trapd.port, kTraps, 0);
    report(state, r);
    g_snmptrapdRate = static_cast<double>(r.delivered) / r.seconds;
  }
}

// 1,000 traps per second for a few seconds.
constexpr double kSiteRate = 1000;
constexpr int kSiteTraps = 3000;

void BM_SnmptrapdPaced1000PerSecond(benchmark::State& state) {
  Snmptrapd trapd;
  if (!trapd.started) {
    state.SkipWithError("snmptrapd did not start");
    return;
  }
  for (auto _ : state) {
    report(state, sendAndDrain(trapd.port, kSiteTraps, kSiteRate));
    state.counters["paced_rate"] = kSiteRate;
  }
}

struct OurReceiver {
  std::atomic<long> handed{0};
  std::unique_ptr<vorda::trapreceiver::TrapReceiver> rx;
  int port = 0;
  OurReceiver() {
    vorda::trapreceiver::TrapReceiverOptions o;
    o.bindAddress = "127.0.0.1";
    o.perSourceRate = 0;  // the flood bound is off: this measures decoding
    o.onTrap = [this](const vorda::trapreceiver::IncomingTrapEvent& ev) {
      benchmark::DoNotOptimize(ev.Decoded.Summary.data());
      handed.fetch_add(1, std::memory_order_relaxed);
    };
    rx = std::make_unique<vorda::trapreceiver::TrapReceiver>(std::move(o));
    vorda::nutmanager::DeviceDescriptor d;
    d.UpsName = "ups1";
    d.Driver = "ietf-snmp";
    d.Port = "127.0.0.1";
    rx->SyncDevices({d}, {}, {}, {});
    port = vorda::test::freeUdpPort();
    pinTo(kReceiverCpu);  // the read loop inherits the core
    (void)rx->StartOrRebind(true, port);
    unpin();
  }
};

void BM_OwnReceiver(benchmark::State& state) {
  OurReceiver own;
  for (auto _ : state) {
    const RunResult r = sendAndDrain(own.port, kTraps, 0);
    report(state, r);
    state.counters["handed_to_callback"] = static_cast<double>(own.handed.load());
    if (g_snmptrapdRate > 0) state.counters["ratio_to_snmptrapd"] = (r.delivered / r.seconds) / g_snmptrapdRate;
  }
}

void BM_OwnReceiverPacedBelowSnmptrapd(benchmark::State& state) {
  OurReceiver own;
  const double rate = g_snmptrapdRate > 0 ? 0.8 * g_snmptrapdRate : 20000;
  for (auto _ : state) {
    const int n = static_cast<int>(std::min(100000.0, rate * 2));
    const RunResult r = sendAndDrain(own.port, n, rate);
    report(state, r);
    state.counters["paced_rate"] = rate;
    state.counters["handed_to_callback"] = static_cast<double>(own.handed.load());
  }
}

void BM_OwnReceiverPaced1000PerSecond(benchmark::State& state) {
  OurReceiver own;
  for (auto _ : state) {
    report(state, sendAndDrain(own.port, kSiteTraps, kSiteRate));
    state.counters["paced_rate"] = kSiteRate;
    state.counters["handed_to_callback"] = static_cast<double>(own.handed.load());
  }
}

}  // namespace

BENCHMARK(BM_Snmptrapd)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnReceiver)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnReceiverPacedBelowSnmptrapd)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnmptrapdPaced1000PerSecond)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnReceiverPaced1000PerSecond)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
