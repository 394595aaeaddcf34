#pragma once
// The cloud pairing client: the agent sends a pairing code with its identity to the portal's
// pairing endpoint and receives the MQTT broker, login and topics it is to use.
//
// Neither the pairing code nor the broker password appears in any error text made here; the
// portal's own error message is shown as sent (cut and stripped of control characters), so the
// caller masks the code before logging it (maskPairingCode).

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "dpapi/credentials.h"
#include "platform/machine_id.h"
#include "portal/portal.h"

namespace vorda::dpapi {

// Upper case, trimmed; a code of "UPS" and seven letters or digits (separators aside) becomes
// "UPS-XXXX-XXX", anything else stays as typed (upper-cased).
std::string NormalizePairingCode(std::string_view code);

// One text for the operator from an error answer: the portal's message when it sent one, else
// "HTTP <status>: <short plain body>", else "Cloud server returned HTTP <status>".
std::string extractServerErrorMessage(long status, std::string_view body);

// Every occurrence of the typed or the normalised code in `text` replaced by "***" (letter case
// ignored), so an error that echoes the code can be logged.
std::string maskPairingCode(std::string_view text, std::string_view code);

struct PairingIdentity {
  std::string hostLabel;     // the configured gateway identifier
  std::string agentVersion;  // "1.0" when blank
  std::filesystem::path machineIdPath = platform::kMachineIdPath;
};

// Sends the pairing request through `client` and fills `out` from the answer. On any error
// `out` is left empty (a default record).
Status ActivateWithPairingServer(portal::PortalClient& client, std::string_view baseURL, std::string_view code,
                                 const PairingIdentity& identity, CloudCredentials& out);

// The answer of a 2xx pairing exchange as a record (exposed for the fuzz target and tests);
// `code` and `serverURL` are copied into it.
Result<CloudCredentials> parsePairingAnswer(std::string_view body, std::string_view code, std::string_view serverURL);

}  // namespace vorda::dpapi
