// Cost of one poll cycle for 1, 16 and 64 dummy-ups devices behind one upsd, next to the bare
// protocol exchanges a reading must make with the same server for the same devices (a fresh
// connection per device, LIST VAR, LOGOUT and its one reply line, close).
//
// Each iteration runs one whole cycle and then the bare exchanges for every device, so both see
// the same machine state; the counters are medians over the iterations of this process's CPU
// (every thread: the App's loop on one side, the exchanges on the other) and of the real time of
// each, and their ratios. The agent holds sealed SNMPv3 and e-mail settings, as a configured one
// does. Needs the NUT programs.
//
// Sizes run one after another, each with its own engine farm that is stopped before the next
// size starts. Every wait is bounded: a farm whose upsd does not serve every device, or a cycle
// that does not end, reports an error instead of hanging.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "dpapi/sealed_store.h"
#include "platform/process.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorda::app::App;

constexpr auto kCycleBound = 60s;  // far above any healthy cycle of the largest size
constexpr int kExchangeTimeoutSec = 3;

// CPU of every thread of this process, in ms.
double processCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double wallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The protocol work of one reading: fresh connection, LIST VAR to its end, LOGOUT, its one reply
// line, close. True when the list ended with END LIST VAR. Every step is bounded.
bool bareExchange(const std::string& addr, const std::string& ups) {
  const auto colon = addr.rfind(':');
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{kExchangeTimeoutSec, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds connect() as well
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
  bool listed = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "LIST VAR " + ups + "\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[8192];
    while (reply.find("END LIST VAR") == std::string::npos && reply.find("ERR ") == std::string::npos) {
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) break;
      reply.append(buf, static_cast<size_t>(got));
    }
    listed = reply.find("END LIST VAR") != std::string::npos;
    const std::string bye = "LOGOUT\n";
    if (::send(fd, bye.data(), bye.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bye.size())) {
      std::string line;
      while (line.find('\n') == std::string::npos) {
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) break;
        line.append(buf, static_cast<size_t>(got));
      }
    }
  }
  ::close(fd);
  return listed;
}

// One App with n dummy devices, its engine running and its loop waiting on a long timer.
struct Farm {
  fs::path root;
  std::unique_ptr<App> app;
  std::jthread loop;
  int n = 0;
  std::string addr;
  std::string error;  // why the farm cannot be measured; empty when it can

  // Readings done by the loop, counted by a wrapper around the upsd reader: the cycle's end is
  // seen without polling the App's state (which would contend with the cycle for its lock).
  std::mutex mu;
  std::condition_variable cv;
  long readings = 0;
  long target = 0;  // the waiter is woken once, when the count reaches it

  explicit Farm(int devices) : n(devices) {
    char tmpl[] = "/tmp/vbench-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    root = tmpl;
    vorda::platform::LaunchOptions lo;
    lo.argv = {(fs::path(__FILE__).parent_path().parent_path() / "scripts" / "engine-farm").string(), root.string()};
    if (vorda::platform::runCaptured(lo, 60s).exitCode != 0) throw std::runtime_error("engine farm failed");
    std::ofstream(root / "agent_config.json") << "{\"gateway_id\":\"bench\",\"snmp_auto_lan\":false,\"poll_interval_sec\":86400}";
    // Stored settings, sealed with a key of the farm's own (never the user's).
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    vorda::dpapi::SnmpV3Credentials v3;
    v3.Enabled = true;
    v3.SecName = "benchuser";
    v3.AuthPassword = "bench-auth-pass";
    v3.PrivPassword = "bench-priv-pass";
    if (!vorda::dpapi::SaveSnmpV3Credentials(root, v3) ||
        !vorda::dpapi::SaveSmtpCredentials(root, false, "127.0.0.1", 2525, "none", "bench", "bench-mail-pass",
                                           "bench@localhost", "ops@localhost"))
      throw std::runtime_error("the sealed settings could not be stored");
    vorda::app::DeviceList list;
    for (int i = 1; i <= n; ++i) {
      const fs::path dev = root / ("d" + std::to_string(i) + ".dev");
      std::ofstream(dev) << "ups.mfr: Maker\nups.model: Bench\nups.serial: BN" << 100000 + i
                         << "\ninput.voltage: 230.0\noutput.voltage: 230.0\nups.load: 20\nbattery.charge: 100\n"
                            "ups.status: OL\n";
      list.push_back({"ups" + std::to_string(i), "COM (bench)", "dummy-ups", dev.string(),
                      vorda::nutmanager::makeOptions({{"desc", "bench"}})});
    }
    vorda::app::AppOptions o;
    o.appRoot = root.string();
    o.traceToStdout = false;
    auto nb = vorda::app::defaultMonitorHooks();
    nb.collectNut = [this, read = nb.collectNut](const std::string& a, const std::string& gw, const std::string& slot,
                                                 const std::string& desc) {
      auto snap = read(a, gw, slot, desc);
      bool done = false;
      {
        std::lock_guard lk(mu);
        done = ++readings == target;
      }
      // Waking the waiter on every reading would charge its wake-ups to the cycle.
      if (done) cv.notify_all();
      return snap;
    };
    o.monitorHooks = std::move(nb);
    app = App::NewApp(o);
    vorda::Status started = app->manager().WriteConfigs(list);
    if (started) started = app->manager().StartEngine(list);
    if (!started) {
      error = "engine did not start: " + started.error().message();
      return;
    }
    addr = app->manager().UpsdAddr();

    // Every device must answer a bare exchange before the App waits for its drivers: a server
    // that serves no client would cost 3 s per device and pass.
    const auto until = std::chrono::steady_clock::now() + 30s;
    int ready = 0;
    while (ready < n && std::chrono::steady_clock::now() < until) {
      if (bareExchange(addr, "ups" + std::to_string(ready + 1))) {
        ++ready;
      } else {
        std::this_thread::sleep_for(100ms);
      }
    }
    if (ready < n) {
      error = "upsd at " + addr + " served only " + std::to_string(ready) + " of " + std::to_string(n) +
              " devices within 30 s";
      return;
    }
    {
      auto op = app->holdOperationLock();
      app->collectDevicesAfterEngineStart(list, "bench", {}, {});
    }
    app->replaceDevices(list);
    loop = std::jthread([this](std::stop_token st) { app->monitoringLoop(st); });
  }
  ~Farm() {
    if (loop.joinable()) {
      loop.request_stop();
      loop.join();
    }
    app.reset();  // stops the engine
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // One full cycle, tail included; false when it did not end within the bound.
  bool cycle() {
    std::unique_lock lk(mu);
    target = readings + n;
    lk.unlock();
    app->triggerFastPoll("bench");
    lk.lock();
    if (!cv.wait_for(lk, kCycleBound, [&] { return readings >= target; })) return false;
    lk.unlock();
    auto op = app->holdOperationLock();  // the cycle's tail ends before the lock comes free
    return true;
  }

  // The bare exchanges for every device; false when one failed.
  bool bare(std::string* failed) {
    for (int i = 1; i <= n; ++i) {
      const std::string name = "ups" + std::to_string(i);
      if (!bareExchange(addr, name)) {
        *failed = name;
        return false;
      }
    }
    return true;
  }
};

// The farm of the size being measured; a new size stops the previous farm first.
Farm* farm(benchmark::State& state) {
  static std::unique_ptr<Farm> current;
  const int n = static_cast<int>(state.range(0));
  if (!current || current->n != n) {
    current.reset();
    try {
      current = std::make_unique<Farm>(n);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return nullptr;
    }
  }
  if (!current->error.empty()) {
    state.SkipWithError(current->error.c_str());
    return nullptr;
  }
  return current.get();
}

// One cycle, then the bare exchanges, per iteration; medians of both.
void BM_CycleVsBare(benchmark::State& state) {
  Farm* f = farm(state);
  if (!f) return;
  std::string failed;
  if (!f->cycle() || !f->bare(&failed)) {  // warm-up: first loads, first history rows
    state.SkipWithError("the warm-up round failed");
    return;
  }
  std::vector<double> oursCpu, bareCpu, oursMs, bareMs;
  for (auto _ : state) {
    const double c0 = processCpuMs(), w0 = wallMs();
    if (!f->cycle()) {
      state.SkipWithError("a poll cycle did not end within the bound");
      return;
    }
    const double c1 = processCpuMs(), w1 = wallMs();
    if (!f->bare(&failed)) {
      state.SkipWithError(("bare exchange failed for " + failed).c_str());
      return;
    }
    const double c2 = processCpuMs(), w2 = wallMs();
    oursCpu.push_back(c1 - c0);
    bareCpu.push_back(c2 - c1);
    oursMs.push_back(w1 - w0);
    bareMs.push_back(w2 - w1);
  }
  const double oc = median(oursCpu), bc = median(bareCpu), ow = median(oursMs), bw = median(bareMs);
  state.counters["ours_cpu_ms"] = oc;
  state.counters["bare_cpu_ms"] = bc;
  state.counters["cpu_ratio"] = bc > 0 ? oc / bc : 0;
  state.counters["ours_ms"] = ow;
  state.counters["bare_ms"] = bw;
  state.counters["wall_ratio"] = bw > 0 ? ow / bw : 0;
}

// Size by size, so each farm is stopped before the next starts.
BENCHMARK(BM_CycleVsBare)->Arg(1)->MinTime(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CycleVsBare)->Arg(16)->MinTime(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CycleVsBare)->Arg(64)->MinTime(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
