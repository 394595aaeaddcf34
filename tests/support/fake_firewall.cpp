/*
 * Writes three shell scripts into a temporary folder that act as the firewall tools, and lets a
 * test steer them through files beside them. The setters write status.txt, systemctl.txt or flag
 * files; the scripts read these on each run and append their arguments to calls.txt, which calls()
 * reads back. The state lives in the folder, not in memory.
 */
#include "support/fake_firewall.h"

#include <fstream>
#include <sstream>

namespace vorda::test {
namespace fs = std::filesystem;
namespace {

// The shared head sets d to the script's own folder, where the state files lie.
void writeScript(const fs::path& p, const std::string& body) {
  writeText(p, "#!/bin/sh\nd=$(dirname \"$0\")\n" + body);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

}  // namespace

FakeFirewallBin::FakeFirewallBin() {
  // For "allow 162/udp comment NAME", $2 is the port and $4 the name, so the line added is
  // "162/udp ALLOW IN Anywhere # NAME" and a later status shows it.
  writeScript(dir() / "ufw", R"S({ printf %s ufw; for a in "$@"; do printf "|%s" "$a"; done; echo; } >> "$d/calls.txt"
if [ -f "$d/not-root" ] && [ -z "$FAKE_AS_ROOT" ]; then
  echo "ERROR: You need to be root to run this script" >&2
  exit 1
fi
case "$1" in
  status) cat "$d/status.txt"; exit 0 ;;
  allow)
    if [ -f "$d/refuse-allow" ]; then echo "ERROR: problem running ufw-init" >&2; exit 1; fi
    echo "$2 ALLOW IN Anywhere # $4" >> "$d/status.txt"
    echo "Rule added"
    exit 0 ;;
esac
echo "ERROR: Invalid syntax" >&2
exit 1
)S");
  // FAKE_AS_ROOT gets the program past the not-root check in ufw. exec replaces the shell, so the
  // caller sees that program's exit code.
  writeScript(dir() / "pkexec", R"S({ printf %s pkexec; for a in "$@"; do printf "|%s" "$a"; done; echo; } >> "$d/calls.txt"
if [ -f "$d/decline" ]; then
  echo "Error executing command as another user: Not authorized" >&2
  exit 126
fi
FAKE_AS_ROOT=1
export FAKE_AS_ROOT
exec "$@"
)S");
  writeScript(dir() / "systemctl", R"S({ printf %s systemctl; for a in "$@"; do printf "|%s" "$a"; done; echo; } >> "$d/calls.txt"
a=$(cat "$d/systemctl.txt" 2>/dev/null || echo inactive)
echo "$a"
[ "$a" = active ]
)S");
  setStatus(inactiveStatus());
}

void FakeFirewallBin::removeUfw() { fs::remove(dir() / "ufw"); }
void FakeFirewallBin::setStatus(const std::string& s) { writeText(dir() / "status.txt", s); }
std::string FakeFirewallBin::status() const { return readText(dir() / "status.txt"); }

// Only the file's presence counts; the scripts test it with -f.
void FakeFirewallBin::flag(const char* name, bool on) {
  if (on) {
    writeText(dir() / name, "");
  } else {
    fs::remove(dir() / name);
  }
}
void FakeFirewallBin::setNotRoot(bool on) { flag("not-root", on); }
void FakeFirewallBin::setRefuseAllow(bool on) { flag("refuse-allow", on); }
void FakeFirewallBin::setDecline(bool on) { flag("decline", on); }
void FakeFirewallBin::setSystemctlAnswer(const std::string& a) { writeText(dir() / "systemctl.txt", a + "\n"); }

std::vector<std::string> FakeFirewallBin::calls() const {
  std::vector<std::string> out;
  std::istringstream in(readText(dir() / "calls.txt"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string FakeFirewallBin::activeStatus(const std::string& rules) {
  return "Status: active\nLogging: on (low)\nDefault: deny (incoming), allow (outgoing), disabled (routed)\n"
         "New profiles: skip\n\nTo                         Action      From\n--                         ------      ----\n"
         "22/tcp                     ALLOW IN    Anywhere\n" +
         rules;
}

}  // namespace vorda::test
