// SNMP traps through the whole agent: a saved ietf-snmp device served by snmpd, the receiver on
// a free loopback port, and snmptrap sending RFC 1628 on-battery traps. Also the consent launch
// of the real program (`--setup-firewall` under pkexec). The firewall programs the agent finds
// are the scripted stand-ins of FakeFirewallBin, first on its PATH; behind them the refusing
// guards of tests/support/guard-bin: nothing here reaches the host's firewall.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <optional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/sqlite.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "snmp/ber.h"
#include "support/child_process.h"
#include "support/fake_firewall.h"
#include "support/http_client.h"
#include "support/snmpd.h"
#include "support/test_support.h"
#include "trapreceiver/trap_firewall.h"

namespace vorda {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sends SNMP notifications to the running agent over loopback and follows each one into the trace
// log, the event database and the page's event stream. Most tests prepare a root with a saved
// device and a free trap port, start the program, and wait until the receiver listens and the
// device is restored, because a trap from an unregistered address is ignored. The page is reached
// through the launch URL the agent writes, which yields the session cookie for later calls. Checks
// that something did not happen come after a log line or counter shows the datagram was handled.
// The last test drives the firewall code in-process instead.
const std::string kCommunity = "Tr4p-e2e-c0mmunity";
const std::string kOnBattery = "1.3.6.1.2.1.33.2.0.1";

fs::path agentBinary() { return fs::path(VORDA_BINARY_DIR) / "vorda-agent"; }

std::string withFakeFirst(const test::FakeFirewallBin& bin) {
  const char* path = std::getenv("PATH");
  return bin.searchPath() + ":" + (path ? path : "/usr/bin:/bin");
}

// Returns an empty list while the database or its table does not exist, so it can be polled from
// the moment the agent starts. The columns argument has to match the SELECT, as the callers pick
// values by index.
std::vector<std::vector<std::string>> rows(const fs::path& db, const std::string& sql, int columns) {
  std::vector<std::vector<std::string>> out;
  if (!fs::exists(db)) return out;
  auto conn = sqlite::Database::open(db);
  if (!conn) return out;
  auto st = conn->prepare(sql);
  if (!st) return out;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    std::vector<std::string> r;
    for (int i = 0; i < columns; ++i) r.push_back(st->columnText(i).value_or(""));
    out.push_back(std::move(r));
  }
  return out;
}

// The page's event stream, read on a thread of its own until the agent ends it.
class EventStream {
 public:
  // Port and headers are captured by value because the thread outlives the constructor's
  // arguments. The 600 s limit is longer than the waits of the test that uses the stream, so a
  // quiet stream is not cut off early.
  EventStream(int port, test::HttpHeaders headers) {
    thread_ = std::thread([this, port, headers] {
      test::HttpClient c(port, std::chrono::seconds(600));
      std::string buf;
      c.stream("/events", headers, [&](std::string_view data) {
        // Data arrives in arbitrary pieces. An event may come as "event: a\ndata: {" followed by
        // "}\n\n", so bytes are collected and only blocks closed by a blank line are taken out;
        // the rest waits for the next piece.
        buf.append(data);
        size_t end;
        while ((end = buf.find("\n\n")) != std::string::npos) {
          const std::string block = buf.substr(0, end);
          buf.erase(0, end + 2);
          std::string name, payload;
          size_t pos = 0;
          // Goes through the block line by line; the last line has no newline of its own, since
          // the blank line was cut off. Several data lines are joined without a separator: "data:
          // 1" and "data: 2" give "12".
          while (pos < block.size()) {
            size_t nl = block.find('\n', pos);
            const std::string line = block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? block.size() : nl + 1;
            if (line.starts_with("event: ")) name = line.substr(7);
            if (line.starts_with("data: ")) payload += line.substr(6);
          }
          // Only the append needs the lock; the buffer and the parsing belong to this thread
          // alone. Blocks without an event name are dropped.
          std::lock_guard lk(mu_);
          if (!name.empty()) events_.emplace_back(name, payload);
        }
        return true;
      });
    });
  }
  // The callback never asks to stop, so join returns only when the connection ends. The agent
  // therefore has to be stopped before this object goes out of scope.
  ~EventStream() { thread_.join(); }  // the agent's end closes the stream
  // Returns a copy made under the lock, so a caller can walk the list while the reader thread
  // keeps adding to it.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  // Guards events_, which the reader thread appends to and the test's thread copies.
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::thread thread_;
};

class AgentTraps : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, and this holds for each test of the
    // fixture, including those that build their own datagrams.
    if (!fs::exists("/usr/bin/snmptrap")) GTEST_SKIP() << "snmptrap is not installed";
  }

  // A v2c trap gets no acknowledgement, so exit code 0 means only that it was sent; a trap with a
  // wrong community exits 0 too. The empty argument lets snmptrap fill in the uptime, and the
  // integer 95 is the seconds on battery that the recorded details must show.
  test::RunResult snmptrap(const std::string& community, int port) {
    // Keeps net-snmp away from the user's own configuration and from installed MIB files; numeric
    // OIDs need none.
    const std::map<std::string, std::string> env = {{"HOME", root_.path().string()},
                                                    {"SNMPCONFPATH", root_.path().string()},
                                                    {"SNMP_PERSISTENT_DIR", (root_ / "snmp-persist").string()},
                                                    {"MIBS", ""},
                                                    {"MIBDIRS", "/nonexistent"}};
    return test::run({"/usr/bin/snmptrap", "-v", "2c", "-c", community, "127.0.0.1:" + std::to_string(port), "",
                      kOnBattery, "1.3.6.1.2.1.33.1.2.2.0", "i", "95"},
                     20s, env);
  }

  test::TempDir root_;
};

TEST_F(AgentTraps, AnOnBatteryTrapIsRecordedShownAndPolled) {
  test::Snmpd agent(test::Rfc1628State::onMains(), kCommunity);
  test::FakeFirewallBin fw;
  fw.setStatus(test::FakeFirewallBin::activeStatus());  // an active ufw without the trap rule
  auto farm = test::run({(test::sourceDir() / "scripts" / "engine-farm").string(), root_.path().string()});
  ASSERT_EQ(farm.exitCode, 0) << farm.err;
  fs::copy_file(agentBinary(), root_ / "vorda-agent");
  fs::permissions(root_ / "vorda-agent", fs::perms::owner_all);
  const int trapPort = test::freeUdpPort();
  const fs::path state = root_ / "nut-engine/var/state/ups";
  fs::create_directories(state);
  test::writeText(state / "active_devices.json",
                  R"J([{"ups_name": "ups1", "source": "SNMP (127.0.0.1)", "driver": "ietf-snmp", "port": ")J" +
                      agent.target() + R"J(", "options": {"desc": "rack snmp", "snmp_version": "v2c", "community": ")J" +
                      kCommunity + R"J(", "verified_online": "true"}}])J");
  // A poll interval of an hour: a reading inside the test comes from a fast poll.
  test::writeText(root_ / "agent_config.json", R"({"gateway_id": "gw-trap", "poll_interval_sec": 3600, )"
                                               R"("trap_receiver_enabled": true, "trap_listen_port": )" +
                                                   std::to_string(trapPort) + R"(, "snmp_auto_lan": false})");
  fs::create_directories(root_ / "run");
  fs::permissions(root_ / "run", fs::perms::owner_all);
  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", (root_ / "run").string()},
                                                  {"XDG_CONFIG_HOME", (root_ / "config").string()},
                                                  {"DISPLAY", ""},
                                                  {"PATH", withFakeFirst(fw)}};
  auto program = test::Child::start({(root_ / "vorda-agent").string(), "--console"}, root_ / "stdout.txt",
                                    root_ / "stderr.txt", env, root_.path());
  const auto trace = [&] { return test::readText(root_ / "usb_debug_trace.txt"); };
  const fs::path events = state / "trap_events.db";
  // The pattern keeps events found by polling, such as STATUS_CHANGED, out of the result. The
  // order of the columns is the order of the row[0] to row[7] checks below.
  const auto trapRows = [&] {
    return rows(events,
                "SELECT ups_name, source_ip, snmp_version, trap_oid, event_type, severity, summary, details_json "
                "FROM ups_events WHERE event_type LIKE 'SNMP_%'",
                8);
  };

  // Listening, and the device restored (so registered with the receiver).
  ASSERT_TRUE(test::waitUntil(
      [&] {
        // Both lines are searched for in one copy of the log. They can appear in either order, and
        // a trap sent before both are there could be lost or ignored.
        const auto t = trace();
        return t.find("SNMP Trap Receiver listening on UDP 0.0.0.0:" + std::to_string(trapPort)) !=
                   std::string::npos &&
               t.find("Restored 1 previously active UPS device(s)") != std::string::npos;
      },
      90s))
      << trace() << test::readText(root_ / "stderr.txt");
  // Run as root, the agent wrote the missing rule itself, without a prompt.
  if (::geteuid() == 0) {
    // Only a run as root can expect the rule here; without root, writing it needs an authorization
    // that this test does not play through.
    EXPECT_NE(fw.status().find(std::to_string(trapPort) + "/udp ALLOW IN Anywhere # VordaAgent SNMP Traps (UDP-In)"),
              std::string::npos)
        << fw.status();
    for (const auto& call : fw.calls()) EXPECT_FALSE(call.starts_with("pkexec")) << call;
  }

  // The page's session and event stream.
  const std::string launch = test::readText(root_ / "run/vorda-agent/launch-url");
  ASSERT_TRUE(launch.starts_with("http://127.0.0.1:")) << launch;
  const std::string origin = launch.substr(0, launch.find('/', 7));
  const int pagePort = std::stoi(origin.substr(origin.rfind(':') + 1));
  const std::string host = origin.substr(7);
  std::string cookie;
  {
    test::HttpClient c(pagePort);
    // Requests what follows the origin, without the line end of the file. With an origin of 21
    // characters and the last useful character at index 40, the length is 40 + 1 - 21 = 20.
    auto res = c.get(launch.substr(origin.size(), launch.find_last_not_of("\r\n") + 1 - origin.size()),
                     {{"Host", host}});
    ASSERT_TRUE(res);
    const std::string set = res->header("Set-Cookie");
    // Keeps the name and value and cuts the attributes: "name=value; Path=/" becomes "name=value".
    cookie = set.substr(0, set.find(';'));
    ASSERT_FALSE(cookie.empty()) << res->status;
  }
  // Opened before any trap is sent, so that the events the traps cause are seen.
  EventStream stream(pagePort, {{"Host", host}, {"Cookie", cookie}});

  // A wrong community leaves no row.
  {
    const auto r = snmptrap("not-the-community", trapPort);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The log line shows that the trap was handled; only after it does an empty result mean that
    // the trap was refused and not merely late.
    ASSERT_TRUE(test::waitUntil(
        [&] { return trace().find("Trap rejected from 127.0.0.1: unauthorized community string") != std::string::npos; },
        20s))
        << trace();
    EXPECT_TRUE(trapRows().empty());
  }

  // Mains fails; the UPS sends its trap.
  agent.setState(test::Rfc1628State::onBattery());
  {
    // The simulated UPS is already on battery when the trap leaves. The live state in the recorded
    // summary comes from the device, so the reverse order could still show normal power.
    const auto r = snmptrap(kCommunity, trapPort);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  ASSERT_TRUE(test::waitUntil([&] { return !trapRows().empty(); }, 30s)) << trace();
  const auto row = trapRows().front();
  EXPECT_EQ(row[0], "ups1");
  EXPECT_EQ(row[1], "127.0.0.1");
  EXPECT_EQ(row[2], "v2c");
  EXPECT_EQ(row[3], kOnBattery);
  EXPECT_EQ(row[4], "SNMP_TRAP_RECEIVED");
  EXPECT_EQ(row[5], "warning");
  EXPECT_EQ(row[6],
            "UPS Switched to Battery Power (AC Input Interrupted) [Live State: Normal Power -> Running on Battery]");
  const auto details = json::Json::parse(row[7]);
  // The state before comes from the reading taken on mains, the state after from the device once
  // the trap had arrived.
  EXPECT_EQ(details["before_status"], "OL");
  EXPECT_EQ(details["after_status"], "OB");
  // The value given to snmptrap as a bare numeric OID is stored under its MIB name.
  EXPECT_EQ(details["varbinds"]["upsSecondsOnBattery"], 95);
  EXPECT_NE(trace().find("[SNMP TRAP V2C] ups1 (127.0.0.1) -> UPS Switched to Battery Power"), std::string::npos);

  // The page hears of it, then of the fast poll the trap asked for (an hour before the next
  // regular one): the trap's own refresh and then the poll cycle's.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const auto ev = stream.events();
        // Starting at the end of the list means "no trap yet", so nothing is counted then. With
        // the events refresh, trap, refresh, refresh, the trap is at index 1 and two refreshes
        // count; the one before it does not.
        size_t at = ev.size();
        for (size_t i = 0; i < ev.size(); ++i) {
          if (ev[i].first == "snmp-trap-received") at = i;
        }
        size_t refreshes = 0;
        for (size_t i = at; i < ev.size(); ++i) refreshes += ev[i].first == "dashboard-fast-refresh";
        return refreshes >= 2;
      },
      60s))
      << trace();
  {
    const auto ev = stream.events();
    auto it = std::find_if(ev.begin(), ev.end(), [](const auto& e) { return e.first == "snmp-trap-received"; });
    ASSERT_NE(it, ev.end());
    const auto rec = json::Json::parse(it->second);
    EXPECT_EQ(rec["ups_name"], "ups1");
    EXPECT_EQ(rec["event_type"], "SNMP_TRAP_RECEIVED");
    // The pushed record already carries a positive row id, so the page is told of an event that
    // has been given its place in the history.
    EXPECT_GT(rec["id"].get<int64_t>(), 0);
  }

  // Once the device is deleted its address is no longer registered: the next trap is dropped.
  {
    test::HttpClient c(pagePort);
    // Unlike the page load this call also sends the Origin header. The body is a JSON array of the
    // call's arguments, here the device name alone.
    auto res = c.post("/api/call/DeleteDevice", {{"Host", host}, {"Origin", origin}, {"Cookie", cookie}},
                      R"(["ups1"])");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }
  {
    const auto r = snmptrap(kCommunity, trapPort);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  ASSERT_TRUE(test::waitUntil(
      [&] { return trace().find("SNMP Trap ignored from unregistered IP 127.0.0.1:") != std::string::npos; }, 20s))
      << trace();
  // Still the one row of the accepted trap: neither the wrong community nor the trap after the
  // deletion added another. The log line awaited above makes the count final for the latter.
  EXPECT_EQ(trapRows().size(), 1u);

  program.signal(SIGTERM);
  auto code = program.wait(60s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << test::readText(root_ / "stderr.txt");

  // The community never reaches the log, the output or the event history.
  for (const fs::path& p : {root_ / "usb_debug_trace.txt", root_ / "stdout.txt", root_ / "stderr.txt", events}) {
    EXPECT_EQ(test::readText(p).find(kCommunity), std::string::npos) << p;
  }
}

// An SNMPv3 inform from the registered device's address, for the user of the agent's SNMPv3
// settings: the agent is the authoritative engine, so the sender discovers it and gets its
// acknowledgement on the first try; after a restart the engine is the one the sender knew.
TEST_F(AgentTraps, AnSnmpV3InformIsAcknowledgedByTheAgentsOwnEngineAcrossARestart) {
  const std::string user = "ups-informer";
  const std::string authPass = "inform-auth-pass-1";
  const std::string privPass = "inform-priv-pass-2";
  test::Snmpd agent(test::Rfc1628State::onMains(), kCommunity);
  test::FakeFirewallBin fw;
  auto farm = test::run({(test::sourceDir() / "scripts" / "engine-farm").string(), root_.path().string()});
  ASSERT_EQ(farm.exitCode, 0) << farm.err;
  fs::copy_file(agentBinary(), root_ / "vorda-agent");
  fs::permissions(root_ / "vorda-agent", fs::perms::owner_all);
  const int trapPort = test::freeUdpPort();
  const fs::path state = root_ / "nut-engine/var/state/ups";
  fs::create_directories(state);
  test::writeText(state / "active_devices.json",
                  R"J([{"ups_name": "ups1", "source": "SNMP (127.0.0.1)", "driver": "ietf-snmp", "port": ")J" +
                      agent.target() + R"J(", "options": {"snmp_version": "v2c", "community": ")J" + kCommunity +
                      R"J(", "verified_online": "true"}}])J");
  test::writeText(root_ / "agent_config.json", R"({"gateway_id": "gw-inform", "poll_interval_sec": 3600, )"
                                               R"("trap_receiver_enabled": true, "trap_listen_port": )" +
                                                   std::to_string(trapPort) + R"(, "snmp_auto_lan": false})");
  fs::create_directories(root_ / "run");
  fs::permissions(root_ / "run", fs::perms::owner_all);
  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", (root_ / "run").string()},
                                                  {"XDG_CONFIG_HOME", (root_ / "config").string()},
                                                  {"DISPLAY", ""},
                                                  {"PATH", withFakeFirst(fw)}};
  const auto trace = [&] { return test::readText(root_ / "usb_debug_trace.txt"); };
  const std::string listening = "SNMP Trap Receiver listening on UDP 0.0.0.0:" + std::to_string(trapPort);
  // Counts each occurrence, moving on by one character after a match. It is needed because the
  // trace log keeps the lines of earlier runs.
  const auto count = [](const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  };
  // The run number says how often each line must be in the log by now. On the second start a plain
  // search would find the first run's lines and return before the new process listens. The lambda
  // returns a value, so it uses EXPECT_TRUE; ASSERT_TRUE works only in functions returning void.
  const auto startAgent = [&](size_t run) {
    auto child = test::Child::start({(root_ / "vorda-agent").string(), "--console"}, root_ / "stdout.txt",
                                    root_ / "stderr.txt", env, root_.path());
    EXPECT_TRUE(test::waitUntil(
        [&] {
          const auto t = trace();
          return count(t, listening) >= run && count(t, "Restored 1 previously active UPS device(s)") >= run;
        },
        90s))
        << trace() << test::readText(root_ / "stderr.txt");
    return child;
  };
  // The extra options go before the address, where the command expects them. Unlike a trap, an
  // inform waits for its response, so exit code 0 means that the agent acknowledged it.
  const auto inform = [&](std::vector<std::string> extra) {
    const std::map<std::string, std::string> senderEnv = {{"HOME", root_.path().string()},
                                                          {"SNMPCONFPATH", root_.path().string()},
                                                          {"SNMP_PERSISTENT_DIR", (root_ / "snmp-persist").string()},
                                                          {"MIBS", ""},
                                                          {"MIBDIRS", "/nonexistent"}};
    // User, security level, protocols and both passwords must equal the settings saved on the page
    // further down; otherwise the agent could not authenticate or decrypt the message.
    std::vector<std::string> argv{"/usr/bin/snmpinform", "-v", "3", "-u", user, "-l", "authPriv", "-a", "SHA",
                                  "-A", authPass, "-x", "AES", "-X", privPass};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // No retries: only an answer to the first try counts.
    argv.insert(argv.end(), {"-r", "0", "-t", "5", "127.0.0.1:" + std::to_string(trapPort), "0", kOnBattery});
    return test::run(argv, 30s, senderEnv);
  };
  const auto v3Rows = [&] {
    return rows(state / "trap_events.db", "SELECT ups_name, trap_oid FROM ups_events WHERE snmp_version = 'v3'", 2);
  };
  // Text that does not parse gives a null value, so the check for engine_id fails with a readable
  // message and nothing throws.
  const auto storedEngine = [&] {
    auto doc = json::parse(test::readText(state / "snmp_engine.json"));
    return doc ? *doc : json::Json();
  };

  auto program = startAgent(1);
  {
    // The operator saves the SNMPv3 settings on the page.
    const std::string launch = test::readText(root_ / "run/vorda-agent/launch-url");
    ASSERT_TRUE(launch.starts_with("http://127.0.0.1:")) << launch;
    const std::string origin = launch.substr(0, launch.find('/', 7));
    const int pagePort = std::stoi(origin.substr(origin.rfind(':') + 1));
    const std::string host = origin.substr(7);
    test::HttpClient c(pagePort);
    auto res = c.get(launch.substr(origin.size(), launch.find_last_not_of("\r\n") + 1 - origin.size()),
                     {{"Host", host}});
    ASSERT_TRUE(res);
    const std::string set = res->header("Set-Cookie");
    const std::string cookie = set.substr(0, set.find(';'));
    json::Json settings = json::Json::object();
    settings["enabled"] = true;
    settings["sec_level"] = "authPriv";
    settings["sec_name"] = user;
    settings["auth_protocol"] = "SHA";
    settings["auth_password"] = authPass;
    settings["priv_protocol"] = "AES";
    settings["priv_password"] = privPass;
    // The settings object is wrapped in an array because the call takes its arguments as one. The
    // agent is not restarted afterwards, so the running receiver has to take up the new user by
    // itself.
    auto saved = test::HttpClient(pagePort).post("/api/call/SaveSnmpV3Settings",
                                                 {{"Host", host}, {"Origin", origin}, {"Cookie", cookie}},
                                                 json::dump(json::Json::array({settings}), false));
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->body, "\"OK\"");
  }

  // Without an engine ID on the command line the sender first asks the agent for it and then sends
  // the inform.
  const auto first = inform({});
  EXPECT_EQ(first.exitCode, 0) << first.err << trace();
  ASSERT_TRUE(test::waitUntil([&] { return !v3Rows().empty(); }, 30s)) << trace();
  EXPECT_EQ(v3Rows()[0][0], "ups1");
  EXPECT_EQ(v3Rows()[0][1], kOnBattery);
  // Kept for comparison after the restart. In a fresh root the first start counts as boot 1.
  const json::Json engine = storedEngine();
  ASSERT_TRUE(engine.contains("engine_id")) << engine.dump();
  EXPECT_EQ(engine["engine_boots"], 1);

  program.signal(SIGTERM);
  auto code = program.wait(60s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);

  auto again = startAgent(2);
  // SNMPv3 keys are derived from the password and the engine ID, so a new ID would make what a
  // sender has learnt useless. The boot counter must rise instead, as the protocol's time check
  // relies on it.
  EXPECT_EQ(storedEngine()["engine_id"], engine["engine_id"]);
  EXPECT_EQ(storedEngine()["engine_boots"], 2);
  // The sender names the engine it learnt before the restart.
  const auto known = inform({"-e", "0x" + engine["engine_id"].get<std::string>()});
  EXPECT_EQ(known.exitCode, 0) << known.err << trace();
  // The first run's row is still in the database, so the second inform has to bring the count to
  // two.
  ASSERT_TRUE(test::waitUntil([&] { return v3Rows().size() >= 2; }, 30s)) << trace();

  again.signal(SIGTERM);
  code = again.wait(60s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  for (const fs::path& p : {root_ / "usb_debug_trace.txt", root_ / "stdout.txt", root_ / "stderr.txt"}) {
    EXPECT_EQ(test::readText(p).find(authPass), std::string::npos) << p;
    EXPECT_EQ(test::readText(p).find(privPass), std::string::npos) << p;
  }
}

// Builds one BER element: tag, length, content. Up to 127 bytes the length is a single byte, so
// three bytes under tag 0x04 start with 04 03. Longer content uses 0x82 and two bytes, high byte
// first: 200 bytes give 82 00 C8. The content may not exceed 65,535 bytes, the most two length
// bytes can state.
std::vector<std::uint8_t> element(std::uint8_t tag, const std::vector<std::uint8_t>& content) {
  std::vector<std::uint8_t> out{tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(content.size() & 0xFF));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Puts encoded elements one after another with no framing of its own; the caller wraps the result
// in a sequence through element().
std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An SNMPv2c message: the PDU type 0xA7 is a trap; 0xA0 (a GetRequest) is no trap.
std::vector<std::uint8_t> v2cMessage(const std::string& community, const std::string& trapOid,
                                     std::uint8_t pduType = 0xA7) {
  // The single binding is snmpTrapOID.0 with the trap's OID as its value. Both encodings are
  // dereferenced unchecked, so trapOid must be a valid dotted OID.
  const auto bind = element(0x30, joined({*snmp::encodeOID("1.3.6.1.6.3.1.1.4.1.0"), *snmp::encodeOID(trapOid)}));
  // Request id 7, error status 0 and error index 0 come before the list of bindings, the layout
  // that a v2c trap and a GetRequest share. Changing the type byte alone therefore turns one into
  // the other.
  const auto pdu = element(pduType, joined({snmp::encodeInteger(7), snmp::encodeInteger(0), snmp::encodeInteger(0),
                                            element(0x30, bind)}));
  // The version number 1 on the wire stands for SNMPv2c.
  return element(0x30, joined({snmp::encodeInteger(1), element(0x04, {community.begin(), community.end()}), pdu}));
}

// Sends each datagram from a UDP socket bound to the given loopback address.
void sendFrom(const std::string& source, int port, const std::vector<std::vector<std::uint8_t>>& datagrams) {
  platform::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // A failed ASSERT in this helper ends the helper only; the calling test goes on and is reported
  // as failed.
  ASSERT_TRUE(sock);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, source.c_str(), &from.sin_addr), 1);
  // The port in the source address stays 0, so the kernel picks one. Linux treats the whole 127/8
  // range as local, which is why thousands of sender addresses can be bound without setting them
  // up first.
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from), 0) << source;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const auto& d : datagrams) {
    (void)::sendto(sock.get(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

// Waits (at most 2 s) until the socket bound to 0.0.0.0:port has no datagram queued, so a
// sender as fast as the kernel still reaches a receiver slowed by a sanitizer or a busy machine.
void waitDrained(int port) {
  char want[32];
  // The kernel's table shows the port as four upper-case hex digits: port 10162 is looked up as "
  // 00000000:27B2 ". The blanks on both sides keep it from matching part of another field.
  std::snprintf(want, sizeof want, " 00000000:%04X ", port);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string table = test::readText("/proc/net/udp");
    const size_t at = table.find(want);
    // No socket is bound to this port, so there is no queue to wait for.
    if (at == std::string::npos) return;
    // "<local> <remote> <st> <tx_queue>:<rx_queue>"
    const size_t colon = table.find(':', at + 1 + 14 + 1 + 13 + 1 + 2 + 1);
    // The colon search starts 33 characters after the match, inside the tx_queue digits and past
    // the colons of both addresses, so it finds the one before rx_queue. The eight hex digits
    // after it are the receive queue; zero means that the receiver has read everything, though it
    // may still be working on it.
    if (colon == std::string::npos || std::stoul(table.substr(colon + 1, 8), nullptr, 16) == 0) return;
    std::this_thread::sleep_for(100us);
  }
}

// 200,000 datagrams from 2,000 loopback addresses (another local user can send them from any
// 127/8 address): refused communities, unreadable PDUs, SNMPv3 without settings and plain
// garbage, with a few real traps from the registered device among them. The agent's trace
// log and output grow by at most 1 MiB, the page keeps answering within a second, and the
// real traps are still recorded.
TEST_F(AgentTraps, AFloodFromTwoThousandSendersKeepsTheLogsSmall) {
  test::Snmpd agent(test::Rfc1628State::onMains(), kCommunity);
  auto farm = test::run({(test::sourceDir() / "scripts" / "engine-farm").string(), root_.path().string()});
  ASSERT_EQ(farm.exitCode, 0) << farm.err;
  fs::copy_file(agentBinary(), root_ / "vorda-agent");
  fs::permissions(root_ / "vorda-agent", fs::perms::owner_all);
  const int trapPort = test::freeUdpPort();
  const fs::path state = root_ / "nut-engine/var/state/ups";
  fs::create_directories(state);
  test::writeText(state / "active_devices.json",
                  R"J([{"ups_name": "ups1", "source": "SNMP (127.0.0.1)", "driver": "ietf-snmp", "port": ")J" +
                      agent.target() + R"J(", "options": {"desc": "rack snmp", "snmp_version": "v2c", "community": ")J" +
                      kCommunity + R"J(", "verified_online": "true"}}])J");
  test::writeText(root_ / "agent_config.json", R"({"gateway_id": "gw-flood", "poll_interval_sec": 3600, )"
                                               R"("trap_receiver_enabled": true, "trap_listen_port": )" +
                                                   std::to_string(trapPort) + R"(, "snmp_auto_lan": false})");
  fs::create_directories(root_ / "run");
  fs::permissions(root_ / "run", fs::perms::owner_all);
  test::FakeFirewallBin fw;
  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", (root_ / "run").string()},
                                                  {"XDG_CONFIG_HOME", (root_ / "config").string()},
                                                  {"DISPLAY", ""},
                                                  {"PATH", withFakeFirst(fw)}};
  auto program = test::Child::start({(root_ / "vorda-agent").string(), "--console"}, root_ / "stdout.txt",
                                    root_ / "stderr.txt", env, root_.path());
  const fs::path traceFile = root_ / "usb_debug_trace.txt";
  const auto trace = [&] { return test::readText(traceFile); };
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const auto t = trace();
        return t.find("SNMP Trap Receiver listening on UDP 0.0.0.0:" + std::to_string(trapPort)) !=
                   std::string::npos &&
               t.find("Restored 1 previously active UPS device(s)") != std::string::npos;
      },
      90s))
      << trace() << test::readText(root_ / "stderr.txt");

  const std::string launch = test::readText(root_ / "run/vorda-agent/launch-url");
  ASSERT_TRUE(launch.starts_with("http://127.0.0.1:")) << launch;
  const std::string origin = launch.substr(0, launch.find('/', 7));
  const int pagePort = std::stoi(origin.substr(origin.rfind(':') + 1));
  const std::string host = origin.substr(7);
  std::string cookie;
  {
    test::HttpClient c(pagePort);
    auto res = c.get(launch.substr(origin.size(), launch.find_last_not_of("\r\n") + 1 - origin.size()),
                     {{"Host", host}});
    ASSERT_TRUE(res);
    const std::string set = res->header("Set-Cookie");
    cookie = set.substr(0, set.find(';'));
    ASSERT_FALSE(cookie.empty()) << res->status;
  }
  const test::HttpHeaders page = {{"Host", host}, {"Origin", origin}, {"Cookie", cookie}};
  // The receiver's counters, through the page, which must answer within a second.
  const auto trapStatus = [&]() -> std::optional<json::Json> {
    // A new client for each call, with a limit of one second: a late answer, another status or an
    // unreadable body all give nullopt, which the flood counts as a miss.
    test::HttpClient c(pagePort, 1s);
    auto res = c.post("/api/call/GetDashboardState", page, "[]");
    if (!res || res->status != 200) return std::nullopt;
    auto j = json::Json::parse(res->body, nullptr, false);
    if (j.is_discarded() || !j.contains("trap_status")) return std::nullopt;
    return j["trap_status"];
  };
  ASSERT_TRUE(trapStatus()) << "the page answers before the flood";
  // Sizes are taken after the start and the first page call, so start-up output does not count
  // towards the growth.
  const auto traceBefore = fs::file_size(traceFile);
  const auto stdoutBefore = fs::file_size(root_ / "stdout.txt");

  // The page is asked all through the flood.
  std::atomic<bool> flooding{true};
  std::atomic<int> pageAnswers{0}, pageMisses{0};
  // The thread uses local variables by reference, so it must be joined before they go. No ASSERT
  // may leave the test body between here and the join, because destroying a std::thread that is
  // still joinable terminates the process.
  std::thread asker([&] {
    while (flooding.load()) {
      (trapStatus() ? pageAnswers : pageMisses).fetch_add(1);
      std::this_thread::sleep_for(100ms);
    }
  });

  const std::vector<std::vector<std::uint8_t>> kinds = {
      v2cMessage("guessed-community", kOnBattery),                        // refused
      v2cMessage(kCommunity, kOnBattery, 0xA0),                           // not a trap: unreadable
      {0x30, 0x0e, 0x02, 0x01, 0x03, 0x30, 0x00, 0x04, 0x07, 0x30, 0x05,  // SNMPv3 without settings
       0x04, 0x01, 0x01, 0x02, 0x00},
      std::vector<std::uint8_t>(48, 0x41),  // garbage: dropped without a line
  };
  const auto realTrap = v2cMessage(kCommunity, kOnBattery);
  // 25 a sender at a time: about what the receiver's queue holds.
  const int senders = 2000, perSender = 100, perRound = 25, realTraps = 5;
  std::vector<std::vector<std::uint8_t>> batch;
  // Cycles through the four kinds: of 25 datagrams the refused community gets seven and the other
  // three kinds get six each.
  for (int i = 0; i < perRound; ++i) batch.push_back(kinds[static_cast<size_t>(i) % kinds.size()]);
  // Four rounds of 25 datagrams from 2,000 senders make the 200,000. Each sender thus comes back
  // three times after all the others have had their turn.
  for (int round = 0; round < perSender / perRound; ++round) {
    for (int s = 0; s < senders; ++s) {
      const std::string source = "127.1." + std::to_string(s / 250) + "." + std::to_string(1 + s % 250);
      sendFrom(source, trapPort, batch);
      waitDrained(trapPort);
      // 2000 / 5 = 400, so senders 0, 400, 800, 1200 and 1600 of the first round are each followed
      // by one genuine trap, sent once the queue has drained.
      if (round == 0 && s % (senders / realTraps) == 0) sendFrom("127.0.0.1", trapPort, {realTrap});
    }
  }

  // Every datagram the kernel delivered has been counted once the counters stand still.
  int64_t last = -1;
  // Settled means two successful readings in a row with the same sum, at least 500 ms apart. The
  // start value of -1 cannot equal a sum of counters, so the first reading never counts as
  // settled.
  const bool settled = test::waitUntil(
      [&] {
        const auto st = trapStatus();
        if (!st) return false;
        const int64_t now = (*st)["dropped_count"].get<int64_t>() + (*st)["received_count"].get<int64_t>();
        const bool still = now == last;
        last = now;
        if (!still) std::this_thread::sleep_for(500ms);
        return still;
      },
      120s);
  // The flag has to be cleared before the join, or the asking thread would never leave its loop.
  // The result of the wait is asserted only after the join, for the same reason that no ASSERT
  // stands above it.
  flooding = false;
  asker.join();
  ASSERT_TRUE(settled);
  EXPECT_EQ(pageMisses.load(), 0);
  EXPECT_GT(pageAnswers.load(), 0);

  // A real trap after the flood is taken, and every accepted trap is recorded.
  sendFrom("127.0.0.1", trapPort, {realTrap});
  const auto events = state / "trap_events.db";
  const auto trapRows = [&] { return rows(events, "SELECT summary FROM ups_events WHERE event_type LIKE 'SNMP_%'", 1); };
  std::optional<json::Json> status;
  // Rows are written some time after a trap is counted, so the two numbers are compared until they
  // agree. Requiring at least one received trap keeps 0 == 0 from passing.
  EXPECT_TRUE(test::waitUntil(
      [&] {
        status = trapStatus();
        return status && (*status)["received_count"].get<int64_t>() >= 1 &&
               trapRows().size() == (*status)["received_count"].get<size_t>();
      },
      60s))
      << trapRows().size();
  ASSERT_TRUE(status);
  // UDP may lose datagrams, so more than 100,000 of the 200,000 is enough to show that the flood
  // really reached the receiver.
  EXPECT_GT((*status)["dropped_count"].get<int64_t>(), senders * perSender / 2) << *status;
  // Five traps during the flood and one after it are the most that can be accepted. It is an upper
  // bound because a genuine trap can be lost as well.
  EXPECT_LE((*status)["received_count"].get<int64_t>(), realTraps + 1);

  // file_size is unsigned, so both sizes are cast first; a file that had become smaller would
  // otherwise give a huge number.
  const auto traceGrowth = static_cast<long long>(fs::file_size(traceFile)) - static_cast<long long>(traceBefore);
  const auto stdoutGrowth =
      static_cast<long long>(fs::file_size(root_ / "stdout.txt")) - static_cast<long long>(stdoutBefore);
  // 1 << 20 is 1,048,576 bytes, little more than five for each datagram sent, so a log line per
  // datagram could not fit.
  EXPECT_LE(traceGrowth, 1 << 20);
  EXPECT_LE(stdoutGrowth, 1 << 20);
  // The first lines of each kind are there to read.
  const std::string t = trace();
  EXPECT_NE(t.find("Trap rejected from 127.1.0.1: unauthorized community string"), std::string::npos);
  EXPECT_NE(t.find("Trap unmarshal failed from 127.1.0.1"), std::string::npos);
  EXPECT_NE(t.find("[SNMP TRAP V2C] ups1 (127.0.0.1) -> UPS Switched to Battery Power"), std::string::npos);

  program.signal(SIGTERM);
  auto code = program.wait(60s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << test::readText(root_ / "stderr.txt");
  std::cout << "trace grew by " << traceGrowth << " bytes, output by " << stdoutGrowth << " bytes; page answered "
            << pageAnswers.load() << " times; " << status->dump() << "\n";
}

// The consent launch: the agent without root asks pkexec to start its own program in its
// setup-firewall mode, which writes the rule for the configured port as root and checks it.
TEST_F(AgentTraps, TheSetupFirewallLaunchWritesTheRule) {
  fs::copy_file(agentBinary(), root_ / "vorda-agent");
  fs::permissions(root_ / "vorda-agent", fs::perms::owner_all);
  // The launched program gets no port on its command line, so it takes 10162 from this file. The
  // port must equal the one asked for below.
  test::writeText(root_ / "agent_config.json", R"({"trap_listen_port": 10162, "snmp_auto_lan": false})");
  test::FakeFirewallBin fw;
  fw.setStatus(test::FakeFirewallBin::activeStatus());
  fw.setNotRoot(true);  // only the launch under pkexec may list and add rules
  test::writeText(fw.dir() / "ufw.conf", "ENABLED=yes\n");

  trapreceiver::TrapFirewallOptions o;
  // Set by hand so that the test takes the pkexec path even when it is run as root itself.
  o.host.elevated = false;
  o.host.searchPath = fw.searchPath();
  o.host.ufwConf = fw.dir() / "ufw.conf";
  const std::string path = withFakeFirst(fw);
  const fs::path root = root_.path();
  o.host.run = [path, root](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    platform::LaunchOptions l;
    l.argv = argv;
    l.env = std::vector<std::string>{"PATH=" + path};
    l.workDir = root;
    return platform::runCaptured(std::move(l), timeout);
  };
  // The copy in the temporary root, not the built program, so that the launch works with the
  // configuration written above.
  o.selfExe = (root_ / "vorda-agent").string();
  trapreceiver::TrapFirewall firewall(o);

  EXPECT_FALSE(firewall.CheckFirewallRule(10162));  // cannot be verified without root
  auto st = firewall.EnsureFirewallRule(10162);
  ASSERT_TRUE(st) << st.error().message() << "\n" << fw.status();
  EXPECT_NE(fw.status().find("10162/udp ALLOW IN Anywhere # VordaAgent SNMP Traps (UDP-In)"), std::string::npos);
  const auto calls = fw.calls();
  ASSERT_FALSE(calls.empty());
  // A recorded call is its program and arguments joined by "|". This entry shows that the agent
  // asked for its own program with that single flag.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "pkexec|" + o.selfExe + "|--setup-firewall"), calls.end());

  // Declined: the operator reads why.
  fw.setDecline(true);
  // A different port, because the rule for 10162 exists by now and a request for it might need no
  // authorization at all.
  st = firewall.EnsureFirewallRule(10163);
  ASSERT_FALSE(st);
  // The part in brackets is the reason given by the authorization program, passed on to the
  // operator behind the agent's own sentence.
  EXPECT_EQ(st.error().message(),
            "Administrator authorization was cancelled or declined (Error executing command as another user: Not "
            "authorized)");
}

}  // namespace
}  // namespace vorda
