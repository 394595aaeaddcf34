// The library layer against a real snmpd on loopback: SNMPv3 users with SHA-512/AES-256 and
// MD5/DES, SETs over v1, v2c and v3, and the universal reads.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/text.h"
#include "snmp/library.h"
#include "support/child_process.h"
#include "support/snmpd.h"
#include "support/test_support.h"

namespace vorda::snmp {
namespace {

using namespace std::chrono_literals;
using test::Snmpd;
using test::SnmpdOptions;
using test::SnmpdUser;

// Exercises the library's version-independent reads, walks and SETs, where a version text selects
// v1, v2c or v3, against a live snmpd. The SnmpdLibrary tests share one agent with separate read
// and write communities and three SNMPv3 users, so a value set by one test is still there for the
// next. The battery test starts its own agent because it changes the objects and write permissions
// on the way. The last test runs this same binary again under strace and searches the trace for
// file access that must not happen.
constexpr const char* kStrongAuth = "strong-auth-pass-1";
constexpr const char* kStrongPriv = "strong-priv-pass-2";
constexpr const char* kOldAuth = "legacy-auth-pass-3";
constexpr const char* kOldPriv = "legacy-priv-pass-4";
constexpr const char* kSysOid = "1.3.6.1.4.1.99999.1";
constexpr const char* kAuthTraps = "1.3.6.1.2.1.11.30.0";  // snmpEnableAuthenTraps, writable INTEGER
constexpr const char* kSysLocation = "1.3.6.1.2.1.1.6.0";   // writable text while not configured

// The level defaults to authPriv; only the user without a privacy protocol passes another.
SnmpV3Credentials creds(std::string user, std::string auth, std::string authPass, std::string priv,
                        std::string privPass, std::string level = "authPriv") {
  SnmpV3Credentials c;
  c.Enabled = true;
  c.SecLevel = std::move(level);
  c.SecName = std::move(user);
  c.AuthProtocol = std::move(auth);
  c.AuthPassword = std::move(authPass);
  c.PrivProtocol = std::move(priv);
  c.PrivPassword = std::move(privPass);
  return c;
}

// The added counter is above 2147483647, so it shows whether a Counter32 keeps its full unsigned
// range.
test::SnmpObjects upsObjects() {
  test::SnmpObjects o = test::Rfc1628State::onMains().objects();
  o.push_back({"1.3.6.1.2.1.33.1.9.1.0", "counter", "4000000000"});
  return o;
}

class SnmpdLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SnmpdOptions o;
    // The two communities differ so that a SET sent with the read community can be refused.
    o.community = "public";
    o.writeCommunity = "private";
    o.sysObjectID = kSysOid;
    o.sysDescr = "Test UPS agent";
    // Each user stands for one kind of login: strong and old algorithms with privacy, and
    // authentication alone. The names and pass phrases must match those given to creds() in the
    // tests.
    o.users = {SnmpdUser{"strong", "SHA-512", kStrongAuth, "AES-256", kStrongPriv, true},
               SnmpdUser{"legacy", "MD5", kOldAuth, "DES", kOldPriv, true},
               SnmpdUser{"sha256only", "SHA-256", kStrongAuth, "", "", false}};
    agent_ = new Snmpd(upsObjects(), o);
  }
  static void TearDownTestSuite() {
    delete agent_;
    // The pointer is cleared so that it does not keep pointing at a deleted agent.
    agent_ = nullptr;
  }
  static std::string target() { return agent_->target(); }
  static Snmpd* agent_;
};
Snmpd* SnmpdLibrary::agent_ = nullptr;

TEST_F(SnmpdLibrary, V3ReadsWithEveryUserKind) {
  // The protocol names are spelled in several ways, such as "sha-512" and "SHA256", and all must
  // be accepted. The last row has a privacy protocol that does not exist, which must not matter at
  // authNoPriv.
  const struct {
    const char* name;
    SnmpV3Credentials c;
  } users[] = {
      {"SHA-512/AES-256", creds("strong", "sha-512", kStrongAuth, "AES-256", kStrongPriv)},
      {"MD5/DES", creds("legacy", "MD5", kOldAuth, "DES", kOldPriv)},
      {"SHA-256 authNoPriv", creds("sha256only", "SHA256", kStrongAuth, "ignored", "", "authNoPriv")},
  };
  for (const auto& u : users) {
    SCOPED_TRACE(u.name);
    const ProbeV3Result probe = ProbeAgentV3(target(), u.c, 1500ms);
    ASSERT_TRUE(probe.ok);
    EXPECT_EQ(probe.sysObjectID, kSysOid);
    EXPECT_GE(probe.engineId.size(), 5u);  // snmpd's engine, discovered by the library

    // The last OID is not served; it must be missing from the result without making the whole read
    // fail.
    const std::vector<std::string> oids = {"1.3.6.1.2.1.33.1.1.1.0", "1.3.6.1.2.1.33.1.2.4.0",
                                           "1.3.6.1.2.1.33.1.9.1.0", "1.3.6.1.2.1.33.1.9.9.0"};
    // The version has spaces and a capital, and the community is empty because v3 uses the
    // credentials instead.
    const GetResult got = GetMultiUniversal(target(), " V3 ", "", oids, u.c, 1500ms);
    ASSERT_FALSE(got.error) << got.error->message();
    EXPECT_EQ(got.values.at("1.3.6.1.2.1.33.1.1.1.0").Str, "Acme Power");
    EXPECT_EQ(got.values.at("1.3.6.1.2.1.33.1.2.4.0").Int, 100);
    const SnmpValue& counter = got.values.at("1.3.6.1.2.1.33.1.9.1.0");
    // Tag 2 is INTEGER: the library path gives the counter as a plain integer, so the original
    // type cannot be told from the result.
    EXPECT_EQ(counter.Tag, 2);  // a Counter32 read through the library
    EXPECT_TRUE(counter.IsInt);
    EXPECT_EQ(counter.Int, 4000000000LL);
    EXPECT_FALSE(got.values.contains("1.3.6.1.2.1.33.1.9.9.0"));  // noSuchInstance left out

    const SystemPassport pass = ReadSystemPassport(target(), "v3", "", u.c);
    EXPECT_EQ(pass.sysObjectID, kSysOid);
    EXPECT_EQ(pass.sysDescr, "Test UPS agent");
  }
}

TEST_F(SnmpdLibrary, V3GetOfManyOidsAndBoundedWalk) {
  const SnmpV3Credentials c = creds("strong", "SHA-512", kStrongAuth, "AES256", kStrongPriv);
  // 25 OIDs go out as 12 + 12 + 1; the UPS MIB objects answer, the rest are left out.
  std::vector<std::string> oids;
  // The two loops give 7 and 18 OIDs, 25 together.
  for (int i = 1; i <= 7; ++i) oids.push_back("1.3.6.1.2.1.33.1.2." + std::to_string(i) + ".0");
  for (int i = 0; i < 18; ++i) oids.push_back("1.3.6.1.2.1.33.1.8." + std::to_string(i) + ".0");
  oids.back() = "1.3.6.1.2.1.33.1.1.2.0";  // the last chunk holds the model
  const GetResult got = GetMultiUniversal(target(), "v3", "", oids, c, 1500ms);
  ASSERT_FALSE(got.error);
  // A lost chunk would leave fewer than 8 values. The model is the 25th OID and travels alone in
  // the last request, so the next check fails if that one is dropped.
  EXPECT_EQ(got.values.size(), 8u);
  EXPECT_EQ(got.values.at("1.3.6.1.2.1.33.1.1.2.0").Str, "Rack 1500");

  // The root has a dot at each end, which must be accepted. The limit of 5 ends the walk early,
  // and that does not count as a transport failure.
  const WalkResult walk = WalkSubtreeUniversalWithStatus(target(), "v3", "", ".1.3.6.1.2.1.33.1.", 5, c, 1500ms);
  EXPECT_FALSE(walk.transportFailure);
  EXPECT_EQ(walk.values.size(), 5u);
  const WalkResult ident = WalkSubtreeUniversalWithStatus(target(), "v3", "", "1.3.6.1.2.1.33.1.1", 50, c, 1500ms);
  EXPECT_FALSE(ident.transportFailure);
  EXPECT_EQ(ident.values.size(), 4u);  // the walk stops where the group ends
}

// A wrong pass phrase is the library's authentication error, never a crash; the right one works
// right after it and the wrong one fails again (no key cached between calls).
TEST_F(SnmpdLibrary, WrongPassPhraseFailsEveryTime) {
  const SnmpV3Credentials good = creds("strong", "SHA-512", kStrongAuth, "AES-256", kStrongPriv);
  SnmpV3Credentials bad = good;
  bad.AuthPassword = "not-the-right-pass-9";
  const std::vector<std::string> oids = {"1.3.6.1.2.1.1.2.0"};
  std::vector<std::string> errors;
  // The bad and good credentials take turns so that a key kept from a successful call would let
  // the next bad one through, and a kept bad one would break the next good one.
  for (const SnmpV3Credentials* c : std::vector<const SnmpV3Credentials*>{&bad, &good, &bad, &good}) {
    const GetResult got = GetMultiUniversal(target(), "v3", "", oids, *c, 800ms);
    if (c == &good) {
      EXPECT_FALSE(got.error) << got.error->message();
      EXPECT_EQ(got.values.size(), 1u);
    } else {
      ASSERT_TRUE(got.error);
      EXPECT_TRUE(got.values.empty());
      EXPECT_NE(got.error->message().find("Authentication failure"), std::string::npos) << got.error->message();
      // The agent did answer, so this must not look like an unreachable device to a caller that
      // asks IsTransportError.
      EXPECT_FALSE(IsTransportError(*got.error));
      errors.push_back(got.error->message());
      EXPECT_FALSE(ProbeAgentV3(target(), *c, 800ms).ok);
    }
  }
  // A too short pass phrase is refused before anything is derived.
  SnmpV3Credentials shortPass = good;
  // Five characters is below the minimum of eight for SNMPv3 pass phrases.
  shortPass.PrivPassword = "xq7z1";
  const GetResult got = GetMultiUniversal(target(), "v3", "", oids, shortPass, 800ms);
  ASSERT_TRUE(got.error);
  errors.push_back(got.error->message());
  // Puts the SET path's error into the same list, which then holds four texts: two failed reads,
  // the short pass phrase and this one.
  const Status set = SetSingleUniversal(target(), "v3", "", kAuthTraps, 2, bad, std::int64_t{1}, 800ms);
  ASSERT_FALSE(set.has_value());
  errors.push_back(set.error().message());
  // Error texts may end up in logs, so none of them may contain a pass phrase, right or wrong.
  for (const std::string& e : errors) {
    for (const char* secret : {kStrongAuth, kStrongPriv, "not-the-right-pass-9", "xq7z1"}) {
      EXPECT_EQ(e.find(secret), std::string::npos) << e;
    }
  }
}

// A SET changes what snmpd serves, in every version; "1" means SNMPv1 for the SET and the read.
TEST_F(SnmpdLibrary, SetChangesTheServedValue) {
  // Stays at its defaults: v1 and v2c take their access from the community, so these credentials
  // only fill the parameter.
  const SnmpV3Credentials none;
  const SnmpV3Credentials writer = creds("legacy", "MD5", kOldAuth, "DES", kOldPriv);
  const std::vector<std::string> traps = {kAuthTraps};
  const std::vector<std::string> location = {kSysLocation};

  // Text sent with integer tag 2 is parsed after trimming, so " 1 " becomes 1, and the community
  // is trimmed as well. The zero time limit must still leave room for an answer.
  ASSERT_TRUE(SetSingleUniversal(target(), "v2c", " private ", kAuthTraps, 2, none, std::string(" 1 "), 0ms));
  EXPECT_EQ(GetMultiUniversal(target(), "v2c", "public", traps, none, 0ms).values.at(kAuthTraps).Int, 1);
  // A double is cut, not rounded: 2.9 becomes 2. That also differs from the 1 set just before, so
  // the read proves that this SET took effect.
  ASSERT_TRUE(SetSingleUniversal(target(), "1", "private", kAuthTraps, 2, none, 2.9, 0ms));
  EXPECT_EQ(GetMultiUniversal(target(), "1", "public", traps, none, 0ms).values.at(kAuthTraps).Int, 2);

  ASSERT_TRUE(SetSingleUniversal(target(), "3", "", kSysLocation, 4, writer, std::string(" rack 7 "), 0ms));
  const GetResult v3 = GetMultiUniversal(target(), "3", "", location, writer, 0ms);
  ASSERT_FALSE(v3.error);
  EXPECT_EQ(v3.values.at(kSysLocation).Str, "rack 7");  // sent untrimmed, read back trimmed
  // snmpget shows the value as the agent holds it, with the outer spaces that the library's own
  // read removes.
  auto tool = test::run({"/usr/bin/snmpget", "-v2c", "-c", "public", "-Oqv", target(), kSysLocation}, 5s,
                        {{"MIBS", ""}, {"MIBDIRS", "/nonexistent"}});
  EXPECT_NE(tool.out.find(" rack 7 "), std::string::npos) << tool.out;
}

TEST_F(SnmpdLibrary, SetRefusalsNameTheErrorStatus) {
  const SnmpV3Credentials none;
  // The value 7 is refused because the object takes only 1 or 2. The last two rows make the same
  // SET on a read-only object: v2c answers NotWritable, while v1 has only NoSuchName for it, so
  // that text has to name several possible causes.
  const struct {
    const char* name;
    const char* version;
    const char* community;
    const char* oid;
    SetValue value;
    std::uint8_t tag;
    std::string want;
  } cases[] = {
      {"read community", "v2c", "public", kAuthTraps, std::int64_t{1}, 2,
       "SNMP card rejected write access (NoAccess) — verify SNMP Write Community / remote control permission"},
      {"bad value", "v2c", "private", kAuthTraps, std::int64_t{7}, 2, "SNMP card rejected command value (WrongValue)"},
      {"read-only object", "v2c", "private", "1.3.6.1.2.1.1.1.0", std::string("x"), 4,
       "SNMP card returned error NotWritable (index 1)"},
      {"v1 no such name", "v1", "private", "1.3.6.1.2.1.1.1.0", std::string("x"), 4,
       "SNMP card rejected SET with NoSuchName — verify Write Community password (on SNMPv1/v2c wrong write "
       "community returns NoSuchName) or OID support"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status st = SetSingleUniversal(target(), c.version, c.community, c.oid, c.tag, none, c.value, 1500ms);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
  }
  // A silent agent: the exchange error is wrapped and stays a transport error.
  test::TempDir dir;
  // A free port has no agent behind it, so no SNMP answer can come.
  const Status silent = SetSingleUniversal("127.0.0.1:" + std::to_string(test::freeUdpPort()), "v2c", "private",
                                           kAuthTraps, 2, none, std::int64_t{1}, 300ms);
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(startsWith(silent.error().message(), "SNMP SET failed (v2c): ")) << silent.error().message();
  // The added prefix must not hide the kind of error, or callers could no longer tell an
  // unreachable device from a refusal.
  EXPECT_TRUE(IsTransportError(silent.error()));
}

// The RFC 1628 battery test: an agent that takes the SET but whose test group never moves is
// reported as not implementing the test; a stop returns right after the SET; an agent that
// refuses the SET gives its refusal.
TEST(SnmpBatteryTest, StartStopAndUnimplementedFirmware) {
  // The steps depend on their order: refused while the objects are read-only, then writable but
  // idle, then with a test in progress.
  test::SnmpObjects objects = upsObjects();
  objects.push_back({"1.3.6.1.2.1.33.1.7.1.0", "objectid", ".1.3.6.1.2.1.33.1.7.7.1"});  // upsTestId
  objects.push_back({"1.3.6.1.2.1.33.1.7.2.0", "integer", "5"});                          // upsTestSpinLock
  objects.push_back({"1.3.6.1.2.1.33.1.7.3.0", "integer", "6"});  // noTestsInitiated
  objects.push_back({"1.3.6.1.2.1.33.1.7.5.0", "timeticks", "0"});
  SnmpdOptions o;
  o.writeCommunity = "private";
  Snmpd agent(objects, o);
  const SnmpV3Credentials none;
  // The value written to upsTestId to ask for the quick battery test.
  const std::string quick = "1.3.6.1.2.1.33.1.7.7.3";  // upsTestQuickBatteryTest

  // The false asks for a start, and the final 10ms is the wait used for checking the result group
  // afterwards.
  const Status refused = SetRfc1628BatteryTestWithVerify(agent.target(), "v2c", "public", "private", false, none,
                                                         quick, 1500ms, 10ms);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "SNMP card returned error NotWritable (index 1)");

  // The refusal above came from read-only objects; from here on both the test id and the spin lock
  // can be written.
  agent.setWritable({"1.3.6.1.2.1.33.1.7.1.0", "1.3.6.1.2.1.33.1.7.2.0"});
  // A stop goes through with an empty version and an empty read community, and its success does
  // not depend on the result group, which still says that no test was started.
  EXPECT_TRUE(SetRfc1628BatteryTestWithVerify(agent.target(), "", "", "private", true, none, quick, 1500ms, 10s));
  // The agent takes the SET, but the result stays at 6, so a start must be reported as not
  // implemented rather than as a success.
  const Status unimplemented = SetRfc1628BatteryTestWithVerify(agent.target(), "v2c", "public", "private", false,
                                                               none, quick, 1500ms, 10ms);
  ASSERT_FALSE(unimplemented.has_value());
  EXPECT_EQ(unimplemented.error().message(), std::string(kErrBatteryTestNotImplemented));

  // The agent reports a test in progress: accepted.
  objects.push_back({"1.3.6.1.2.1.33.1.7.3.0", "integer", "4"});
  // The new entry was added before the old one is removed, so the value is part of the condition;
  // matching the OID alone would delete both.
  std::erase_if(objects, [](const test::SnmpObject& ob) {
    return ob.oid == "1.3.6.1.2.1.33.1.7.3.0" && ob.value == "6";
  });
  agent.setObjects(objects);
  // The same call as the failed start above; only the served result has changed, from 6 to 4.
  EXPECT_TRUE(SetRfc1628BatteryTestWithVerify(agent.target(), "v2c", "public", "private", false, none, quick, 1500ms,
                                              10ms));
  // A write community of one space counts as none and gives its own error, not a refusal from the
  // agent.
  const Status noCommunity =
      SetRfc1628BatteryTestWithVerify(agent.target(), "v2c", "public", " ", false, none, quick, 1500ms, 10ms);
  ASSERT_FALSE(noCommunity.has_value());
  EXPECT_EQ(noCommunity.error().message(), std::string(kErrNoWriteCommunity));
}

// The library reads no host configuration and writes nothing: traced with strace while this
// binary runs one SNMPv3 GET and one SET, with HOME and SNMPCONFPATH at folders that hold
// configuration files that would otherwise be read.
TEST(SnmpLibraryFiles, NoHostConfigurationOrPersistentFiles) {
  // The test body has two roles. With this variable set it is the traced copy: it makes one GET
  // and one SET and returns, since going on would start strace again from inside the trace.
  if (const char* tracedTarget = std::getenv("VORDA_SNMP_TRACED_TARGET")) {
    const SnmpV3Credentials c = creds("strong", "SHA-512", kStrongAuth, "AES-256", kStrongPriv);
    const std::vector<std::string> oids = {"1.3.6.1.2.1.1.2.0"};
    const GetResult got = GetMultiUniversal(tracedTarget, "v3", "", oids, c, 1500ms);
    ASSERT_FALSE(got.error) << got.error->message();
    ASSERT_TRUE(SetSingleUniversal(tracedTarget, "v2c", "private", kAuthTraps, 2, {}, std::int64_t{1}, 1500ms));
    return;
  }
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  SnmpdOptions o;
  o.writeCommunity = "private";
  o.users = {SnmpdUser{"strong", "SHA-512", kStrongAuth, "AES-256", kStrongPriv, false}};
  // No UPS objects are needed, because the traced copy only reads sysObjectID and sets the trap
  // switch.
  Snmpd agent(test::SnmpObjects{}, o);
  test::TempDir dir;
  std::filesystem::create_directories(dir / "home/.snmp");
  // The two files sit where a Net-SNMP library that reads its configuration would look, through
  // HOME and through SNMPCONFPATH, so reading either would show in the trace.
  test::writeText(dir / "home/.snmp/snmp.conf", "defVersion 1\n");
  test::writeText(dir / "snmp.conf", "defVersion 1\n");
  char self[4096] = {};
  // readlink adds no terminating zero. The buffer starts zeroed and its last byte is kept free, so
  // self is always a proper string.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string trace = (dir / "trace.txt").string();
  // LeakSanitizer cannot run under ptrace: the traced copy of a sanitizer build leaves it off.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Keeps the options already set and adds one after a colon: "a=1" becomes "a=1:detect_leaks=0",
  // while an unset or empty variable gives just "detect_leaks=0".
  const std::string asanOptions = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
  // -f follows child processes and threads, and trace=%file records only calls that take a file
  // name. The filter limits the copy to this one test.
  auto r = test::run({"/usr/bin/strace", "-f", "-qq", "-e", "trace=%file", "-o", trace, self,
                      "--gtest_filter=SnmpLibraryFiles.NoHostConfigurationOrPersistentFiles"},
                     60s,
                     {{"VORDA_SNMP_TRACED_TARGET", agent.target()},
                      {"HOME", (dir / "home").string()},
                      {"SNMPCONFPATH", dir.path().string()},
                      {"ASAN_OPTIONS", asanOptions}});
  // If the traced copy failed, its exchange may not have happened and the trace would prove
  // nothing.
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string text = test::readText(trace);
  // The searches below pass on an empty text, so this first makes sure that something was
  // recorded.
  ASSERT_NE(text.find("execve"), std::string::npos);
  for (const std::string& path : {std::string("/etc/snmp"), std::string(".snmp"), std::string("snmp.conf"),
                                  std::string("/usr/share/snmp"), std::string("mib_indexes"),
                                  std::string("/var/lib/snmp"),
                                  // Net-SNMP stats tls/ below SNMPCONFPATH for certificates; it must open nothing there.
                                  "openat(AT_FDCWD, \"" + dir.path().string()}) {
    // strace also lists calls that failed, so even a try at opening a file that does not exist is
    // found here.
    EXPECT_EQ(text.find(path), std::string::npos) << path << " was touched:\n" << text;
  }
  // Nothing made or written anywhere.
  for (const char* call : {"mkdir", "O_CREAT", "O_WRONLY", "O_RDWR", "rename", "unlink"}) {
    EXPECT_EQ(text.find(call), std::string::npos) << call << ":\n" << text;
  }
}

}  // namespace
}  // namespace vorda::snmp
