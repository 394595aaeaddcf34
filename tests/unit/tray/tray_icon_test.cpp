/*
 * Drives TrayIcon against HeadlessTray, a backend that records what it is given, and checks what
 * reaches it. Severity, tooltip and balloons go from the icon to the backend; menu choices come
 * back and run the callbacks on other threads, so Fixture collects them under a lock. An icon goes
 * from created to started to stopped, with no way back. The last tests check that texts are cut to
 * limits in UTF-16 units without splitting a character.
 */
#include "tray/tray_icon.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vorda::tray {
namespace {

constexpr char kBalloonTitle[] = "VordaAgent Running in System Tray";

// The callbacks capture this, so declare a Fixture before its icon to let it live longer. Entry n
// of ranOn is the thread that ran entry n of ran.
struct Fixture {
  std::shared_ptr<HeadlessTray> backend = std::make_shared<HeadlessTray>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;
  std::thread::id callerThread;
  std::vector<std::thread::id> ranOn;

  TrayCallbacks callbacks(bool withScan = true) {
    TrayCallbacks c;
    c.OnOpen = [this] { note("open"); };
    if (withScan) c.OnScanAll = [this] { note("scan"); };
    c.OnExit = [this] { note("exit"); };
    return c;
  }
  void note(const std::string& what) {
    std::lock_guard lk(mu);
    ran.push_back(what);
    ranOn.push_back(std::this_thread::get_id());
    cv.notify_all();
  }
  // Blocks with no time limit, so n must be a number of callbacks that will surely run.
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return ran.size() >= n; });
    return ran;
  }
};

TEST(TrayIcon, StartsNormalWithTheBaseTooltipAndStartStopOnce) {
  Fixture f;
  TrayIcon icon("/opt/vorda", std::string(kBaseTooltip), f.callbacks(), f.backend);
  EXPECT_EQ(icon.severity(), "normal");
  EXPECT_EQ(icon.tooltip(), "VordaAgent v1.0 (Powered by NUT Driver)");
  EXPECT_FALSE(f.backend->shown());

  icon.Start();
  icon.Start();
  EXPECT_TRUE(f.backend->shown());
  EXPECT_EQ(f.backend->iconUpdates(), 1);
  EXPECT_EQ(f.backend->tooltip(), "VordaAgent v1.0 (Powered by NUT Driver)");

  icon.Stop();
  icon.Stop();
  EXPECT_FALSE(f.backend->shown());
  icon.Start();  // a stopped icon stays stopped
  EXPECT_FALSE(f.backend->shown());
  // After Stop a new severity is not even stored, so the getter keeps the old word.
  icon.SetSeverity("critical", "Monitoring 1 UPS (CRITICAL)");
  EXPECT_EQ(icon.severity(), "normal");
}

TEST(TrayIcon, SeverityWordsAndTooltips) {
  struct Case {
    const char* severity;
    const char* text;
    const char* wantSeverity;
    const char* wantTooltip;
  };
  // Severity words match in exact case; others become normal but keep their text. An empty text
  // brings back the base tooltip, not a dash with nothing after it.
  const Case cases[] = {
      {"critical", "Monitoring 2 UPS (CRITICAL)", "critical", "VordaAgent \u2014 Monitoring 2 UPS (CRITICAL)"},
      {"warning", "Monitoring 1 UPS (WARNING)", "warning", "VordaAgent \u2014 Monitoring 1 UPS (WARNING)"},
      {"normal", "Ready to scan", "normal", "VordaAgent \u2014 Ready to scan"},
      {"CRITICAL", "x", "normal", "VordaAgent \u2014 x"},
      {"bogus", "", "normal", "VordaAgent v1.0 (Powered by NUT Driver)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.severity);
    Fixture f;
    TrayIcon icon("/", std::string(kBaseTooltip), f.callbacks(), f.backend);
    icon.Start();
    icon.SetSeverity(c.severity, c.text);
    EXPECT_EQ(icon.severity(), c.wantSeverity);
    EXPECT_EQ(icon.tooltip(), c.wantTooltip);
    EXPECT_EQ(f.backend->severity(), c.wantSeverity);
    EXPECT_EQ(f.backend->tooltip(), c.wantTooltip);
  }
}

TEST(TrayIcon, ValuesSetBeforeStartAreShownAtStartAndRepeatsAreNotResent) {
  Fixture f;
  TrayIcon icon("/", std::string(kBaseTooltip), f.callbacks(), f.backend);
  icon.SetSeverity("warning", "Monitoring 1 UPS (WARNING)");
  EXPECT_EQ(f.backend->iconUpdates(), 0);
  icon.Start();
  EXPECT_EQ(f.backend->severity(), "warning");
  icon.SetSeverity("warning", "Monitoring 1 UPS (WARNING)");
  EXPECT_EQ(f.backend->iconUpdates(), 1);
}

TEST(TrayIcon, BalloonsOnlyWhileShown) {
  Fixture f;
  TrayIcon icon("/", std::string(kBaseTooltip), f.callbacks(), f.backend);
  // Dropped, not kept for later: Start does not bring it out.
  icon.ShowBalloon(kBalloonTitle, "before start", false);
  icon.Start();
  icon.ShowBalloon(kBalloonTitle, "shown", false);
  icon.Stop();
  icon.ShowBalloon(kBalloonTitle, "after stop", true);
  EXPECT_EQ(f.backend->balloons(), (std::vector<Balloon>{{kBalloonTitle, "shown", false}}));
}

TEST(TrayIcon, MenuChoicesRunTheirCallbacksOnTasksOfTheirOwn) {
  Fixture f;
  TrayIcon icon("/", std::string(kBaseTooltip), f.callbacks(/*withScan=*/false), f.backend);
  EXPECT_FALSE(f.backend->choose(MenuItem::Open));  // not shown yet
  icon.Start();
  // The result tells whether the menu is shown, not whether a callback ran. Waiting for "open"
  // before choosing Exit fixes the order, since the two run on separate tasks and could overtake
  // each other.
  EXPECT_TRUE(f.backend->choose(MenuItem::Open));
  auto ran = f.waitFor(1);
  EXPECT_TRUE(f.backend->choose(MenuItem::ScanAll));  // no callback: nothing runs
  EXPECT_TRUE(f.backend->choose(MenuItem::Exit));
  ran = f.waitFor(2);
  EXPECT_EQ(ran, (std::vector<std::string>{"open", "exit"}));
  for (auto id : f.ranOn) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(TrayIcon, ExitCallbackMayStopTheIconItself) {
  Fixture f;
  TrayIcon* self = nullptr;
  TrayCallbacks c;
  // The icon is built from this callback, so the callback reaches it through self, set before
  // Start. Stop must not wait for the task that calls it, or this test would hang.
  c.OnExit = [&] {
    self->Stop();
    f.note("stopped");
  };
  TrayIcon icon("/", std::string(kBaseTooltip), c, f.backend);
  self = &icon;
  icon.Start();
  f.backend->choose(MenuItem::Exit);
  f.waitFor(1);
  EXPECT_TRUE(icon.stopped());
  EXPECT_FALSE(f.backend->shown());
}

}  // namespace
}  // namespace vorda::tray

namespace vorda::tray {
namespace {

TEST(TrayIcon, BackendFromAFactoryOrHeadlessByDefault) {
  auto backend = std::make_shared<HeadlessTray>();
  TrayIcon made("/", std::string(kBaseTooltip), TrayCallbacks{}, TrayBackendFactory([&] { return backend; }));
  made.Start();
  EXPECT_TRUE(backend->shown());
  TrayIcon headless("/", std::string(kBaseTooltip), TrayCallbacks{}, TrayBackendFactory{});
  headless.Start();
  EXPECT_TRUE(headless.started());
}

}  // namespace
}  // namespace vorda::tray

namespace vorda::tray {
namespace {

size_t utf16Units(const std::string& s) {
  size_t n = 0;
  // Counts lead bytes and skips continuation bytes (10xxxxxx). A lead byte from 0xF0 up starts a
  // four-byte character, which takes a surrogate pair, so 2 units. The bytes must be unsigned: as
  // negative chars they would fail the comparison with 0xF0.
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

TEST(TrayText, CutBetweenCharactersWithinTheUnitLimit) {
  const std::string euro = "\xE2\x82\xAC";      // one unit, three bytes
  const std::string plug = "\xF0\x9F\x94\x8C";  // two units (a surrogate pair)
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  };
  // In the row with the invalid byte the literal is split because "b" is a hex digit and would
  // join the \xFF escape. The replacement character takes one unit, so with a limit of 2 the "b"
  // is cut.
  const std::vector<Case> cases = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"ab" + euro + "c", 3, "ab" + euro},
      {"ab" + plug, 3, "ab"},  // the pair does not fit in one unit: left out whole
      {"a" + plug + "b", 3, "a" + plug},
      {"a\xFF" "b", 2, "a\xEF\xBF\xBD"},  // an invalid byte is replaced, never split
      {"", 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cutToUtf16Units(c.text, c.max), c.want);
  }
}

TEST(TrayText, TooltipAndBalloonKeepTheirLimits) {
  auto backend = std::make_shared<HeadlessTray>();
  TrayIcon icon("/", std::string(kBaseTooltip), {}, backend);
  icon.Start();
  std::string longText;
  for (int i = 0; i < 100; ++i) longText += "\xE2\x82\xAC\xF0\x9F\x94\x8C";  // 300 units
  icon.SetSeverity("warning", longText);
  const std::string tip = backend->tooltip();
  EXPECT_LE(utf16Units(tip), kTooltipMaxUnits);
  // One unit may stay unused when the cut falls inside a surrogate pair, which is then left out
  // whole.
  EXPECT_GE(utf16Units(tip), kTooltipMaxUnits - 1);
  EXPECT_TRUE(tip.starts_with("VordaAgent \u2014 "));
  // A limit far above the length cuts nothing, and invalid bytes would be replaced, so equal text
  // means valid UTF-8.
  EXPECT_EQ(cutToUtf16Units(tip, 1000), tip) << "valid UTF-8 throughout";

  icon.ShowBalloon(longText, longText, true);
  ASSERT_EQ(backend->balloons().size(), 1u);
  EXPECT_LE(utf16Units(backend->balloons()[0].title), kBalloonTitleMaxUnits);
  EXPECT_LE(utf16Units(backend->balloons()[0].text), kBalloonTextMaxUnits);
  EXPECT_TRUE(backend->balloons()[0].warning);
}

}  // namespace
}  // namespace vorda::tray
