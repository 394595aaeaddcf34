// A small agent stand-in for the page tests: the real shell with one bound method.
//   page_host <page.html> <runtime folder> [--show]
// Prints "READY <port> <launch-url file>" once serving. With --show it acts as if a display
// were there and prints "OPEN <path>" for what it would hand to xdg-open. "Echo" answers {"echo": args} and then
// sends the page event "dashboard-fast-refresh" with the arguments. SIGTERM ends it with 0.

#include <cstdio>
#include <iostream>

#include "shell/shell.h"

using vorda::Result;
using vorda::shell::Json;
using vorda::shell::Shell;
using vorda::shell::ShellOptions;

int main(int argc, char** argv) {
  const bool showWindow = argc == 4 && std::string(argv[3]) == "--show";
  if (argc != 3 && !showWindow) {
    std::cerr << "usage: page_host <page.html> <runtime folder> [--show]\n";
    return 2;
  }
  ShellOptions o;
  o.title = "VordaAgent v1.0 (Powered by NUT Driver)";
  o.pagePath = argv[1];
  o.iconPath = VORDA_ICON;
  o.runtimeDir = argv[2];
  o.startHidden = !showWindow;
  o.display = showWindow;
  o.launcher = [](const std::vector<std::string>& args) -> vorda::Status {
    if (args.size() == 2) std::cout << "OPEN " << args[1] << std::endl;
    return {};
  };
  o.log = [](const std::string& line) { std::cerr << line << "\n"; };
  o.onStartup = [](Shell& s) {
    std::cout << "READY " << s.port() << " " << s.launchFile().string() << std::endl;
  };
  Shell shell(std::move(o));
  auto bound = shell.bind("Echo", [&shell](const Json& args) -> Result<Json> {
    shell.emit("dashboard-fast-refresh", args);
    return Json{{"echo", args}};
  });
  if (!bound) {
    std::cerr << bound.error().message() << "\n";
    return 1;
  }
  auto st = shell.run();
  if (!st) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }
  return 0;
}
