// The hardware-identity check inside the monitoring loop and the requalification of one device,
// on a fake clock with scripted readers, passports and re-probes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/hardware_identity.h"
#include "collector/status.h"
#include "common/clock.h"
#include "common/sqlite.h"
#include "support/test_support.h"

namespace vorda::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using collector::TelemetrySnapshot;
using nutmanager::DeviceDescriptor;
using nutmanager::makeOptions;
using nutmanager::OptionMap;
using nutmanager::optionOr;

// Steps on by one character after each hit, so overlapping matches are counted too: "aa" occurs
// twice in "aaa". The log checks compare this with an exact number, which catches a message that
// was repeated as well as one that is absent.
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// What the scripted SNMP agent at the device's address is.
struct Unit {
  // The defaults agree with the vendor, model and cached serial of snmpDevice(), so Unit{} stands
  // for the unit originally registered. The tests fill this struct by position, for example
  // {"Acme", "Rack 3000", "SN-2", "OL"}, so the order of the fields matters.
  std::string maker = "Acme";
  std::string model = "Rack 1500";
  std::string serial = "SN-1";
  std::string status = "OL";
  double inputVoltage = 230.0;
};

// The status goes in twice, parsed into Status and raw in Metrics, both from the same string, so
// the two cannot disagree. The caller adds the gateway, description and timestamp.
TelemetrySnapshot readingOf(const Unit& u, const std::string& slot) {
  TelemetrySnapshot s;
  s.UpsName = slot;
  s.OnlineCommunication = true;
  s.Status = std::make_shared<collector::StatusInfo>(collector::BuildStatusInfo(u.status));
  s.Metrics = std::make_shared<collector::MetricMap>(collector::MetricMap{{"device.mfr", u.maker},
                                                                         {"device.model", u.model},
                                                                         {"device.serial", u.serial},
                                                                         {"ups.status", u.status},
                                                                         {"input.voltage", u.inputVoltage}});
  return s;
}

// The model carries the maker in front, "Acme Rack 1500", while the reading's device.model is just
// "Rack 1500". The fp_model baseline is expected in the longer form.
snmpPassportIdentity passportOf(const Unit& u) {
  snmpPassportIdentity p;
  p.Alive = true;
  // The same value as sys_oid in snmpDevice() for every unit, so a scripted swap shows in the
  // serial and model and not in the OID.
  p.SysOID = "1.3.6.1.4.1.99.1";
  p.RfcMfr = u.maker;
  p.RfcModel = u.maker + " " + u.model;
  p.RfcSerial = u.serial;
  return p;
}

// Describes the registered device before any identity check: a cached serial is there, but none of
// the fp_ baseline options. A test that wants a baseline passes it in extra or runs a first poll.
DeviceDescriptor snmpDevice(OptionMap extra = {}) {
  OptionMap o = {{"community", "c0mm-secret"}, {"snmp_version", "v2c"}, {"sys_oid", "1.3.6.1.4.1.99.1"},
                 {"vendor", "Acme"},          {"model", "Rack 1500"},   {"verified_online", "true"},
                 {"cached_serial", "SN-1"}};
  // Assignment rather than insertion, so an entry in extra replaces a default with the same key.
  for (auto& [k, v] : extra) o[k] = v;
  return DeviceDescriptor{"ups1", "SNMP (127.0.0.9)", "ietf-snmp", "127.0.0.9", makeOptions(o)};
}

class RecordingShell : public ShellContext {
 public:
  void emit(const std::string& event, const json::Json& payload) override {
    // Events can come from the App's background threads while the test thread reads them, so both
    // sides take the same lock.
    std::lock_guard lk(mu);
    events.emplace_back(event, payload);
  }
  void show() override {}
  void unminimise() override {}
  void setAlwaysOnTop(bool) override {}
  void hide() override {}
  void quit() override {}
  // Returns copies in the order they were emitted, so the caller can inspect them without the lock
  // while more events arrive.
  std::vector<json::Json> payloads(const std::string& event) {
    std::lock_guard lk(mu);
    std::vector<json::Json> out;
    for (const auto& [e, p] : events)
      if (e == event) out.push_back(p);
    return out;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, json::Json>> events;
};

// An App on a temporary root and a fake clock; the SNMP agent at the device's address is the
// scripted `unit`, and a re-probe of the address finds `probed` (nothing when unset).
class Harness {
 public:
  explicit Harness(const std::string& extraConfig = "") {
    // extraConfig is pasted in just before the closing brace and so has to begin with a comma, as
    // in , "shutdown_target_device_uid": "ups1". Without it the file would not be valid JSON.
    test::writeText(root_ / "agent_config.json",
                    R"({"gateway_id": "gw1", "poll_interval_sec": 5, "snmp_auto_lan": false,
                        "trap_receiver_enabled": false)" + extraConfig + "}");
    // Each hook locks mu_ because polls and refreshes may call it from other threads while the
    // test swaps the unit or reads a counter.
    hooks_.collectIetfSnmpUniversal = [this](const std::string& gw, const std::string& slot, const std::string&,
                                             const std::string&, const std::string&, const dpapi::SnmpV3Credentials&,
                                             const std::string& desc) {
      std::lock_guard lk(mu_);
      ++reads_;
      TelemetrySnapshot s = readingOf(unit_, slot);
      s.GatewayID = gw;
      s.Description = desc;
      // The read count doubles as the timestamp, so each reading is newer than the one before it
      // even though the fake clock may stand still.
      s.Timestamp = static_cast<double>(reads_);
      return s;
    };
    // Reads the same scripted unit and shares the counter with the SNMP hook. A device that moves
    // from ietf-snmp to snmp-ups therefore still shows the same identity, and reads() covers both
    // paths.
    hooks_.collectNut = [this](const std::string&, const std::string& gw, const std::string& slot,
                               const std::string&) {
      std::lock_guard lk(mu_);
      ++reads_;
      TelemetrySnapshot s = readingOf(unit_, slot);
      s.GatewayID = gw;
      s.Timestamp = static_cast<double>(reads_);
      return s;
    };
    // Answers from unit_, what is really at the address, and not from probed_. A test that
    // replaces the unit therefore sets both.
    hooks_.readSnmpPassport = [this](const std::string&, const std::string&, const std::string&,
                                     const dpapi::SnmpV3Credentials&) {
      std::lock_guard lk(mu_);
      ++passports_;
      return passportOf(unit_);
    };
    hooks_.qualifySingleSnmpEndpoint = [this](const std::string& target, const std::string& community,
                                              const std::vector<std::string>&, const dpapi::SnmpV3Credentials&)
        -> std::optional<DeviceDescriptor> {
      // Called before mu_ is taken, since the callback may run for long, wait on other threads or
      // call Harness methods that lock mu_ themselves. std::mutex is not recursive, so holding it
      // here would deadlock such a callback.
      if (duringProbe) duringProbe();
      std::lock_guard lk(mu_);
      // Counts attempts, including those that find nothing, so a count of zero shows that the
      // probe was not even started.
      ++probes_;
      if (!probed_) return std::nullopt;
      DeviceDescriptor d = *probed_;
      // setProbed() leaves the port and community out. Taking them from the arguments means a
      // later check of the stored community also shows that the App passed on the right one.
      d.Port = target;
      d.Options = nutmanager::withOption(d.Options, "community", community);
      return d;
    };
    hooks_.cancelShutdown = [this] { ++cancels; };
  }

  // The App must be stopped in the body and not left to member destruction. Members die in reverse
  // order, so mu_, unit_ and the counters would be gone before app_, and a background task still
  // inside a hook would lock a destroyed mutex.
  ~Harness() {
    clock_.setAutoAdvance(true);  // the teardown's pauses run on this clock
    if (app_) {
      // Some tests have already torn the App down by the time this runs, so gracefulTeardown() has
      // to tolerate a second call.
      app_->gracefulTeardown();
      app_->joinBackgroundTasks();
    }
  }

  // The App is built on first use and takes a copy of the hooks at that moment. A test must
  // replace hooks before its first call to app(); a later change to hooks() does not reach the
  // App. duringProbe differs, being looked up through the Harness at each probe, so it can be set
  // at any point before the refresh.
  App& app() {
    if (!app_) {
      AppOptions o;
      o.appRoot = root_.path().string();
      o.clock = &clock_;
      o.traceToStdout = false;
      o.monitorHooks = hooks_;
      app_ = App::NewApp(o);
    }
    return *app_;
  }
  MonitorHooks& hooks() { return hooks_; }
  FakeClock& clock() { return clock_; }
  const test::TempDir& root() const { return root_; }

  void setUnit(Unit u) {
    std::lock_guard lk(mu_);
    unit_ = std::move(u);
  }
  // What a re-probe of the address finds: a descriptor as discovery makes it.
  void setProbed(std::optional<Unit> u, std::string driver = "ietf-snmp") {
    std::lock_guard lk(mu_);
    if (!u) {
      probed_.reset();
      return;
    }
    // The descriptor has no slot name, port or serial. The slot has to come from the registration
    // being refreshed, and the serial from reading the unit itself.
    probed_ = DeviceDescriptor{"", "SNMP (127.0.0.9)", driver, "",
                               makeOptions({{"snmp_version", "v2c"},
                                            {"sys_oid", "1.3.6.1.4.1.99.1"},
                                            {"vendor", u->maker},
                                            {"model", u->model},
                                            {"mib_coverage", "standard_rfc1628"}})};
  }
  size_t reads() {
    std::lock_guard lk(mu_);
    return reads_;
  }
  size_t passports() {
    std::lock_guard lk(mu_);
    return passports_;
  }
  size_t probes() {
    std::lock_guard lk(mu_);
    return probes_;
  }

  // Runs one poll cycle of the loop and waits until it is back asleep.
  void pollOnce() {
    // The count is taken before the trigger; taken afterwards it could already include the new
    // read, and the wait would then run into its timeout.
    const size_t before = reads();
    app().triggerFastPoll("test");
    // A new read alone is not enough, since it happens in the middle of a cycle and the identity
    // check follows it. A sleeper on the clock and idle() together show that the cycle has
    // finished. A failed ASSERT here returns from this helper but does not stop the calling test.
    ASSERT_TRUE(test::waitUntil([&] { return reads() > before && clock_.sleepers() >= 1 && idle(); }, 10s));
  }
  // A requalification shows up as scanning, so this also waits out one that the last poll started.
  bool idle() { return app().pendingFastPolls() == 0 && !app().GetDashboardState()["is_scanning"].get<bool>(); }

  // Reads the event store through a connection of its own. Each row is ups_name, device_uid,
  // snmp_version, severity, summary, details_json at indexes 0 to 5, which is how the tests
  // address it.
  std::vector<std::vector<std::string>> events(const std::string& type) {
    std::vector<std::vector<std::string>> out;
    const fs::path db = root_ / "nut-engine/var/state/ups/trap_events.db";
    auto conn = sqlite::Database::open(db);
    // A database that cannot be opened gives the same empty result as one without matching rows.
    if (!conn) return out;
    auto st = conn->prepare(
        "SELECT ups_name, device_uid, snmp_version, severity, summary, details_json FROM ups_events WHERE "
        "event_type = ?");
    if (!st) return out;
    (void)st->bind(1, type);
    while (true) {
      auto row = st->step();
      // The outer test covers a failed step and the inner one the end of the rows; either way the
      // rows read so far are returned.
      if (!row || !*row) break;
      std::vector<std::string> r;
      for (int i = 0; i < 6; ++i) r.push_back(st->columnText(i).value_or(""));
      out.push_back(std::move(r));
    }
    return out;
  }

  // Runs on the thread doing the requalification, in the middle of its probe, which lets a test
  // interleave another action at exactly that point.
  std::function<void()> duringProbe;
  std::atomic<int> cancels{0};

 private:
  // The root, clock and hooks are declared ahead of app_ so that they outlive it; the App holds a
  // pointer to the clock.
  test::TempDir root_;
  FakeClock clock_;
  MonitorHooks hooks_;
  std::unique_ptr<App> app_;
  std::mutex mu_;
  Unit unit_;
  std::optional<DeviceDescriptor> probed_;
  size_t reads_ = 0, passports_ = 0, probes_ = 0;
};

// ---- the two-mismatch rule in the loop ----

TEST(HardwareIdentityLoop, OneMismatchWaitsTwoConfirmAMatchBetweenResets) {
  RecordingShell shell;  // outlives the App, which tells it of the teardown
  Harness h;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> requalified;
  // The stub stands in for the real requalification and does nothing but record. The baseline
  // therefore stays at SN-1 and the requalifying mark stays set, which the last part of this test
  // relies on.
  h.hooks().requalifySingleDevice = [&](const std::string& slot, bool manual, const std::string& reason) {
    EXPECT_FALSE(manual);
    std::lock_guard lk(mu);
    requalified.emplace_back(slot, reason);
  };
  const auto requalifications = [&] {
    std::lock_guard lk(mu);
    return requalified;
  };
  h.app().startup(&shell);
  h.app().replaceDevices({snmpDevice()});
  // Waits until one thread sleeps on the fake clock, so the first triggered poll wakes a loop at
  // rest and does not race with its start.
  ASSERT_TRUE(test::waitUntil([&] { return h.clock().sleepers() == 1; }, 10s));

  // First poll: no check recorded yet, so the passport is read and seeds the RFC baseline.
  h.pollOnce();
  EXPECT_EQ(h.passports(), 1u);
  DeviceDescriptor live = h.app().deviceList().front();
  EXPECT_EQ(optionOr(live.Options, "fp_model"), "Acme Rack 1500");
  EXPECT_EQ(optionOr(live.Options, "fp_serial"), "SN-1");
  EXPECT_EQ(optionOr(live.Options, "fp_rfc_serial"), "SN-1");
  EXPECT_EQ(optionOr(live.Options, "fp_rfc_seeded"), "true");

  // A quiet verified device costs no SNMP request of its own.
  h.pollOnce();
  EXPECT_EQ(h.passports(), 1u);

  // One mismatch: pending, logged 1/2, no identity facts written, nothing started.
  h.setUnit({"Acme", "Rack 3000", "SN-2", "OL"});
  h.pollOnce();
  // The test does not advance the clock, so this second passport read is caused by the changed
  // identity in the poll's reading and not by a check falling due.
  EXPECT_EQ(h.passports(), 2u);
  std::string trace = h.app().GetDebugTrace();
  EXPECT_EQ(count(trace, "[Hardware Identity] Detected hardware change on ups1 (127.0.0.9) [Confirmation 1/2]: "
                         "RFC 1628 serial changed (SN-1 -> SN-2)"),
            1u)
      << trace;
  live = h.app().deviceList().front();
  // The registration must keep describing the old unit while the change is unconfirmed; otherwise
  // the next poll would compare the new unit with itself and find nothing.
  EXPECT_EQ(optionOr(live.Options, "model"), "Rack 1500");
  EXPECT_EQ(h.app().identityMemory("ups1").mismatchCount, 1);

  // The original unit answers again: the mismatch clears, once.
  h.setUnit({});
  h.pollOnce();
  // The second matching poll is there for the count below: it must not log the clearing again when
  // nothing is pending any more.
  h.pollOnce();
  trace = h.app().GetDebugTrace();
  EXPECT_EQ(count(trace, "[Hardware Identity] Pending mismatch cleared on ups1 (127.0.0.9) — original UPS identity "
                         "verified intact."),
            1u)
      << trace;
  EXPECT_EQ(h.app().identityMemory("ups1").mismatchCount, 0);
  EXPECT_TRUE(requalifications().empty());

  // Two mismatches in a row confirm; the loop starts one requalification after the cycle.
  h.setUnit({"Acme", "Rack 3000", "SN-2", "OL"});
  h.pollOnce();
  // The earlier mismatch was cleared, so counting starts over and this is 1/2 again. Had the old
  // one still counted, the requalification would have started here.
  EXPECT_TRUE(requalifications().empty());
  h.pollOnce();
  // The loop hands the work over after its cycle, so the call may arrive slightly after pollOnce()
  // has returned.
  ASSERT_TRUE(test::waitUntil([&] { return requalifications().size() == 1; }, 10s));
  EXPECT_EQ(requalifications()[0], std::make_pair(std::string("ups1"), std::string("RFC 1628 serial changed (SN-1 -> SN-2)")));
  trace = h.app().GetDebugTrace();
  // One from the mismatch that cleared and one from the pair that confirmed.
  EXPECT_EQ(count(trace, "[Confirmation 1/2]"), 2u);
  EXPECT_EQ(count(trace, "[Hardware Identity] Confirmed hardware replacement on ups1 (127.0.0.9) [Confirmed 2/2]: "
                         "RFC 1628 serial changed (SN-1 -> SN-2) — starting targeted endpoint re-qualification..."),
            1u)
      << trace;
  EXPECT_TRUE(h.app().identityMemory("ups1").requalifying);

  // While the requalification is marked, polls make no SNMP check and confirm nothing more.
  const size_t passports = h.passports();
  h.pollOnce();
  EXPECT_EQ(h.passports(), passports);
  EXPECT_EQ(requalifications().size(), 1u);
  // The community never reaches the log.
  EXPECT_EQ(h.app().GetDebugTrace().find("c0mm-secret"), std::string::npos);
}

TEST(HardwareIdentityLoop, OfflinePollsReadThePassportOnlyWhenDueAndNotInWarmup) {
  // The App is not started, so no loop runs and the passport count comes purely from the direct
  // calls below.
  Harness h;
  DeviceDescriptor d = snmpDevice({{"fp_model", "Acme Rack 1500"}, {"fp_rfc_seeded", "true"}});
  App& app = h.app();
  TelemetrySnapshot offline;
  offline.UpsName = "ups1";
  offline.Error = "SNMP-TIMEOUT";
  // An empty map rather than a null one: the reading failed and holds no identity to compare.
  offline.Metrics = std::make_shared<collector::MetricMap>();

  // During warm-up an offline reading does not mark the device as having been offline.
  app.clearReplacementConfirmation(d, h.clock().now());
  // The second argument is the warm-up flag; the call at the end of warm-up differs from this one
  // in nothing else.
  app.inspectSnmpDeviceIdentityOnPoll(d, true, offline, {});
  EXPECT_FALSE(app.identityMemory("ups1").wasOffline);
  EXPECT_EQ(h.passports(), 0u);
  app.inspectSnmpDeviceIdentityOnPoll(d, false, offline, {});
  EXPECT_TRUE(app.identityMemory("ups1").wasOffline);
  EXPECT_EQ(h.passports(), 0u);  // not due

  // Back online after being offline: the passport is read once.
  const TelemetrySnapshot on = readingOf(Unit{}, "ups1");
  EXPECT_FALSE(app.inspectSnmpDeviceIdentityOnPoll(d, false, on, {}).pending);
  EXPECT_EQ(h.passports(), 1u);
  EXPECT_FALSE(app.identityMemory("ups1").wasOffline);
  // The return online is used up by the first good reading, so the next one costs no passport.
  app.inspectSnmpDeviceIdentityOnPoll(d, false, on, {});
  EXPECT_EQ(h.passports(), 1u);
}

TEST(HardwareIdentityLoop, DeadPassportAtADueCheckIsRetriedAMinuteLater) {
  Harness h;
  std::atomic<bool> silent{false};
  std::atomic<int> reads{0};
  h.hooks().readSnmpPassport = [&](const std::string&, const std::string&, const std::string&,
                                   const dpapi::SnmpV3Credentials&) {
    ++reads;
    // A default passport is the one of an agent that did not answer. This hook replaces the
    // Harness's own, so the reads are counted locally and h.passports() stays at zero.
    return silent ? snmpPassportIdentity{} : passportOf(Unit{});
  };
  App& app = h.app();
  DeviceDescriptor d = snmpDevice({{"fp_rfc_seeded", "true"}});
  const TelemetrySnapshot on = readingOf(Unit{}, "ups1");
  app.inspectSnmpDeviceIdentityOnPoll(d, false, on, {});  // no check recorded: read now
  EXPECT_EQ(reads, 1);
  silent = true;
  // A day later the periodic check is due again, and this time the agent is silent.
  h.clock().advance(24h);
  app.inspectSnmpDeviceIdentityOnPoll(d, false, on, {});
  EXPECT_EQ(reads, 2);
  h.clock().advance(30s);
  app.inspectSnmpDeviceIdentityOnPoll(d, false, on, {});
  // 30 s after the failed attempt is too early. The next step brings it to 30 + 31 = 61 s, past
  // the minute, and the third read happens. Without the wait, a dead agent would be asked on every
  // poll; without the retry, it would go unchecked until the next periodic check.
  EXPECT_EQ(reads, 2);
  h.clock().advance(31s);
  app.inspectSnmpDeviceIdentityOnPoll(d, false, on, {});
  EXPECT_EQ(reads, 3);
}

// ---- requalification ----

TEST(Requalification, AutomaticRequalificationReplacesTheUnitInItsSlot) {
  RecordingShell shell;  // outlives the App, which tells it of the teardown
  Harness h;
  h.app().startup(&shell);
  h.app().replaceDevices({snmpDevice({{"allow_commands", "true"}, {"desc", "rack"}})});
  ASSERT_TRUE(test::waitUntil([&] { return h.clock().sleepers() == 1; }, 10s));
  // Seeds the baseline with SN-1. Without it the first sight of the new unit would become the
  // baseline and no mismatch would arise.
  h.pollOnce();

  const Unit next{"Acme", "Rack 3000", "SN-2", "OL"};
  h.setUnit(next);
  h.setProbed(next);
  // Two polls, since one mismatch is only pending. The second confirms and starts the real
  // requalification in the background, hence the waits that follow.
  h.pollOnce();
  h.pollOnce();
  ASSERT_TRUE(test::waitUntil([&] { return h.events("HARDWARE_REPLACED").size() == 1 && h.idle(); }, 10s));
  // The page hears of it last.
  ASSERT_TRUE(test::waitUntil([&] { return shell.payloads("hardware-replaced").size() == 1; }, 10s));

  const auto ev = h.events("HARDWARE_REPLACED").front();
  EXPECT_EQ(ev[0], "ups1");
  // The UID joins gateway, vendor and serial, with the dash replaced: gw1, Acme and SN-2 give
  // gw1_Acme_SN_2.
  EXPECT_EQ(ev[1], "gw1_Acme_SN_2");
  // This column is snmp_version in the table; for events that do not come from a trap it holds the
  // source of the event.
  EXPECT_EQ(ev[2], "refresh");
  EXPECT_EQ(ev[3], "warning");
  EXPECT_EQ(ev[4], "Hardware refreshed on SNMP (127.0.0.9): Acme Rack 1500 (ietf-snmp) -> Acme Rack 3000 (ietf-snmp)");
  const auto details = json::Json::parse(ev[5]);
  EXPECT_EQ(details["previous_device_uid"], "gw1_Acme_SN_1");
  EXPECT_EQ(details["new_device_uid"], "gw1_Acme_SN_2");
  EXPECT_EQ(details["endpoint"], "127.0.0.9");
  EXPECT_EQ(details["reason"], "RFC 1628 serial changed (SN-1 -> SN-2)");

  const DeviceList live = h.app().deviceList();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].UpsName, "ups1");
  EXPECT_EQ(optionOr(live[0].Options, "fp_serial"), "SN-2");  // a fresh baseline
  EXPECT_EQ(optionOr(live[0].Options, "fp_rfc_serial"), "SN-2");
  EXPECT_EQ(optionOr(live[0].Options, "community"), "c0mm-secret");
  EXPECT_EQ(optionOr(live[0].Options, "allow_commands"), "");  // a replaced unit loses the permission
  EXPECT_EQ(h.app().latestSnapshots().at("ups1").DeviceUID, "gw1_Acme_SN_2");

  const auto pages = shell.payloads("hardware-replaced");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]["ups_name"], "ups1");
  EXPECT_EQ(pages[0]["previous_model"], "Acme Rack 1500");
  EXPECT_EQ(pages[0]["new_model"], "Acme Rack 3000");
  // This configuration names no shutdown target, so there is nothing to migrate.
  EXPECT_EQ(pages[0]["migrated_shutdown"], false);
  const std::string trace = h.app().GetDebugTrace();
  EXPECT_EQ(count(trace, "[Hardware Refresh] Hardware refreshed on SNMP (127.0.0.9): Acme Rack 1500 (ietf-snmp) -> "
                         "Acme Rack 3000 (ietf-snmp) [oldUID=gw1_Acme_SN_1 -> newUID=gw1_Acme_SN_2, reason=RFC 1628 "
                         "serial changed (SN-1 -> SN-2)]"),
            1u)
      << trace;

  // The new unit is the baseline now: later polls raise nothing.
  h.pollOnce();
  // Two polls again, because a wrong baseline would need two mismatches before it raised a second
  // replacement.
  h.pollOnce();
  EXPECT_EQ(h.events("HARDWARE_REPLACED").size(), 1u);
  EXPECT_EQ(count(h.app().GetDebugTrace(), "[Confirmation 1/2]"), 1u);
  EXPECT_EQ(h.app().GetDebugTrace().find("c0mm-secret"), std::string::npos);
}

TEST(Requalification, ManualRefreshResults) {
  Harness h;
  App& app = h.app();
  // The refresh runs on the test's own thread, so nobody else could advance the clock through its
  // pauses.
  h.clock().setAutoAdvance(true);
  EXPECT_EQ(app.RefreshDevice("  "),
            (std::map<std::string, std::string>{{"status", "ERROR"}, {"message", "Select a UPS device in the table first."}}));
  EXPECT_EQ(app.RefreshDevice("ups7"),
            (std::map<std::string, std::string>{{"status", "ERROR"}, {"message", "Selected UPS device was not found."}}));
  EXPECT_EQ(h.probes(), 0u);

  // Unreachable: nothing changes.
  app.replaceDevices({snmpDevice({{"allow_commands", "true"}})});
  const DeviceList start = app.deviceList();
  // The padded name must find ups1, which shows that the slot is trimmed before the lookup.
  auto r = app.RefreshDevice(" ups1 ");
  EXPECT_EQ(r["status"], "ERROR");
  EXPECT_EQ(r["message"],
            "Could not reach SNMP UPS at 127.0.0.9 — verify network connectivity and SNMP credentials.");
  // Compares whole descriptors, so a lost permission or altered option would show as well as a
  // missing device.
  EXPECT_EQ(app.deviceList(), start);
  // A failed refresh must also put the engine state back; a scanning flag left set would keep the
  // dashboard busy.
  EXPECT_EQ(app.GetDashboardState()["engine_status"], "Monitoring");
  EXPECT_FALSE(app.GetDashboardState()["is_scanning"].get<bool>());

  // The same unit: the permission stays, no event.
  h.setProbed(Unit{});
  r = app.RefreshDevice("ups1");
  EXPECT_EQ(r["status"], "OK");
  EXPECT_EQ(r["message"], "Refreshed ups1: Acme Rack 1500 (ietf-snmp).");
  EXPECT_EQ(optionOr(app.deviceList()[0].Options, "allow_commands"), "true");
  EXPECT_TRUE(h.events("HARDWARE_REPLACED").empty());

  // The same unit now answering to NUT's SNMP driver: still the same unit.
  h.setProbed(Unit{}, "snmp-ups");
  r = app.RefreshDevice("ups1");
  EXPECT_EQ(r["message"], "Refreshed ups1: Acme Rack 1500 (snmp-ups).");
  // The new driver is stored, yet a change of driver by itself does not count as a change of unit.
  EXPECT_EQ(app.deviceList()[0].Driver, "snmp-ups");
  EXPECT_EQ(optionOr(app.deviceList()[0].Options, "allow_commands"), "true");
  EXPECT_TRUE(h.events("HARDWARE_REPLACED").empty());

  // Another unit: recorded, the permission dropped, and no page event for a manual refresh.
  const Unit other{"Acme", "Rack 3000", "SN-9", "OL"};
  h.setUnit(other);
  h.setProbed(other, "snmp-ups");
  r = app.RefreshDevice("ups1");
  // The wording tells the two results apart: "Updated" with old and new model for another unit,
  // "Refreshed" with one model for the same.
  EXPECT_EQ(r["message"], "Updated ups1: Acme Rack 1500 -> Acme Rack 3000 (snmp-ups).");
  // Exactly one event in all, so the refreshes above added none.
  ASSERT_EQ(h.events("HARDWARE_REPLACED").size(), 1u);
  EXPECT_EQ(json::Json::parse(h.events("HARDWARE_REPLACED")[0][5])["reason"], "manual user refresh");
  EXPECT_EQ(optionOr(app.deviceList()[0].Options, "allow_commands"), "");
}

TEST(Requalification, UsbRefreshKeepsOneRegistrationPerUnit) {
  Harness h;
  // All devices made here share vendor, model and serial and differ in product id and slot. An
  // empty slot imitates what a scan or probe returns, before it belongs to a registration.
  auto usb = [](std::string slot, std::string pid, OptionMap extra = {}) {
    OptionMap o = {{"vendorid", "0463"}, {"productid", pid}, {"vendor", "Acme"}, {"model", "Rack 1500"},
                   {"cached_serial", "SN-1"}};
    for (auto& [k, v] : extra) o[k] = v;
    return DeviceDescriptor{std::move(slot), "USB (0463:" + pid + ")", "usbhid-ups", "auto", makeOptions(o)};
  };
  // The hooks capture both variables by reference, so the test can change what is found between
  // refreshes although the App has already copied the hooks. At first the targeted probe finds
  // nothing, which sends the refresh on to the scan.
  std::vector<DeviceDescriptor> scanned;
  std::optional<DeviceDescriptor> probed;
  h.hooks().probeSpecificUsbDevice = [&](const std::string&, const std::string&, const std::string&) { return probed; };
  h.hooks().scanUsb = [&](bool) { return scanned; };
  App& app = h.app();
  h.clock().setAutoAdvance(true);
  const DeviceList start = {usb("ups1", "ffff", {{"allow_commands", "true"}}), usb("ups2", "0002")};
  app.replaceDevices(start);

  // The only device the scan finds is the one ups2 holds: it is not registered a second time.
  scanned = {usb("", "0002")};
  auto r = app.RefreshDevice("ups1");
  EXPECT_EQ(r["status"], "ERROR");
  EXPECT_EQ(r["message"], "Could not detect USB UPS on USB (0463:ffff) — verify USB cable connection.");
  EXPECT_EQ(app.deviceList(), start);

  // The targeted probe finds the same unit again: the permission stays.
  probed = usb("", "ffff");
  // The scan result still holds the device of ups2, so success here means the targeted probe's
  // answer is used ahead of the scan.
  r = app.RefreshDevice("ups1");
  EXPECT_EQ(r["status"], "OK") << r["message"];
  EXPECT_EQ(r["message"], "Refreshed ups1: Acme Rack 1500 (usbhid-ups).");
  EXPECT_EQ(optionOr(app.deviceList()[0].Options, "allow_commands"), "true");
  ASSERT_EQ(app.deviceList().size(), 2u);
  EXPECT_EQ(app.deviceList()[1].UpsName, "ups2");  // read again after the engine restart, otherwise as it was
  EXPECT_EQ(optionOr(app.deviceList()[1].Options, "productid"), "0002");
  EXPECT_TRUE(h.events("HARDWARE_REPLACED").empty());
}

TEST(Requalification, ChangesMadeDuringTheRefreshAreKept) {
  Harness h;
  App& app = h.app();
  h.clock().setAutoAdvance(true);
  DeviceDescriptor other{"ups2", "SNMP (127.0.0.10)", "ietf-snmp", "127.0.0.10", makeOptions({{"desc", "b"}})};
  app.replaceDevices({snmpDevice(), other});
  h.setProbed(Unit{});
  // A page call changes both devices' options while the probe runs without the state lock.
  h.duringProbe = [&] {
    // Edits a copy of the list and stores it whole, as a concurrent caller would. A refresh that
    // wrote back the list it saw at its start would wipe out these three options.
    DeviceList l = app.deviceList();
    l[0].Options = nutmanager::withOption(l[0].Options, "mib_profile_mode", "base_only");
    l[0].Options = nutmanager::withOption(l[0].Options, "allow_commands", "true");
    l[1].Options = nutmanager::withOption(l[1].Options, "allow_commands", "true");
    app.replaceDevices(l);
  };
  EXPECT_EQ(app.RefreshDevice("ups1")["status"], "OK");
  const DeviceList live = app.deviceList();
  EXPECT_EQ(optionOr(live[0].Options, "mib_profile_mode"), "base_only");
  EXPECT_EQ(optionOr(live[0].Options, "allow_commands"), "true");
  EXPECT_EQ(optionOr(live[1].Options, "allow_commands"), "true");
  // The untouched option shows that the other device was kept as it stood and not rebuilt.
  EXPECT_EQ(optionOr(live[1].Options, "desc"), "b");
}

// Each case gets a fresh Harness with a shutdown already triggered, swaps the unit and refreshes
// by hand. The target must move in all of them, whereas the pending shutdown is dropped just when
// the new unit really has mains power.
TEST(Requalification, ShutdownTargetMovesAndATriggeredShutdownIsCancelledOnlyForAUnitOnMains) {
  // The new unit's reading is judged as the evaluator judges restored power: its status flags
  // alone do not decide.
  struct Case {
    std::string name;
    std::string status;
    double inputVoltage;
    bool stillScheduled;
  };
  // With OL, 230 V cancels and 0 V does not, so the input voltage can overrule the flag. OL LB at
  // 230 V still cancels, since a battery that is recharging may be low while the mains are back.
  const std::vector<Case> cases = {
      {"on mains", "OL", 230.0, false},
      {"on battery", "OB LB", 230.0, true},
      {"says OL but its input is dead", "OL", 0.0, true},
      {"on mains with the low-battery flag still set", "OL LB", 230.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The target is given by slot name here and is expected as a UID after the refresh, so
    // migration has to recognise both ways of naming the device.
    Harness h(R"(, "shutdown_target_device_uid": "ups1")");
    App& app = h.app();
    h.clock().setAutoAdvance(true);
    app.replaceDevices({snmpDevice()});
    // Sets the state directly, so the test needs no power failure or countdown to get there.
    app.setShutdownTriggered(true);
    const Unit next{"Acme", "Rack 3000", "SN-2", c.status, c.inputVoltage};
    h.setUnit(next);
    h.setProbed(next);
    auto r = app.RefreshDevice("ups1");
    EXPECT_EQ(r["message"], "Refreshed ups1: Acme Rack 3000 (ietf-snmp) — Auto-Shutdown target migrated automatically.");
    EXPECT_EQ(app.config().ShutdownTargetDeviceUID, "gw1_Acme_SN_2");
    EXPECT_EQ(app.shutdownView().banner,
              "Auto-Shutdown protection automatically migrated to replacement UPS: Acme Rack 3000 (SNMP (127.0.0.9)).");
    EXPECT_EQ(app.shutdownView().triggered, c.stillScheduled);
    // The flag and the cancel hook must agree: clearing the flag without the call would leave the
    // system's shutdown pending behind a dashboard that shows none.
    EXPECT_EQ(h.cancels, c.stillScheduled ? 0 : 1);
    // Checks the file as well as the memory; otherwise a restart would bring back a target that no
    // longer exists.
    EXPECT_NE(test::readText(h.root() / "agent_config.json").find("gw1_Acme_SN_2"), std::string::npos);
    const auto ev = h.events("AUTO_SHUTDOWN_TARGET_MIGRATED");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0][2], "shutdown");
    EXPECT_EQ(ev[0][4],
              "Auto-Shutdown target automatically migrated on SNMP (127.0.0.9): Acme Rack 1500 (gw1_Acme_SN_1) -> Acme "
              "Rack 3000 (gw1_Acme_SN_2)");
  }
}

TEST(Requalification, OtherDevicesAreReadWhileASlowSerialProbeRuns) {
  Harness h;
  size_t readsDuringProbe = 0;
  h.hooks().probeSpecificComPort = [&](const std::string&, const std::function<void(const std::string&)>&) {
    // A probe that walks every driver on a dead port: the other device keeps being read.
    EXPECT_TRUE(test::waitUntil([&] { return h.reads() >= 3; }, 20s));
    readsDuringProbe = h.reads();
    return std::make_pair(std::optional<DeviceDescriptor>{}, std::string("No UPS responded on RS-232 port /dev/ttyS0."));
  };
  App& app = h.app();
  const DeviceDescriptor com{"ups2", "COM (/dev/ttyS0)", "nutdrv_qx", "/dev/ttyS0",
                             makeOptions({{"vendor", "Stub"}, {"model", "Q1"}})};
  app.replaceDevices({snmpDevice(), com});
  // The reads that go on during the probe are spaced by pauses on this clock, so without automatic
  // advance the wait for three reads would time out.
  h.clock().setAutoAdvance(true);

  const auto r = app.RefreshDevice("ups2");
  EXPECT_EQ(r.at("status"), "ERROR");
  // The probe's own text reaches the user unchanged, port name included.
  EXPECT_EQ(r.at("message"), "No UPS responded on RS-232 port /dev/ttyS0.");
  EXPECT_GE(readsDuringProbe, 3u);  // only ups1 is read: the refreshed device's driver is stopped
  EXPECT_TRUE(app.latestSnapshots().at("ups1").OnlineCommunication);
  EXPECT_FALSE(app.latestSnapshots().contains("ups2"));

  // The poller ended with the refresh.
  const size_t after = h.reads();
  // On the fake clock this passes 60 s, twelve intervals of 5 s, enough for a poller still alive
  // to become due. The short real sleep after it gives such a thread time to run and be counted.
  h.clock().sleepFor(60s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.reads(), after);
}

TEST(Requalification, NothingRunsOnceTeardownHasStarted) {
  Harness h;
  App& app = h.app();
  app.replaceDevices({snmpDevice()});
  h.setProbed(Unit{"Acme", "Rack 3000", "SN-2", "OL"});

  // A requalification waiting for the operation lock when teardown starts does nothing once it
  // holds the lock.
  {
    // Holding the lock from the test keeps the requalification from starting its work until
    // teardown has declared itself.
    auto held = app.holdOperationLock();
    std::atomic<bool> done{false};
    App::RequalifyResult result;
    std::jthread requalify([&] {
      result = app.requalifySingleDevice("ups1", false, "test");
      done = true;
    });
    std::jthread teardown([&] { app.gracefulTeardown(); });
    // The flag must be visible while the lock is still held. This shows that teardown announces
    // itself before waiting for the lock, which is what lets operations already queued find out.
    ASSERT_TRUE(test::waitUntil([&] { return app.shuttingDown(); }, 10s));
    h.clock().setAutoAdvance(true);
    // Either thread may get the lock first. The outcome must be the same in both orders, so the
    // test does not fix one.
    held.unlock();
    // The join also makes it legal to read result, a plain object written by the other thread.
    requalify.join();
    teardown.join();
    EXPECT_EQ(result.message, "The agent is shutting down.");
    EXPECT_FALSE(result.ok);
  }
  EXPECT_EQ(h.probes(), 0u);
  EXPECT_TRUE(h.events("HARDWARE_REPLACED").empty());
  EXPECT_EQ(app.deviceList()[0].Driver, "ietf-snmp");
  EXPECT_EQ(optionOr(app.deviceList()[0].Options, "fp_serial"), "");
}

TEST(Requalification, TeardownDuringTheProbeStoresNothingAfterIt) {
  Harness h;
  App& app = h.app();
  app.replaceDevices({snmpDevice()});
  h.setProbed(Unit{"Acme", "Rack 3000", "SN-2", "OL"});
  // Declared outside the callback so that the thread outlives it. Joining inside the callback
  // would deadlock: teardown waits for the operation lock, which the probing thread holds.
  std::jthread teardown;
  std::atomic<bool> tornDown{false};
  h.duringProbe = [&] {
    teardown = std::jthread([&] {
      app.gracefulTeardown();
      tornDown = true;
    });
    ASSERT_TRUE(test::waitUntil([&] { return app.shuttingDown(); }, 10s));
    EXPECT_FALSE(tornDown.load());  // teardown waits for the operation lock
  };
  h.clock().setAutoAdvance(true);
  // Called on the test's thread. It has to look at the shutdown flag again after the probe, since
  // the flag was still clear when it began.
  const auto r = app.requalifySingleDevice("ups1", false, "test");
  teardown.join();
  EXPECT_TRUE(tornDown.load());
  EXPECT_EQ(r.message, "The agent is shutting down.");
  // Unlike in the previous test the probe did run and found a new unit, but its result is dropped.
  EXPECT_EQ(h.probes(), 1u);
  EXPECT_TRUE(h.events("HARDWARE_REPLACED").empty());
  EXPECT_EQ(optionOr(app.deviceList()[0].Options, "fp_serial"), "");
  // Giving up must also take back the mark, since polls skip the identity check of a slot while it
  // is set.
  EXPECT_FALSE(app.identityMemory("ups1").requalifying);
}

TEST(Requalification, OperationsThatGetTheLockAfterTeardownDoNothing) {
  Harness h;
  App& app = h.app();
  DeviceDescriptor hid{"ups2", "USB (0463:FFFF)", "win-hid-ups", "/dev/hidraw0",
                       makeOptions({{"vendorid", "0463"}, {"productid", "ffff"}})};
  app.replaceDevices({snmpDevice(), hid});
  h.clock().setAutoAdvance(true);
  app.gracefulTeardown();
  // Taken after teardown, whose own writes are then included, so a later difference can come only
  // from the calls below.
  const std::string config = test::readText(h.root() / "agent_config.json");
  // Some of these calls return the text itself and RefreshDevice returns a map, but the message is
  // the same constant.
  EXPECT_EQ(app.SetCommandsMasterEnabled(true), kShuttingDownMessage);
  EXPECT_EQ(app.SetDeviceCommandsAllowed("ups1", true), kShuttingDownMessage);
  EXPECT_EQ(app.UpgradeWinUSB(), kShuttingDownMessage);
  EXPECT_EQ(app.RefreshDevice("ups1")["message"], kShuttingDownMessage);
  EXPECT_EQ(test::readText(h.root() / "agent_config.json"), config);
  EXPECT_FALSE(app.config().CommandsMasterEnabled);
  EXPECT_EQ(optionOr(app.deviceList()[0].Options, "allow_commands"), "");
  // A refused refresh must not leave the scanning flag set.
  EXPECT_FALSE(app.GetDashboardState()["is_scanning"].get<bool>());
  // No server process may exist here: an operation that restarted the engine after teardown would
  // leave one behind with nobody to stop it.
  EXPECT_FALSE(app.manager().upsdPid().has_value());
  EXPECT_EQ(h.probes(), 0u);
}

}  // namespace
}  // namespace vorda::app
