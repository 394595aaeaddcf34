#pragma once
// The sealed credential files in the state folder: cloud link, SNMPv3 (with the SNMP write
// community) and SMTP. Each file holds the record's compact JSON, sealed for the current user.
// The store keeps nothing in memory: every call reads or writes its file anew.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "dpapi/credentials.h"
#include "platform/data_protection.h"
#include "platform/machine_id.h"

namespace vorda::dpapi {

// Bound into every sealed file; a file sealed with another value does not open.
inline constexpr std::string_view kCredentialEntropy = "VordaAgent/sealed-store/entropy-01";
static_assert(kCredentialEntropy.size() == 34);

inline constexpr std::string_view kCloudCredentialsFile = "cloud_auth.dat";
inline constexpr std::string_view kSnmpV3CredentialsFile = "snmp_v3_auth.dat";
inline constexpr std::string_view kSmtpCredentialsFile = "smtp_auth.dat";

inline constexpr std::string_view kCloudCredentialsDescription = "VordaAgent Cloud Credentials";
inline constexpr std::string_view kSnmpV3CredentialsDescription = "VordaAgent SNMPv3 USM Credentials";
inline constexpr std::string_view kSmtpCredentialsDescription = "VordaAgent SMTP Credentials";

inline constexpr std::string_view kUnknownMachineGuid = "UNKNOWN-MACHINE-GUID";

// What a load returns: always a record (the defaults, or what was decoded before a decode error)
// together with success or the error of the step that failed.
template <typename T>
struct Loaded {
  T record;
  Status loaded;
  bool missing = false;  // the file does not exist: nothing is stored
  bool ok() const { return loaded.has_value(); }
};


// Every operation takes the application root first. The sealing key is the current user's unless
// another protector is given (tests).
Status SaveCloudCredentials(const std::filesystem::path& root, const CloudCredentials& creds,
                            const platform::DataProtector& protector = platform::DataProtector::forCurrentUser());
Loaded<CloudCredentials> LoadCloudCredentials(
    const std::filesystem::path& root,
    const platform::DataProtector& protector = platform::DataProtector::forCurrentUser());

// Fills in the empty level ("authPriv") and protocols ("SHA", "AES") and trims the security name.
Status SaveSnmpV3Credentials(const std::filesystem::path& root, const SnmpV3Credentials& creds,
                             const platform::DataProtector& protector = platform::DataProtector::forCurrentUser());
Loaded<SnmpV3Credentials> LoadSnmpV3Credentials(
    const std::filesystem::path& root,
    const platform::DataProtector& protector = platform::DataProtector::forCurrentUser());

// Sets (trimmed) or, when blank, removes the write community in the stored SNMPv3 record. A
// missing file starts from the defaults; a file that exists but cannot be unsealed or decoded is
// left alone and its error returned, so its pass phrases are never replaced by defaults.
Status SaveSnmpWriteCommunity(const std::filesystem::path& root, std::string_view community,
                              const platform::DataProtector& protector = platform::DataProtector::forCurrentUser());

// Normalises host, port, security mode and addresses; the password is kept as given.
Status SaveSmtpCredentials(const std::filesystem::path& root, bool enabled, std::string_view host, int64_t port,
                           std::string_view securityMode, std::string_view username, std::string_view password,
                           std::string_view fromAddress, std::string_view toAddresses,
                           const platform::DataProtector& protector = platform::DataProtector::forCurrentUser());
Loaded<SmtpCredentials> LoadSmtpCredentials(
    const std::filesystem::path& root,
    const platform::DataProtector& protector = platform::DataProtector::forCurrentUser());

// The normalisations applied when saving (exposed for the settings page's own checks and tests).
SnmpV3Credentials normalizeSnmpV3ForSave(SnmpV3Credentials creds);
SmtpCredentials normalizeSmtpForSave(SmtpCredentials creds);

// Compact JSON texts of the records, keys in their fixed order.
Result<std::string> encodeCloudCredentials(const CloudCredentials& creds);
Result<std::string> encodeSnmpV3Credentials(const SnmpV3Credentials& creds);
Result<std::string> encodeSmtpCredentials(const SmtpCredentials& creds);

// The sealed files that exist but cannot be read, unsealed or decoded, each as "<file>: <why>"
// (never with any of their content), for the start-up log. Such a file is left as it is.
std::vector<std::string> describeUnreadableSealedFiles(
    const std::filesystem::path& root,
    const platform::DataProtector& protector = platform::DataProtector::forCurrentUser());

// The computer's identifier (the machine id), trimmed; "UNKNOWN-MACHINE-GUID" when it cannot be
// read or is blank. Never fails.
std::string GetWindowsMachineGUID(const std::filesystem::path& machineIdPath = platform::kMachineIdPath);

}  // namespace vorda::dpapi
