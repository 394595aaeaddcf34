// The SMI parser over the MIB corpus (Debian's libsnmp-base modules and our UPS module), next to
// smidump -f identifiers over the same files. Each side runs once as a process of its own, so
// that wall time and peak memory (ru_maxrss) are measured alike; the goal is at most half of
// smidump's time. Google Benchmark adds the in-process parse time per corpus.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mibstore/smi_parser.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vorda::mibstore::ParseMibContent;
using vorda::mibstore::SymbolTable;

std::vector<fs::path> corpus() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/share/snmp/mibs", ec))
    if (e.is_regular_file() && e.path().extension() == ".txt") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  files.push_back(fs::path(VORDA_SOURCE_DIR) / "tests/fixtures/mibs/UPS-MIB.txt");
  return files;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Imports every file in turn, each with the symbols of those before it, as the agent does.
size_t parseAll(const std::vector<fs::path>& files) {
  SymbolTable known;
  size_t objects = 0;
  for (const auto& f : files) {
    auto m = ParseMibContent(f.string(), readAll(f), "", std::span(&known, 1));
    if (!m) continue;
    objects += m->Objects.size() + m->Traps.size();
    known.insert(m->Symbols.begin(), m->Symbols.end());
  }
  return objects;
}

struct Run {
  double ms = 0;     // wall time
  double cpuMs = 0;  // user + system time of the child
  long peakKiB = 0;  // VmHWM at exit, -1 when it could not be read
  int status = -1;
};

long vmHwmKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return -1;
}

// Runs argv[0] with the arguments once and reads its peak resident set at its exit (a ptrace exit
// stop: ru_maxrss would also count the launching process's memory, which the child inherits).
Run runOnce(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  Run r;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execve(av[0], av.data(), ev.data());
    _exit(127);
  }
  if (pid < 0) return r;
  int st = 0;
  bool optionsSet = false;
  struct rusage ru {};
  while (wait4(pid, &st, 0, &ru) == pid) {
    if (WIFEXITED(st) || WIFSIGNALED(st)) {
      r.cpuMs = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
      break;
    }
    if (!WIFSTOPPED(st)) continue;
    int sig = WSTOPSIG(st);
    if (!optionsSet && sig == SIGTRAP) {
      ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT));
      optionsSet = true;
      sig = 0;
    } else if (sig == SIGTRAP && (st >> 16) == PTRACE_EVENT_EXIT) {
      r.peakKiB = vmHwmKiB(pid);
      sig = 0;
    }
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(sig)));
  }
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

void BM_ParseCorpus(benchmark::State& state) {
  const auto files = corpus();
  size_t defs = 0;
  for (auto _ : state) defs = parseAll(files);
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["objects_and_traps"] = static_cast<double>(defs);
}
BENCHMARK(BM_ParseCorpus)->Unit(benchmark::kMillisecond);

// A large generated module of n object types (each with an enumeration, units and a two-line
// description, a comment before it) and a notification for every tenth: about 460 bytes an
// object, so 3,000 make some 1.4 MB and 15,000 some 7 MB.
fs::path writeLargeModule(const fs::path& dir, const std::string& name, int n) {
  std::string t = name + R"( DEFINITIONS ::= BEGIN

IMPORTS
    MODULE-IDENTITY, OBJECT-TYPE, NOTIFICATION-TYPE, Integer32, enterprises
        FROM SNMPv2-SMI
    DisplayString
        FROM SNMPv2-TC;

bigMib MODULE-IDENTITY
    LAST-UPDATED "202601010000Z"
    ORGANIZATION "Example"
    CONTACT-INFO "nobody"
    DESCRIPTION "A large generated module."
    ::= { enterprises 99999 }

bigObjects OBJECT IDENTIFIER ::= { bigMib 1 }
bigTraps   OBJECT IDENTIFIER ::= { bigMib 2 }
)";
  for (int i = 1; i <= n; ++i) {
    const std::string k = std::to_string(i);
    t += "\n-- Value number " + k + " of the generated module; the comment is long enough to count.\n";
    t += "bigValue" + k + " OBJECT-TYPE\n    SYNTAX      INTEGER { normal(1), warning(2), critical(" +
         std::to_string(i + 2) + ") }\n    UNITS       \"0.1 Volts\"\n    MAX-ACCESS  read-only\n    STATUS      current\n";
    t += "    DESCRIPTION\n        \"The present value number " + k +
         " of the generated device. It is read on every\n         poll cycle and shown on the dashboard as it "
         "stands.\"\n    ::= { bigObjects " + k + " }\n";
    if (i % 10 == 0)
      t += "\nbigAlarm" + k + " NOTIFICATION-TYPE\n    OBJECTS     { bigValue" + k +
           " }\n    STATUS      current\n    DESCRIPTION \"Value " + k +
           " crossed its threshold: battery low.\"\n    ::= { bigTraps " + k + " }\n";
  }
  t += "\nEND\n";
  const fs::path p = dir / (name + ".txt");
  std::ofstream(p, std::ios::binary) << t;
  return p;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto files = corpus();
  const fs::path once = fs::read_symlink("/proc/self/exe").parent_path() / "bench_mib_parse_once";
  std::vector<std::string> ours = {once.string()};
  std::vector<std::string> smidump = {"/usr/bin/smidump", "-k", "-f", "identifiers"};
  for (const auto& f : files) {
    ours.push_back(f.string());
    smidump.push_back(f.string());
  }
  const std::string smipath =
      "SMIPATH=" + (fs::path(VORDA_SOURCE_DIR) / "tests/fixtures/mibs/smi-base").string() + ":/usr/share/snmp/mibs";
  const bool haveSmidump = fs::exists("/usr/bin/smidump");
  // Each sample is one run over the whole corpus; the two alternate, and the medians of their CPU
  // time (user + system, which load on a shared machine disturbs far less than wall time) are
  // compared.
  // The same with one tiny module: the start-up and exit cost of each program, which this small
  // corpus does not outweigh; subtracted, it leaves each side's parse work.
  const std::string tiny = (fs::path(VORDA_SOURCE_DIR) / "tests/fixtures/mibs/smi-base/SNMPv2-CONF").string();
  const std::vector<std::string> oursTiny = {once.string(), tiny};
  const std::vector<std::string> smidumpTiny = {"/usr/bin/smidump", "-k", "-f", "identifiers", tiny};
  constexpr int kSamples = 31;
  std::vector<double> oursMs, refMs, oursBaseMs, refBaseMs, oursWall, refWall;
  long oursPeak = 0, refPeak = 0;
  int oursStatus = 0, refStatus = 0;
  for (int i = 0; i < kSamples; ++i) {
    oursBaseMs.push_back(runOnce(oursTiny, {}).cpuMs);
    const Run o = runOnce(ours, {});
    oursMs.push_back(o.cpuMs);
    oursWall.push_back(o.ms);
    oursPeak = std::max(oursPeak, o.peakKiB);
    oursStatus |= o.status;
    if (!haveSmidump) continue;
    refBaseMs.push_back(runOnce(smidumpTiny, {smipath}).cpuMs);
    const Run s = runOnce(smidump, {smipath});
    refMs.push_back(s.cpuMs);
    refWall.push_back(s.ms);
    refPeak = std::max(refPeak, s.peakKiB);
    refStatus |= s.status;
  }
  std::printf("mib corpus: %zu files, %d runs of each, medians per run over the whole corpus\n", files.size(),
              kSamples);
  std::printf("  ours (bench_mib_parse_once):   CPU %6.2f ms, wall %6.2f ms, peak %ld KiB, status %d\n",
              median(oursMs), median(oursWall), oursPeak, oursStatus);
  if (!haveSmidump) {
    std::printf("  smidump not installed (Debian package smitools): no comparison\n");
    return 0;
  }
  std::printf("  smidump -k -f identifiers:     CPU %6.2f ms, wall %6.2f ms, peak %ld KiB, status %d\n",
              median(refMs), median(refWall), refPeak, refStatus);
  std::printf("  time ratio ours/smidump, whole runs:           %.2f\n", median(oursMs) / median(refMs));
  const double oursNet = median(oursMs) - median(oursBaseMs), refNet = median(refMs) - median(refBaseMs);
  std::printf("  start-up with one tiny module: CPU ours %.2f ms, smidump %.2f ms\n", median(oursBaseMs), median(refBaseMs));
  std::printf("  time ratio ours/smidump, without start-up:     %.2f (goal <= 0.50)\n", refNet > 0 ? oursNet / refNet : 0.0);

  // Peak memory on large inputs: each program once per file, three times, the highest peak kept.
  char tmpl[] = "/tmp/vorda-mib-bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 0;
  const fs::path dir(tmpl);
  std::printf("large generated modules, peak resident memory (highest of 3 runs each):\n");
  for (const auto& [name, n] : {std::pair<std::string, int>{"BIG1-MIB", 3000}, {"BIG5-MIB", 15000}}) {
    const fs::path f = writeLargeModule(dir, name, n);
    long oursKiB = 0, refKiB = 0;
    double oursCpu = 0, refCpu = 0;
    for (int i = 0; i < 3; ++i) {
      const Run o = runOnce({once.string(), f.string()}, {});
      const Run r = runOnce({"/usr/bin/smidump", "-k", "-f", "identifiers", f.string()}, {smipath});
      oursKiB = std::max(oursKiB, o.peakKiB);
      refKiB = std::max(refKiB, r.peakKiB);
      oursCpu = o.cpuMs;
      refCpu = r.cpuMs;
    }
    std::printf("  %s (%.1f MB): ours %ld KiB, smidump %ld KiB, ratio %.2f (goal <= 2.00); CPU ours %.0f ms, smidump %.0f ms\n",
                name.c_str(), static_cast<double>(fs::file_size(f)) / 1e6, oursKiB, refKiB,
                refKiB > 0 ? static_cast<double>(oursKiB) / static_cast<double>(refKiB) : 0.0, oursCpu, refCpu);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
