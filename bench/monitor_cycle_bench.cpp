// Cost of one poll cycle for 1, 16 and 64 dummy-ups devices behind one upsd, next to the bare
// LIST VAR exchanges with the same server for the same devices. Wall time per iteration; the
// counter cpu_ms is the whole process's CPU per iteration. Needs the NUT programs (engine farm).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "platform/process.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorda::app::App;

double processCpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// One App with n dummy devices, its engine running and its loop waiting on a long timer.
struct Farm {
  fs::path root;
  std::unique_ptr<App> app;
  std::jthread loop;
  int n = 0;

  explicit Farm(int devices) : n(devices) {
    char tmpl[] = "/tmp/vbench-XXXXXX";
    root = ::mkdtemp(tmpl);
    vorda::platform::LaunchOptions lo;
    lo.argv = {(fs::path(__FILE__).parent_path().parent_path() / "scripts" / "engine-farm").string(), root.string()};
    if (vorda::platform::runCaptured(lo, 60s).exitCode != 0) throw std::runtime_error("engine farm failed");
    std::ofstream(root / "agent_config.json") << "{\"gateway_id\":\"bench\",\"poll_interval_sec\":86400}";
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
    app = App::NewApp(o);
    (void)app->manager().InitDirs();
    (void)app->manager().WriteConfigs(list);
    (void)app->manager().StartEngine(list);
    {
      auto op = app->holdOperationLock();
      app->collectDevicesAfterEngineStart(list, "bench", {}, {});
    }
    app->replaceDevices(list);
    loop = std::jthread([this](std::stop_token st) { app->monitoringLoop(st); });
  }
  ~Farm() {
    loop.request_stop();
    loop.join();
    app.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  double lastStamp() {
    auto s = app->latestSnapshots();
    auto it = s.find("ups" + std::to_string(n));
    return it == s.end() ? 0 : it->second.Timestamp;
  }

  void cycle() {
    const double before = lastStamp();
    app->triggerFastPoll("bench");
    while (lastStamp() == before) std::this_thread::sleep_for(50us);
    auto op = app->holdOperationLock();  // the cycle's tail ends before the lock comes free
  }
};

std::map<int, std::unique_ptr<Farm>>& farms() {
  static std::map<int, std::unique_ptr<Farm>> f;
  return f;
}
Farm& farm(int n) {
  auto& f = farms()[n];
  if (!f) f = std::make_unique<Farm>(n);
  return *f;
}

// LIST VAR of one device over a fresh connection, as the reader does.
void bareExchange(const std::string& addr, const std::string& ups) {
  const auto colon = addr.rfind(':');
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "LIST VAR " + ups + "\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[8192];
    while (reply.find("END LIST VAR") == std::string::npos && reply.find("ERR ") == std::string::npos) {
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) break;
      reply.append(buf, static_cast<size_t>(got));
    }
    const std::string bye = "LOGOUT\n";
    ::send(fd, bye.data(), bye.size(), MSG_NOSIGNAL);
  }
  ::close(fd);
}

void BM_PollCycle(benchmark::State& state) {
  Farm& f = farm(static_cast<int>(state.range(0)));
  const double cpu0 = processCpuMs();
  for (auto _ : state) f.cycle();
  state.counters["cpu_ms"] = (processCpuMs() - cpu0) / static_cast<double>(state.iterations());
}

void BM_BareExchanges(benchmark::State& state) {
  Farm& f = farm(static_cast<int>(state.range(0)));
  const std::string addr = f.app->manager().UpsdAddr();
  const double cpu0 = processCpuMs();
  for (auto _ : state) {
    for (int i = 1; i <= f.n; ++i) bareExchange(addr, "ups" + std::to_string(i));
  }
  state.counters["cpu_ms"] = (processCpuMs() - cpu0) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_PollCycle)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareExchanges)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
