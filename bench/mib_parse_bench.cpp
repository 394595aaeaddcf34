// The SMI parser over the MIB corpus (Debian's libsnmp-base modules and our UPS module), next to
// smidump -f identifiers over the same files. Each side runs once as a process of its own, so
// that wall time and peak memory (ru_maxrss) are measured alike; the goal is at most half of
// smidump's time. Google Benchmark adds the in-process parse time per corpus.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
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
    auto m = ParseMibContent(f.string(), readAll(f), "", {known});
    if (!m) continue;
    objects += m->Objects.size() + m->Traps.size();
    known.insert(m->Symbols.begin(), m->Symbols.end());
  }
  return objects;
}

struct Run {
  double ms = 0;
  long peakKiB = 0;
  int status = -1;
};

Run runOnce(std::vector<std::string> argv, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Run r;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data()) == 0) {
    struct rusage ru {};
    if (wait4(pid, &r.status, 0, &ru) == pid) r.peakKiB = ru.ru_maxrss;
  }
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&fa);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--parse-corpus-once") == 0) return parseAll(corpus()) > 0 ? 0 : 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto files = corpus();
  std::vector<std::string> smidump = {"/usr/bin/smidump", "-k", "-f", "identifiers"};
  for (const auto& f : files) smidump.push_back(f.string());
  const std::string smipath =
      "SMIPATH=" + (fs::path(VORDA_SOURCE_DIR) / "tests/fixtures/mibs/smi-base").string() + ":/usr/share/snmp/mibs";
  const Run ours = runOnce({fs::read_symlink("/proc/self/exe").string(), "--parse-corpus-once"}, {});
  std::printf("mib corpus: %zu files\n", files.size());
  std::printf("  ours (one process):                 %8.1f ms, peak %ld KiB, status %d\n", ours.ms, ours.peakKiB,
              ours.status);
  if (!fs::exists("/usr/bin/smidump")) {
    std::printf("  smidump not installed (Debian package smitools): no comparison\n");
    return 0;
  }
  const Run ref = runOnce(smidump, {smipath});
  std::printf("  smidump -f identifiers (one process): %6.1f ms, peak %ld KiB, status %d\n", ref.ms, ref.peakKiB,
              ref.status);
  std::printf("  time ratio ours/smidump: %.2f (goal <= 0.50)\n", ref.ms > 0 ? ours.ms / ref.ms : 0.0);
  return 0;
}
