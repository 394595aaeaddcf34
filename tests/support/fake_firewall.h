#pragma once
// Scripted stand-ins for the host firewall's programs, in a fresh folder that a test puts on the
// search path (and nothing else): `ufw`, `pkexec` and `systemctl`. Each records its argv, one
// line per call ("prog|arg1|arg2"), in calls.txt; nothing they do reaches the host's firewall.
//
//   ufw status verbose   prints status.txt (refused with root's error unless as root)
//   ufw allow P/udp comment NAME
//                        appends "P/udp ALLOW IN Anywhere # NAME" to status.txt (refused when
//                        refuseAllow is set, or unless as root)
//   pkexec PROGRAM ARGS  exit 126 when the operator declines, else runs PROGRAM as root
//   systemctl is-active snmptrapd
//                        prints systemctlAnswer, exit 0 only for "active"
// "As root" means: notRoot is clear, or the call came through pkexec.

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace vorda::test {

class FakeFirewallBin {
 public:
  FakeFirewallBin();

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string searchPath() const { return dir_.path().string(); }

  // Without ufw: the host has no firewall.
  void removeUfw();
  void setStatus(const std::string& verboseStatus);
  std::string status() const;
  void setNotRoot(bool on);
  void setRefuseAllow(bool on);
  void setDecline(bool on);
  void setSystemctlAnswer(const std::string& answer);
  // Lines "prog|arg1|arg2...", in call order.
  std::vector<std::string> calls() const;

  static std::string activeStatus(const std::string& rules = "");
  static std::string inactiveStatus() { return "Status: inactive\n"; }

 private:
  void flag(const char* name, bool on);
  TempDir dir_;
};

}  // namespace vorda::test
