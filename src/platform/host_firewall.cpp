/*
 * Tells whether ufw lets inbound UDP reach a port, and adds a rule on request. probe() does the
 * looking: it asks ufw for its status and turns to the configuration file when that gives no
 * listing. udpRuleState hands a listing to ufwStatusAllowsUdp, where ruleLineVerdict judges the
 * lines in order and portListCovers the port words in them. addUdpRule probes first and then
 * writes through runAsRoot. No probe result is kept in the object, so a later call sees changes
 * made in between.
 */
#include "platform/host_firewall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/gofmt.h"
#include "common/text.h"

namespace vorda::platform {
namespace {

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::optional<int> portNumber(std::string_view s) {
  int v = 0;
  if (s.empty() || s.size() > 5) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requiring the whole word to be used up keeps text such as "53x" from passing as port 53; "-1"
  // parses but falls to the range test.
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > 65535) return std::nullopt;
  return v;
}

// What one destination word of ufw's listing says of the port: nullopt when it is not a port
// list ("Anywhere" included), else whether the port is one of its entries or ranges.
std::optional<bool> portListCovers(std::string_view list, int port) {
  // A match does not end the walk, because a later entry that is no port still makes the whole
  // word nullopt. For "80,8000:8010" and port 8005, 80 does not match, then 8000 <= 8005 <= 8010
  // does, so the result is true.
  bool covers = false;
  while (true) {
    const size_t comma = list.find(',');
    const std::string_view entry = list.substr(0, comma);
    const size_t colon = entry.find(':');
    if (colon == std::string_view::npos) {
      auto p = portNumber(entry);
      if (!p) return std::nullopt;
      covers = covers || *p == port;
    } else {
      auto lo = portNumber(entry.substr(0, colon));
      auto hi = portNumber(entry.substr(colon + 1));
      if (!lo || !hi) return std::nullopt;
      covers = covers || (*lo <= port && port <= *hi);
    }
    if (comma == std::string_view::npos) return covers;
    list.remove_prefix(comma + 1);
  }
}

enum class Verdict { NotAbout, Allows, Blocks };

// One line of the rule table.
Verdict ruleLineVerdict(const std::string& line, int port) {
  const auto w = words(line);
  size_t action = w.size();
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] == "ALLOW" || w[i] == "DENY" || w[i] == "REJECT" || w[i] == "LIMIT") {
      action = i;
      break;
    }
  }
  // The words before the action are the destination. The table's heading has no action word in
  // capitals, so it ends here too.
  if (action == 0 || action == w.size()) return Verdict::NotAbout;
  // Outbound and forwarded rules say nothing of inbound traffic. An action without a direction
  // word counts as inbound.
  if (action + 1 < w.size() && (w[action + 1] == "OUT" || w[action + 1] == "FWD")) return Verdict::NotAbout;
  bool covers = false;
  for (size_t i = 0; i < action; ++i) {
    if (w[i] == "(v6)") continue;
    if (w[i] == "on") {
      // Skipped so that an interface name is not taken for a destination.
      ++i;  // the interface name
      continue;
    }
    std::string_view dest = w[i];
    std::string_view proto;
    if (const size_t slash = dest.find('/'); slash != std::string_view::npos) {
      proto = dest.substr(slash + 1);
      dest = dest.substr(0, slash);
    }
    if (!proto.empty() && proto != "udp" && proto != "tcp") continue;  // an address with a prefix length
    if (dest == "Anywhere") {
      if (proto != "tcp") covers = true;
      continue;
    }
    // A rule without a protocol covers UDP as well: for port 3493, "3493" and "3493/udp" match
    // while "3493/tcp" does not.
    if (auto c = portListCovers(dest, port); c && *c && proto != "tcp") covers = true;
  }
  if (!covers) return Verdict::NotAbout;
  return (w[action] == "ALLOW" || w[action] == "LIMIT") ? Verdict::Allows : Verdict::Blocks;
}

bool isExecutableFile(const std::string& path) {
  // Folders can carry the execute bit too, hence the test for a regular file. stat follows
  // symbolic links, so a link to a program counts.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

CommandRunner systemCommandRunner() {
  return [](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    LaunchOptions o;
    o.argv = argv;
    return runCaptured(std::move(o), timeout);
  };
}

bool processIsRoot() { return ::geteuid() == 0; }

std::string defaultProgramSearchPath() {
  const char* path = std::getenv("PATH");
  std::string out = path ? path : "";
  if (!out.empty()) out += ":";
  return out + "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
}

std::string findProgramOnPath(const std::string& name, const std::string& searchPath) {
  // A name with a slash would be a path and could lead out of the searched folders.
  if (name.empty() || name.find('/') != std::string::npos) return {};
  size_t start = 0;
  while (start <= searchPath.size()) {
    size_t end = searchPath.find(':', start);
    if (end == std::string::npos) end = searchPath.size();
    const std::string dir = searchPath.substr(start, end - start);
    // Relative entries (the working folder among them) are never searched.
    if (!dir.empty() && dir.front() == '/') {
      const std::string candidate = (std::filesystem::path(dir) / name).string();
      if (isExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

HostFirewall::HostFirewall(HostFirewallOptions options) : opts_(std::move(options)) {
  // Filled in once here, so the other methods can call the runner without testing it; calling an
  // empty std::function throws.
  if (!opts_.run) opts_.run = systemCommandRunner();
  if (opts_.searchPath.empty()) opts_.searchPath = defaultProgramSearchPath();
}

RunResult HostFirewall::runAsRoot(std::vector<std::string> argv) const {
  if (opts_.elevated) return opts_.run(argv, opts_.consentTimeout);
  const std::string pkexec = findProgram("pkexec");
  if (pkexec.empty()) {
    RunResult r;
    r.succeeded = fail("pkexec is not installed: administrator rights cannot be requested");
    return r;
  }
  // pkexec takes the program and its arguments after its own name, so the rest of argv stays
  // unchanged.
  argv.insert(argv.begin(), pkexec);
  return opts_.run(argv, opts_.consentTimeout);
}

HostFirewall::Probe HostFirewall::probe() const {
  Probe p;
  const std::string ufw = findProgram("ufw");
  if (ufw.empty()) return p;
  // Never through pkexec: a check must not ask for a password.
  const RunResult r = opts_.run({ufw, "status", "verbose"}, std::chrono::seconds(30));
  if (r.exitCode == 0 && r.output.find("Status: ") != std::string::npos) {
    // An inactive ufw filters nothing, so this returns Kind::None without looking at the
    // configuration file.
    if (r.output.find("Status: active") == std::string::npos) return p;
    p.kind = Kind::Ufw;
    p.rulesRead = true;
    p.status = r.output;
    return p;
  }
  // Only root may list the rules; the configuration file still says whether ufw is on.
  std::ifstream conf(opts_.ufwConf);
  for (std::string line; std::getline(conf, line);) {
    line = trimSpace(line);
    if (!line.starts_with("ENABLED=")) continue;
    std::string v = toLowerAscii(trimSpace(line.substr(8)));
    // Strips one matching pair of quotes, so "yes" in quotes equals a bare yes. The length test
    // keeps a lone quote from matching itself.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    if (v == "yes") p.kind = Kind::Ufw;
  }
  // rulesRead is still false here, which udpRuleState reports as Unknown when ufw is enabled.
  return p;
}

HostFirewall::Kind HostFirewall::detect() const { return probe().kind; }

bool HostFirewall::ufwStatusAllowsUdp(const std::string& status, int port) {
  bool defaultAllow = false;
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    const std::string t = trimSpace(line);
    if (t.starts_with("Default:")) {
      // The direction is part of the search text: "deny (incoming), allow (outgoing)" must not
      // count as allow.
      defaultAllow = t.find("allow (incoming)") != std::string::npos;
      continue;
    }
    // ufw takes the first rule that matches.
    switch (ruleLineVerdict(t, port)) {
      case Verdict::Allows:
        return true;
      case Verdict::Blocks:
        return false;
      case Verdict::NotAbout:
        break;
    }
  }
  // Reached when no line decided about the port, so the default policy applies.
  return defaultAllow;
}

HostFirewall::RuleState HostFirewall::udpRuleState(int port) const {
  if (port < 1 || port > 65535) return RuleState::Absent;
  const Probe p = probe();
  // This test has to come first: rulesRead is also false without a firewall, and that case would
  // otherwise end as Unknown.
  if (p.kind == Kind::None) return RuleState::Present;
  if (!p.rulesRead) return RuleState::Unknown;
  return ufwStatusAllowsUdp(p.status, port) ? RuleState::Present : RuleState::Absent;
}

Status HostFirewall::addUdpRule(const std::string& name, int port) const {
  if (port < 1 || port > 65535) return fail(gofmt("invalid UDP port %d", port));
  if (detect() == Kind::None) return {};
  const std::string ufw = findProgram("ufw");
  // The name is an argv entry of its own, so spaces in it do not split the comment.
  const RunResult r = runAsRoot({ufw, "allow", gofmt("%d/udp", port), "comment", name});
  if (r.exitCode != 0 || !r.succeeded) {
    // A positive exit status is reported first. The error is read only once succeeded is known to
    // hold one; "no result" stands for a negative exit code without an error.
    const std::string why = r.exitCode > 0 ? gofmt("exit status %d", r.exitCode)
                            : r.succeeded  ? std::string("no result")
                                           : r.succeeded.error().message();
    return fail(gofmt("ufw allow %d/udp failed (%s): %s", port, why, trimSpace(r.output)));
  }
  return {};
}

}  // namespace vorda::platform
