// Cost of one poll cycle for 1, 16 and 64 dummy-ups devices behind one upsd, next to the bare
// protocol exchanges a reading must make with the same server for the same devices (a fresh
// connection per device, LIST VAR, LOGOUT and its one reply line, close). Wall time per
// iteration; the counter cpu_ms is this process's CPU per iteration. Needs the NUT programs.
//
// Sizes run one after another, each with its own engine farm that is stopped before the next
// size starts. Every wait is bounded: a farm whose upsd does not serve every device, or a cycle
// that does not end, reports an error instead of hanging.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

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
#include "platform/process.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorda::app::App;

constexpr auto kCycleBound = 60s;  // far above any healthy cycle of the largest size
constexpr int kExchangeTimeoutSec = 3;

double processCpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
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

  explicit Farm(int devices) : n(devices) {
    char tmpl[] = "/tmp/vbench-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    root = tmpl;
    vorda::platform::LaunchOptions lo;
    lo.argv = {(fs::path(__FILE__).parent_path().parent_path() / "scripts" / "engine-farm").string(), root.string()};
    if (vorda::platform::runCaptured(lo, 60s).exitCode != 0) throw std::runtime_error("engine farm failed");
    std::ofstream(root / "agent_config.json") << "{\"gateway_id\":\"bench\",\"snmp_auto_lan\":false,\"poll_interval_sec\":86400}";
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
      {
        std::lock_guard lk(mu);
        ++readings;
      }
      cv.notify_all();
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
    const long target = readings + n;
    lk.unlock();
    app->triggerFastPoll("bench");
    lk.lock();
    if (!cv.wait_for(lk, kCycleBound, [&] { return readings >= target; })) return false;
    lk.unlock();
    auto op = app->holdOperationLock();  // the cycle's tail ends before the lock comes free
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

void BM_PollCycle(benchmark::State& state) {
  Farm* f = farm(state);
  if (!f) return;
  const double cpu0 = processCpuMs();
  for (auto _ : state) {
    if (!f->cycle()) {
      state.SkipWithError("a poll cycle did not end within the bound");
      break;
    }
  }
  if (state.iterations() > 0)
    state.counters["cpu_ms"] = (processCpuMs() - cpu0) / static_cast<double>(state.iterations());
}

void BM_BareExchanges(benchmark::State& state) {
  Farm* f = farm(state);
  if (!f) return;
  std::vector<std::string> names;
  for (int i = 1; i <= f->n; ++i) names.push_back("ups" + std::to_string(i));
  const double cpu0 = processCpuMs();
  for (auto _ : state) {
    for (const auto& name : names) {
      if (!bareExchange(f->addr, name)) {
        state.SkipWithError(("bare exchange failed for " + name).c_str());
        break;
      }
    }
  }
  if (state.iterations() > 0)
    state.counters["cpu_ms"] = (processCpuMs() - cpu0) / static_cast<double>(state.iterations());
}

// Registered size by size, so each farm serves both measurements and is stopped before the next.
BENCHMARK(BM_PollCycle)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareExchanges)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollCycle)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareExchanges)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
// upsd counts every driver and its listener against MAXCONN 64: 62 devices leave one client slot.
BENCHMARK(BM_PollCycle)->Arg(62)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareExchanges)->Arg(62)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollCycle)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareExchanges)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
