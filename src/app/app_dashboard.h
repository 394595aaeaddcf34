#pragma once
// The rules of the page's dashboard record that do not need the App.

#include <filesystem>
#include <string>
#include <string_view>

#include "collector/telemetry.h"
#include "common/json.h"

namespace vorda::app {

// "ATS/STS", "PDU", "SOLAR" or "UPS" from device.type (and pv.voltage); metrics may be null.
std::string detectDeviceTypeBadge(const collector::MetricMap* metrics);

// A driver parameter that carries a secret (a pass phrase or a community the driver was
// started with). NUT lists the driver's parameters among its variables; these never reach the page.
bool isSecretMetricName(std::string_view name);

// A reading's metrics as the page gets them: every metric but the secret ones.
json::Json dashboardRawMetrics(const collector::MetricMap* metrics);

// The advice sentences of SNMP devices whose MIB coverage is partial.
inline constexpr const char* kMibHintStandard =
    "Standard RFC 1628 telemetry is active. To unlock extended manufacturer-specific sensors and SNMP Trap "
    "descriptions, upload the official .mib file from your UPS manufacturer.";
inline constexpr const char* kMibHintPrivate =
    "This SNMP card uses a private manufacturer MIB not bundled in NUT. Please upload the official .mib file from "
    "your UPS manufacturer to unlock full telemetry and Trap decoding.";

// Where the dump-state step writes the dashboard record, in the state folder.
inline constexpr const char* kDashboardDumpFile = "live_dashboard_dump.json";

// The licence text: the built-in one, else EULA.txt in the application root, else in its
// folder "legal"; empty when none can be read.
std::string licenseAgreementText(const std::filesystem::path& appRoot, std::string_view builtIn);

}  // namespace vorda::app
