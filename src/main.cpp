// Entry point: parse the command line, then build the application object and run it.

#include <signal.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/app_root.h"
#include "app/command_line.h"

namespace {

int runAgent(bool consoleMode, bool minimizedMode) {
  // The agent's own quit signals are taken synchronously below; no thread may get them first.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGINT);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto app = vorda::app::App::NewApp(vorda::app::resolveAppRoot(), consoleMode, minimizedMode);
  app->startup();
  int sig = 0;
  sigwait(&quit, &sig);
  app->gracefulTeardown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "vorda-agent";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto parsed = vorda::app::parseFlags(vorda::app::agentFlags(), args);
  if (auto d = vorda::app::decideFlags(parsed, program); d.exitCode >= 0) {
    std::fputs(d.stderrText.c_str(), stderr);
    return d.exitCode;
  }
  try {
    return runAgent(parsed.flag("console"), parsed.flag("minimized"));
  } catch (const std::exception& e) {
    char when[64] = {};
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
    std::fprintf(stderr, "%s %s\n", when, e.what());
    return 1;
  }
}
