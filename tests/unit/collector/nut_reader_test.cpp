/*
 * Checks the NUT client by letting it talk over loopback TCP to a scripted server, and checks its
 * line parser, name check and snapshot step by direct calls. A FakeUpsd listens as soon as it is
 * built and serves one connection on its own thread, so a test creates it, collects a snapshot
 * from addr(), and then calls received(). That call joins the thread, which makes the recorded
 * text complete and readable without a lock. A server that nobody connects to holds up its
 * destructor until the accept wait of ten seconds runs out.
 */
#include "collector/nut_reader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "collector/status.h"
#include "support/test_support.h"

namespace vorda::collector {
namespace {

// A scripted upsd on 127.0.0.1: takes one connection, reads the request line, writes the
// reply chunks, then answers LOGOUT (or half-closes at once) and records what it was sent.
class FakeUpsd {
 public:
  // AnswerLogout keeps the connection open after the chunks, so a client that waits for more runs
  // into its own deadline. HalfClose ends the sending side, so the client sees end of file while
  // its LOGOUT can still be received.
  enum class After { AnswerLogout, HalfClose };

  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. The
  // socket is already listening when the constructor returns, so a client may connect before the
  // thread reaches accept.
  FakeUpsd(std::vector<std::string> chunks, After after) : chunks_(std::move(chunks)), after_(after) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("fake upsd: cannot listen");
    port_ = ntohs(a.sin_port);
    // Started last, because serve() uses the listening socket and the script members straight
    // away.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeUpsd() {
    // The join comes before the close, so the thread cannot poll or accept on a descriptor number
    // that is already closed. After received() the thread is no longer joinable and this does
    // nothing.
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Everything the client sent; waits until the client has closed.
  std::string received() {
    // The thread appends to received_ without a lock, so the text may be read only after this
    // join.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  // Waits (bounded, so a broken client cannot hang the test) for data; false at EOF or error.
  bool readSome(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A timeout returns 0 and an error -1; both end the reading. The ten seconds apply to each
    // wait, not to the whole connection.
    if (::poll(&p, 1, 10'000) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    received_.append(buf, static_cast<size_t>(n));
    return true;
  }

  void serve() {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The request line may arrive in several pieces, so reading goes on until a line feed has
    // come. If the client closes first or stays silent, the script continues with the chunks
    // anyway.
    while (received_.find('\n') == std::string::npos)
      if (!readSome(fd)) break;
    for (const auto& c : chunks_) {
      // The client may have closed already, for example after an oversized line. MSG_NOSIGNAL
      // turns that into an error return; otherwise SIGPIPE would end the whole test program.
      if (::send(fd, c.data(), c.size(), MSG_NOSIGNAL) < 0) break;
    }
    // Only the sending direction is shut down. The loop below still records the LOGOUT that the
    // client sends after the end of file.
    if (after_ == After::HalfClose) ::shutdown(fd, SHUT_WR);
    bool answered = false;
    // Runs until the client closes, so received_ ends up with everything that was sent. LOGOUT is
    // searched for in the whole text because it can be split over two reads, and the answered flag
    // limits the farewell to one.
    while (readSome(fd)) {
      if (!answered && after_ == After::AnswerLogout && received_.find("LOGOUT\n") != std::string::npos) {
        static constexpr std::string_view bye = "OK Goodbye\n";
        (void)::send(fd, bye.data(), bye.size(), MSG_NOSIGNAL);
        answered = true;
      }
    }
    ::close(fd);
  }

  std::vector<std::string> chunks_;
  After after_;
  int listen_ = -1;
  int port_ = 0;
  std::string received_;
  // Declared last, so that the other members are initialised before a thread can exist.
  std::thread thread_;
};

// Shortens the deadline to 300 ms for the cases in which the server falls silent, since each of
// them waits until it expires.
NutReadLimits quickLimits() {
  NutReadLimits l;
  l.exchangeTimeout = std::chrono::milliseconds(300);
  return l;
}

// A failed reading has no status, but its metric map exists and is empty, so callers can tell the
// two apart. The UID falls back to gateway and UPS name, with the hyphen of OFFICE-PC turned into
// an underscore. The ASSERT leaves this helper only; the calling test goes on.
void expectFailedShape(const TelemetrySnapshot& s) {
  EXPECT_FALSE(s.OnlineCommunication);
  EXPECT_EQ(s.Status, nullptr);
  ASSERT_NE(s.Metrics, nullptr);
  EXPECT_TRUE(s.Metrics->empty());
  EXPECT_EQ(s.DeviceUID, "OFFICE_PC_ups1");
}

const std::string kBegin = "BEGIN LIST VAR ups1\n";
const std::string kEnd = "END LIST VAR ups1\n";

TEST(CollectNutTcpAddr, ReadsAndTypesAFullList) {
  FakeUpsd server({kBegin,
                   "VAR ups1 battery.charge \"100\"\n"
                   "VAR ups1 battery.charger.status \"charging\"\n"
                   "VAR ups1 battery.runtime \"65535\"\n"
                   "VAR ups1 device.mfr \"Maker Co\"\n"
                   "VAR ups1 ups.serial \"000123AB\"\n"
                   "VAR ups1 input.voltage \"230.0\"\n"
                   "VAR ups1 output.L1.power.percent \"12\"\n"
                   "VAR ups1 output.L2.power.percent \"40.5\"\n"
                   "VAR ups1 ups.status \"  OL   \"\n"
                   "VAR ups1 ups.mfr.date \"first\"\n"
                   "VAR ups1 ups.mfr.date \"second\"\n"
                   "VAR other device.description \"say \\\"hi\\\" C:\\\\dir\\\\\"\n"
                   "VAR ups1 device.model \"Caf\xC3\xA9 \xFF\xFE\"\n"
                   "garbage line\n",
                   kEnd},
                  FakeUpsd::After::AnswerLogout);
  const auto s = CollectNutTcpAddr(server.addr(), "OFFICE-PC", "ups1", "Rack UPS");
  // The client sends these two lines and nothing else.
  EXPECT_EQ(server.received(), "LIST VAR ups1\nLOGOUT\n");

  EXPECT_TRUE(s.OnlineCommunication);
  EXPECT_FALSE(s.Error.has_value());
  EXPECT_EQ(s.GatewayID, "OFFICE-PC");
  EXPECT_EQ(s.UpsName, "ups1");
  EXPECT_EQ(s.Description, "Rack UPS");
  // Made of gateway, maker and serial. Blanks and hyphens become underscores, and the leading
  // zeros of the serial go, so 000123AB ends as 123AB.
  EXPECT_EQ(s.DeviceUID, "OFFICE_PC_Maker_Co_123AB");
  EXPECT_GT(s.Timestamp, 1.6e9);
  ASSERT_NE(s.Status, nullptr);
  // The server sent "  OL   ". The blanks are trimmed, and CHRG is added because
  // battery.charger.status says "charging".
  EXPECT_EQ(s.Status->Raw, "OL CHRG");
  EXPECT_TRUE(s.Status->Online);
  EXPECT_TRUE(s.Status->Charging);
  ASSERT_NE(s.Metrics, nullptr);
  const MetricMap& m = *s.Metrics;
  EXPECT_EQ(m.at("battery.charge"), MetricValue(int64_t{100}));
  EXPECT_EQ(m.at("input.voltage"), MetricValue(230.0));
  // The metric keeps the serial as sent; only the UID drops its zeros.
  EXPECT_EQ(m.at("ups.serial"), MetricValue(std::string("000123AB")));
  EXPECT_EQ(m.at("ups.status"), MetricValue(std::string("OL CHRG")));
  // The server sends no ups.load. It is derived from the two phases, 12 and 40.5, by taking the
  // larger and rounding it to 41.
  EXPECT_EQ(m.at("ups.load"), MetricValue(41.0));
  // When a name comes twice, the later line wins.
  EXPECT_EQ(m.at("ups.mfr.date"), MetricValue(std::string("second")));
  // This line names another UPS and is still taken, so the parser does not compare the name in a
  // VAR line. The escaped quotes and backslashes are undone.
  EXPECT_EQ(m.at("device.description"), MetricValue(std::string("say \"hi\" C:\\dir\\")));
  EXPECT_EQ(m.at("device.model"), MetricValue(std::string("Caf\xC3\xA9 \xFF\xFE")));
  // A run time of 65535 is dropped instead of being reported as a real value.
  EXPECT_FALSE(m.contains("battery.runtime"));
  EXPECT_EQ(EvaluateSnapshotSeverity(s), "normal");
}

TEST(CollectNutTcpAddr, AcceptsCrLfAndRepliesSplitAnywhere) {
  const std::string reply = "BEGIN LIST VAR ups1\r\n\r\nVAR ups1 ups.status \"OB DISCHRG LB\"\r\n"
                            "VAR ups1 battery.charge \"9\"\r\nEND LIST VAR ups1\r\n";
  std::vector<std::string> chunks;
  // Each byte is sent by itself, so a line feed can arrive separately from its carriage return.
  // The client has to collect bytes into lines whatever a single read returns.
  for (char c : reply) chunks.emplace_back(1, c);
  FakeUpsd server(chunks, FakeUpsd::After::AnswerLogout);
  const auto s = CollectNutTcpAddr(server.addr(), "OFFICE-PC", "ups1", "");
  EXPECT_TRUE(s.OnlineCommunication);
  ASSERT_NE(s.Status, nullptr);
  // One status text sets all three flags, and the blank line after BEGIN does not end the list.
  EXPECT_TRUE(s.Status->OnBattery && s.Status->Discharging && s.Status->LowBattery);
  EXPECT_EQ(EvaluateSnapshotSeverity(s), "critical");
  EXPECT_EQ(s.DeviceUID, "OFFICE_PC_ups1");
}

TEST(CollectNutTcpAddr, StatusFromDeviceStatusBecomesUpsStatus) {
  // No ups.status is sent: device.status takes its place, and the presence of ups.alarm adds
  // ALARM, which makes the severity critical.
  FakeUpsd server({kBegin, "VAR ups1 device.status \"OL\"\nVAR ups1 ups.alarm \"Fan failure\"\n", kEnd},
                  FakeUpsd::After::AnswerLogout);
  const auto s = CollectNutTcpAddr(server.addr(), "OFFICE-PC", "ups1", "");
  ASSERT_TRUE(s.OnlineCommunication);
  EXPECT_EQ(s.Metrics->at("ups.status"), MetricValue(std::string("OL ALARM")));
  EXPECT_EQ(EvaluateSnapshotSeverity(s), "critical");
}

// The chunks and the After value script the server; code is the exact error text the snapshot must
// carry.
struct FailCase {
  const char* what;
  std::vector<std::string> chunks;
  FakeUpsd::After after;
  const char* code;
};

TEST(CollectNutTcpAddr, EveryFailureGivesItsCodeAndStillLogsOut) {
  // 100 KiB in a single line, which must end the reading although the line itself is well formed
  // and END follows.
  const std::string huge = "VAR ups1 device.description \"" + std::string(100 * 1024, 'x') + "\"\n";
  // ERR may come first or inside the list, and blanks around its code are trimmed. An END without
  // a line feed does not count. Lines that do not match are skipped, so a list made only of them
  // equals an empty one. A driver state starting with init or cleanup in either letter case, a
  // WAIT status, or a list with nothing beyond driver, server and status variables means that the
  // driver is still starting.
  const FailCase cases[] = {
      {"ERR as the first line", {"ERR UNKNOWN-UPS\n"}, FakeUpsd::After::AnswerLogout, "UNKNOWN-UPS"},
      {"ERR inside the list", {kBegin, "VAR ups1 ups.status \"OL\"\n", "ERR  DATA-STALE \r\n"},
       FakeUpsd::After::AnswerLogout, "DATA-STALE"},
      {"ERR of a stopped driver", {"ERR DRIVER-NOT-CONNECTED\n"}, FakeUpsd::After::AnswerLogout,
       "DRIVER-NOT-CONNECTED"},
      {"missing END, peer closes", {kBegin, "VAR ups1 ups.status \"OL\"\n"}, FakeUpsd::After::HalfClose,
       "TCP-READ-ERROR"},
      {"last line without a line feed", {kBegin, "VAR ups1 ups.status \"OL\"\n", "END LIST VAR ups1"},
       FakeUpsd::After::HalfClose, "TCP-READ-ERROR"},
      {"stall past the deadline", {kBegin, "VAR ups1 ups.status \"OL\"\n"}, FakeUpsd::After::AnswerLogout,
       "TCP-READ-ERROR"},
      {"silent server", {}, FakeUpsd::After::AnswerLogout, "TCP-READ-ERROR"},
      {"oversized line", {kBegin, huge, kEnd}, FakeUpsd::After::AnswerLogout, "TCP-READ-ERROR"},
      {"empty list", {kBegin, kEnd}, FakeUpsd::After::AnswerLogout, "NO-VARIABLES"},
      {"only unmatched lines", {kBegin, "VAR ups1 x\nVAR ups1 y \"\nVARups1 a \"b\"\n", kEnd},
       FakeUpsd::After::AnswerLogout, "NO-VARIABLES"},
      {"driver.state init", {kBegin, "VAR ups1 driver.state \"init.starting\"\nVAR ups1 battery.charge \"5\"\n", kEnd},
       FakeUpsd::After::AnswerLogout, "DRIVER-INITIALIZING"},
      {"driver.state INIT in capitals",
       {kBegin, "VAR ups1 driver.state \" INIT.quiet\"\nVAR ups1 battery.charge \"5\"\n", kEnd},
       FakeUpsd::After::AnswerLogout, "DRIVER-INITIALIZING"},
      {"driver.state cleanup", {kBegin, "VAR ups1 driver.state \"cleanup.exit\"\nVAR ups1 battery.charge \"5\"\n", kEnd},
       FakeUpsd::After::AnswerLogout, "DRIVER-INITIALIZING"},
      {"status WAIT", {kBegin, "VAR ups1 ups.status \" wait \"\nVAR ups1 battery.charge \"5\"\n", kEnd},
       FakeUpsd::After::AnswerLogout, "DRIVER-INITIALIZING"},
      {"only driver and status variables",
       {kBegin,
        "VAR ups1 driver.name \"dummy-ups\"\nVAR ups1 driver.state \"quiet\"\n"
        "VAR ups1 server.info \"x\"\nVAR ups1 ups.status \"OL\"\n",
        kEnd},
       FakeUpsd::After::AnswerLogout, "DRIVER-INITIALIZING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUpsd server(c.chunks, c.after);
    const auto s = CollectNutTcpAddr(server.addr(), "OFFICE-PC", "ups1", "", quickLimits());
    EXPECT_EQ(s.Error.value_or("<none>"), c.code);
    // Several cases deliver good variables before they fail. The shape check makes sure that none
    // of them reach the snapshot.
    expectFailedShape(s);
    // LOGOUT must follow every failure, even one where the server has already ended its sending
    // side.
    EXPECT_EQ(server.received(), "LIST VAR ups1\nLOGOUT\n");
  }
}

TEST(CollectNutTcpAddr, NoServerGivesUpsdNotRunning) {
  // The first entry is a well-formed address where nobody listens. The others lack a port, use
  // port 0, exceed 65535, have letters in the port, or have no host. All of them give the same
  // error as a refused connection.
  const std::string addrs[] = {"127.0.0.1:" + std::to_string(test::freeTcpPort()), "127.0.0.1", "127.0.0.1:0",
                               "127.0.0.1:99999", "127.0.0.1:12ab", ":" + std::to_string(test::freeTcpPort())};
  for (const auto& a : addrs) {
    const auto s = CollectNutTcpAddr(a, "OFFICE-PC", "ups1", "");
    EXPECT_EQ(s.Error.value_or("<none>"), "UPSD-NOT-RUNNING") << a;
    expectFailedShape(s);
  }
}

TEST(CollectNutTcpAddr, RefusesNamesThatAreNoSlotNames) {
  // Nothing may be dialled for these: the name would change the protocol line.
  const std::string names[] = {"", "ups", "ups1\nLOGOUT", "ups1 ups2", "ups1\r", " ups1", "../ups1", "myups",
                               "ups-1", std::string("ups1\0", 5)};
  // The server accepts a single connection. If one of the bad names were dialled, it would use up
  // that connection and its text would show in received() at the end.
  FakeUpsd unused({}, FakeUpsd::After::AnswerLogout);
  for (const auto& n : names) {
    const auto s = CollectNutTcpAddr(unused.addr(), "G", n, "", quickLimits());
    EXPECT_EQ(s.Error.value_or("<none>"), kInvalidUpsNameError) << n;
    EXPECT_FALSE(s.OnlineCommunication);
    ASSERT_NE(s.Metrics, nullptr);
  }
  // Let the fake server's accept end: one valid reading that it refuses.
  const auto s = CollectNutTcpAddr(unused.addr(), "G", "UPS7", "", quickLimits());
  // The script has no chunks, so the client waits until its 300 ms are over.
  EXPECT_EQ(s.Error.value_or("<none>"), "TCP-READ-ERROR");
  // The name goes into the request as given, capitals included, and this is the only request the
  // server ever saw.
  EXPECT_EQ(unused.received(), "LIST VAR UPS7\nLOGOUT\n");
}

TEST(NutVarLine, ParsesByHand) {
  // The name runs to the next separator and may itself hold a quote; the value has to start with a
  // quote after a separator. That is why a\"b \"v\" matches and a\"v\" does not. One single quote
  // cannot both open and close a value. Only an escaped quote or backslash is undone, so \\n and
  // \\x keep their backslash.
  const struct {
    const char* line;
    bool ok;
    const char* name;
    const char* value;
  } cases[] = {
      {"VAR ups1 battery.charge \"100\"", true, "battery.charge", "100"},
      {"VAR\tups1\t\tups.status  \"OL CHRG\"", true, "ups.status", "OL CHRG"},
      {"VAR ups1 a \"\"", true, "a", ""},
      {"VAR ups1 a \"x\" \"y\"", true, "a", "x\" \"y"},  // greedy: runs to the last quote
      {"VAR ups1 a \"\\\"q\\\"\"", true, "a", "\"q\""},
      {"VAR ups1 a \"back\\\\slash\"", true, "a", "back\\slash"},
      {"VAR ups1 a \"keep \\n \\x\"", true, "a", "keep \\n \\x"},
      {"VAR ups1 a\"b \"v\"", true, "a\"b", "v"},
      {"VAR ups1 a \"", false, "", ""},
      {"VAR ups1 a \"x", false, "", ""},
      {"VAR ups1 a x\"", false, "", ""},
      {"VAR ups1 \"v\"", false, "", ""},
      {"VARups1 a \"v\"", false, "", ""},
      {"VAR ups1 a\"v\"", false, "", ""},
      {"var ups1 a \"v\"", false, "", ""},
      {"VAR ups1 a\v \"v\"", true, "a\v", "v"},  // vertical tab is no separator in the line grammar
  };
  for (const auto& c : cases) {
    std::string name, value;
    EXPECT_EQ(parseNutVarLine(c.line, name, value), c.ok) << c.line;
    // The outputs are compared for matching lines only, so the test sets no rule for what they
    // hold after a refusal.
    if (c.ok) {
      EXPECT_EQ(name, c.name) << c.line;
      EXPECT_EQ(value, c.value) << c.line;
    }
  }
}

// Device bytes of any kind pass through the parser and the vocabulary as text, without harm.
TEST(NutVarListParser, HostileLinesNeverBreakTheReading) {
  const std::string lines[] = {
      "VAR ups1 ups.status \"OL \xFF\xFE\"",
      "VAR ups1 device.mfr \"\xC3\x28\xE2\x82\"",
      "VAR ups1 ups.serial \"\\\"",
      "VAR ups1 battery.charge \"\\\\\\\"\"",
      std::string("VAR ups1 ups.model \"a\0b\"", 24),
      "VAR ups1 ups.alarm \"\xF0\x9F\x94\xA5\"",
      "VAR \xFF \xFE \"\xFD\"",
      "\xEF\xBB\xBFVAR ups1 x \"y\"",
      "ERR",
      "BEGIN LIST VAR",
  };
  NutVarListParser parser;
  // Not one of these lines may end the list or count as an error. That includes a bare ERR without
  // a code and an incomplete BEGIN line.
  for (const auto& l : lines) EXPECT_EQ(parser.feedLine(l), NutVarListParser::Step::More) << l;
  // A pseudo-random tail of bytes (fixed seed) through the same path.
  uint32_t x = 12345;
  for (int i = 0; i < 500; ++i) {
    // Only seven names, r0 to r6, are used, so later lines keep replacing earlier values and the
    // map stays small.
    std::string l = "VAR ups1 r" + std::to_string(i % 7) + " \"";
    for (int k = 0; k < 20; ++k) {
      // The unsigned arithmetic wraps at 32 bits by design. The top eight bits are used because
      // the low bits of such a generator repeat after few steps.
      x = x * 1664525u + 1013904223u;
      const char c = static_cast<char>(x >> 24);
      // A line feed is left out because it separates lines on the wire and cannot occur within
      // one.
      if (c != '\n') l += c;
    }
    l += "\"";
    (void)parser.feedLine(l);
  }
  ASSERT_EQ(parser.feedLine("END LIST VAR ups1"), NutVarListParser::Step::End);
  const MetricMap& m = parser.metrics();
  // A lone backslash before the closing quote has nothing to escape and stays in the value.
  EXPECT_EQ(m.at("ups.serial"), MetricValue(std::string("\\")));
  // The raw value is two backslashes, a third one and a quote, which unescape to one backslash and
  // one quote. As this is no number, the metric stays text even under a name that normally holds
  // one.
  EXPECT_EQ(m.at("battery.charge"), MetricValue(std::string("\\\"")));
  // The explicit length 3 keeps the zero byte in the expected string.
  EXPECT_EQ(m.at("ups.model"), MetricValue(std::string("a\0b", 3)));
  EXPECT_EQ(m.at("\xFE"), MetricValue(std::string("\xFD")));

  TelemetrySnapshot snap;
  snap.GatewayID = "G\xFF";
  snap.UpsName = "ups1";
  // Works on a copy, so the parser keeps its own map.
  finishNutSnapshot(snap, MetricMap(parser.metrics()));
  ASSERT_TRUE(snap.OnlineCommunication);
  // The unreadable bytes stay in the status as a word of their own, and ALARM is added because an
  // ups.alarm line was among the input.
  EXPECT_EQ(snap.Status->Raw, "OL \xFF\xFE ALARM");
  EXPECT_EQ(EvaluateSnapshotSeverity(snap), "critical");
  // Known words are translated, and the unknown one is passed on byte for byte.
  EXPECT_EQ(FormatHumanStatus(snap.Status->Raw, "\xC0"), "Normal Power, \xFF\xFE, Active Alarm");
  EXPECT_EQ(snap.DeviceUID, "G_ups1");  // maker and serial hold no letters or digits
}

TEST(NutUpsName, AcceptsOnlySlotNames) {
  // A valid name is "ups" in either letter case followed by one or more digits, up to the end of
  // the string.
  for (const char* ok : {"ups1", "UPS7", "Ups12", "ups0"}) EXPECT_TRUE(isValidNutUpsName(ok)) << ok;
  // The last entry ends in a superscript one encoded as UTF-8, which must not count as a digit.
  for (const char* bad : {"", "ups", "ups1a", "ups 1", "ups1\n", "x1", "ups-1", "ups\xC2\xB9"})
    EXPECT_FALSE(isValidNutUpsName(bad)) << bad;
}

}  // namespace
}  // namespace vorda::collector
