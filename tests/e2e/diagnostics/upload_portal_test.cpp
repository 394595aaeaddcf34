// The support upload and the anonymous events to a fake portal on loopback HTTPS with its own
// test CA: a reference on success, the portal's sentence on a 5xx, the fallback from an
// alternative address, and a refused certificate reported without any secret.

#include <gtest/gtest.h>

#include <string>

#include "diagnostics/manager.h"
#include "support/fake_portal.h"
#include "support/test_support.h"

namespace vorda::diagnostics {
namespace {
using test::FakePortal;
using test::PortalReply;
using test::PortalRequest;

class PortalUpload : public ::testing::Test {
 protected:
  test::TempDir dir;
  FakePortal fake{dir / "portal", [](const PortalRequest& r) {
                    if (r.path.starts_with("/alt/")) return PortalReply{404, R"({"message":"moved"})"};
                    if (r.path == "/api/v1/diagnostics/report") {
                      return PortalReply{201, R"({"report_id":"SUP-7","received_at":"2026-12-18T01:00:00Z"})"};
                    }
                    return PortalReply{202, ""};
                  }};

  Manager manager(portal::PortalSettings s) {
    ManagerOptions o;
    o.portal = std::make_shared<portal::PortalClient>(std::move(s));
    o.inventory.sysRoot = dir / "no-sysfs";
    o.machineIdPath = dir / "machine-id";
    test::writeText(dir / "machine-id", "ffeeddccbbaa99887766554433221100\n");
    return Manager(std::move(o));
  }
  portal::PortalSettings settings() {
    portal::PortalSettings s;
    s.defaultBaseURL = fake.baseURL();
    s.caFile = fake.pki().caFile;
    return s;
  }
  static ReportBuildInput input(std::string serverURL, std::string trigger = "manual_ui") {
    ReportBuildInput in;
    in.Trigger = std::move(trigger);
    in.Hostname = "gw1";
    in.ServerURL = std::move(serverURL);
    in.InMemoryTraceLog = "line\nauthPassword = hunter2-secret\n";
    return in;
  }
};

TEST_F(PortalUpload, SuccessGivesTheReference) {
  auto m = manager(settings());
  const ReportUploadResult r = m.BuildAndUploadReport(input(fake.baseURL()));
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.report_id, "SUP-7");
  EXPECT_EQ(r.received_at, "2026-12-18T01:00:00Z");
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/diagnostics/report");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(reqs[0].headers.at("accept"), "application/json");
  auto body = json::parse(reqs[0].body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["schema"], "vordaagent_diag_report_v1");
  EXPECT_EQ(reqs[0].body.find("hunter2-secret"), std::string::npos);
}

TEST_F(PortalUpload, ServerErrorShowsThePortalsSentence) {
  fake.setHandler([](const PortalRequest&) { return PortalReply{503, R"({"error":{"message":"maintenance"}})"}; });
  auto m = manager(settings());
  const ReportUploadResult r = m.BuildAndUploadReport(input(""));  // the default portal
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "maintenance");
  fake.setHandler([](const PortalRequest&) { return PortalReply{500, "oops"}; });
  EXPECT_EQ(m.BuildAndUploadReport(input("")).message, "Diagnostic service returned HTTP 500.");
}

TEST_F(PortalUpload, NotFoundAtAnAlternativeAddressFallsBackToTheDefault) {
  portal::PortalSettings s = settings();
  s.alternativeBases = {fake.baseURL() + "/alt"};
  auto m = manager(s);
  const ReportUploadResult r = m.BuildAndUploadReport(input(fake.baseURL() + "/alt"));
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.report_id, "SUP-7");
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/alt/api/v1/diagnostics/report");
  EXPECT_EQ(reqs[1].path, "/api/v1/diagnostics/report");
  // Any other base's 404 is a failure with the portal's sentence.
  const ReportUploadResult other = m.BuildAndUploadReport(input(fake.baseURL() + "/alt", "cloud_mqtt"));
  EXPECT_TRUE(other.success);
  auto m2 = manager(settings());
  EXPECT_EQ(m2.BuildAndUploadReport(input(fake.baseURL() + "/alt")).message, "moved");
}

TEST_F(PortalUpload, UntrustedCertificateFailsWithAMaskedTransportError) {
  portal::PortalSettings s = settings();
  s.caFile.clear();  // the system's roots do not know the test CA
  auto m = manager(s);
  const ReportUploadResult r = m.BuildAndUploadReport(input(fake.baseURL()));
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.message.starts_with("Could not reach VordaCloud diagnostic service: ")) << r.message;
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(PortalUpload, AnonymousEventsArePostedOnce) {
  auto m = manager(settings());
  AnonymousCompatibilityEvent e;
  e.event_type = "snmp_scan_result";
  e.bus = "snmp";
  e.snmp_sys_object_id = "1.3.6.1.4.1.318";
  e.snmp_version = "v2c";
  e.has_verified_mib = false;
  e.matched_driver = "snmp-ups";
  e.outcome = "matched";
  m.SubmitAnonymousEvents(true, "", "", "1.0", {e});
  m.SubmitAnonymousEvents(true, "", "", "1.0", {e});
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/diagnostics/telemetry");
  auto body = json::parse(reqs[0].body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["events"][0]["has_verified_mib"], false);
  EXPECT_EQ((*body)["install_hash"].get<std::string>().size(), 16u);
}

}  // namespace
}  // namespace vorda::diagnostics
