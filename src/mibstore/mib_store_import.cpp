// Operator imports and signed cloud profiles: how modules enter the store.
#include <algorithm>

#include "common/files.h"
#include "common/gofmt.h"
#include "common/text.h"
#include "mibstore/cloud_envelope.h"
#include "collector/status.h"
#include "mibstore/mib_store.h"

namespace vorda::mibstore {

namespace {

// 2,097,152 bytes; an answer of exactly this size is still accepted.
constexpr size_t kMaxCloudAnswerBytes = 2 * 1024 * 1024;
// The wait used by FetchAndEvaluateCloudProfile; fetchVerifiedCloudModule itself takes the
// cooldown from its caller.
constexpr auto kCloudCooldown = std::chrono::hours(6);

std::string joinTexts(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// The last element of a path given by the operator (either slash); "" for "." and "..".
std::string baseNameOf(std::string_view fileName) {
  const size_t cut = fileName.find_last_of("/\\");
  const std::string_view base = cut == std::string_view::npos ? fileName : fileName.substr(cut + 1);
  if (base == "." || base == "..") return {};
  return std::string(base.begin(), base.end());
}

}  // namespace

// Compares trimmed texts without normalising them: " 1.3.6 " equals "1.3.6", while ".1.3.6" would
// be added as a second entry. A blank oid leaves the list as it was.
std::vector<std::string> appendUniqueSysOID(std::vector<std::string> list, std::string_view oid) {
  const std::string t(trimSpace(oid));
  if (t.empty()) return list;
  for (const auto& e : list)
    if (trimSpace(e) == t) return list;
  list.push_back(t);
  return list;
}

// Only a blank text counts as missing; a number counts even when it is 0.
bool hasMeaningfulMetric(const collector::MetricMap& metrics, const std::string& key) {
  auto it = metrics.find(key);
  if (it == metrics.end()) return false;
  if (const auto* s = std::get_if<std::string>(&it->second)) return !trimSpace(*s).empty();
  return true;
}

int countMeaningfulBaseMetrics(const collector::MetricMap& metrics) {
  int n = 0;
  for (const auto& [k, v] : metrics) {
    if (k.starts_with("driver.") || k.starts_with("mib.")) continue;
    if (const auto* s = std::get_if<std::string>(&v); s && trimSpace(*s).empty()) continue;
    ++n;
  }
  return n;
}

// Every key is written, also on failure, so a reader can rely on all of them being there.
json::Json toJson(const MibImportResult& r) {
  json::Json j = json::Json::object();
  j["success"] = r.Success;
  j["module_name"] = r.ModuleName;
  j["enterprise_oid"] = r.EnterpriseOID;
  j["objects_parsed"] = r.ObjectsParsed;
  j["traps_parsed"] = r.TrapsParsed;
  j["live_matched_vars"] = r.LiveMatchedVars;
  j["matched_ups_name"] = r.MatchedUpsName;
  j["message"] = r.Message;
  return j;
}

void MibStore::installImportedModule(CompiledMibModule m, const std::string& fileName, std::string_view content) {
  std::string name = baseNameOf(fileName);
  // Reads the module name here, before m is moved into the store below.
  if (name.empty()) name = m.ModuleName + ".mib";
  // The copy is for the operator's records; the store never reads it back.
  (void)writeFileAtomic(importedDir_ / name, content, 0644);
  // Taken after the copy is written, so that write does not hold up lookups.
  MutexLock lk(mu_);
  putModuleLocked(std::move(m));
  // Live OIDs were cached for the modules as they stood; a replaced module may define other
  // objects, so all entries go. The rebuild has to follow the insertion for the new objects and
  // traps to be found.
  clearLiveCacheLocked();
  rebuildLookupTablesLocked();
  (void)saveIndexLocked(false);  // a failed save keeps the module in memory until the process ends
}

// Parses the file, tries it on each given device and installs it if a device fits. With no devices
// it is installed untested. A parse error or a mismatch returns before the install, leaving the
// store unchanged.
MibImportResult MibStore::ImportAndVerifyMibFile(const std::string& fileName, std::string_view content,
                                                 const std::vector<ActiveSnmpDeviceTarget>& targets,
                                                 const dpapi::SnmpV3Credentials& v3) {
  MibImportResult r;
  // Taken before parsing so the file can refer to symbols defined by modules already in the store.
  const SymbolTable known = collectKnownModuleSymbols();
  MibParseReport report;
  auto parsed =
      ParseMibContent(fileName, content, kSourceUserImport, std::span<const SymbolTable>(&known, 1), &report);
  // A file that only part of could be read says so, even when what was read suffices.
  const std::string capNote =
      report.limits.empty()
          ? std::string()
          : gofmt(" %d definitions were left out (%s).", static_cast<int64_t>(report.unresolvedDefinitions.size()),
                  joinTexts(report.limits, "; "));
  if (!parsed) {
    r.Message = "Invalid MIB file: " + parsed.error().message();
    return r;
  }
  CompiledMibModule m = std::move(*parsed);
  r.ModuleName = m.ModuleName;
  r.EnterpriseOID = m.EnterpriseRoots.empty() ? "Standard MIB" : joinTexts(m.EnterpriseRoots, ", ");
  // The counts are read now because m is moved away when it is installed.
  r.ObjectsParsed = static_cast<int64_t>(m.Objects.size());
  r.TrapsParsed = static_cast<int64_t>(m.Traps.size());

  if (targets.empty()) {
    r.Success = true;
    r.Message = gofmt(
        "MIB Module '%s' (%s) staged in local index: %d object definitions and %d SNMP Trap definitions ready for "
        "next SNMP scan.",
        r.ModuleName, r.EnterpriseOID, r.ObjectsParsed, r.TrapsParsed);
    r.Message += capNote;
    installImportedModule(std::move(m), fileName, content);
    return r;
  }

  std::vector<std::string> reported;
  bool covered = false;
  int64_t bestHits = 0;
  std::string matched;
  // Goes through all devices even after a match, since each one that answers adds its sysObjectID
  // to the module and a later one may have more hits.
  for (const auto& t : targets) {
    std::string sysOID(trimSpace(t.SysOID));
    // The device is asked for its identity when the caller did not supply it.
    if (sysOID.empty()) sysOID = trimOid(io_.passport(t.Target, t.SnmpVersion, t.Community, v3).sysObjectID);
    if (!sysOID.empty()) reported.push_back(gofmt("%s (%s)", t.UpsName, sysOID));
    const CoverResult cover = moduleCoversSysOID(trimOid(sysOID), m);
    const bool thisCovered = cover.exact || cover.partial;
    int64_t hits = 0;
    // A device outside the module's cover is still read if the module has object subtrees, so live
    // answers can prove a fit that the sysObjectID does not show. The false turns the live cache
    // off for this trial.
    if (thisCovered || !m.ObjectSubtrees.empty())
      hits = static_cast<int64_t>(
          collectModuleHitsWithStatus(t.Target, t.SnmpVersion, t.Community, false, m, v3).hits.size());
    // Cover alone is not enough here: the sysObjectID is recorded once the device has answered at
    // least one object.
    if (!sysOID.empty() && hits > 0) m.VerifiedSysOIDs = appendUniqueSysOID(std::move(m.VerifiedSysOIDs), sysOID);
    // The first covered device is named even with 0 hits, then a strictly higher count takes over.
    // With covered devices A, B and C at 0, 12 and 12 hits, the result names B with 12.
    if ((thisCovered && matched.empty()) || hits > bestHits) {
      matched = t.UpsName;
      bestHits = hits;
    }
    if (thisCovered) covered = true;
  }

  // Cover by itself is enough to accept, so a covered device that did not answer leads to an
  // activation with 0 live parameters.
  if (covered || bestHits > 0) {
    r.Success = true;
    r.LiveMatchedVars = bestHits;
    r.MatchedUpsName = matched;
    r.Message = gofmt(
        "MIB Verified & Activated (%s — %s): matched %s with %d live manufacturer parameters and %d SNMP Trap "
        "definitions!",
        r.ModuleName, r.EnterpriseOID, matched, bestHits, r.TrapsParsed);
    r.Message += capNote;
    installImportedModule(std::move(m), fileName, content);
    return r;
  }
  // Nothing was taken over, so the result reports no parsed objects or traps; Success is still
  // false from the start.
  r.ObjectsParsed = 0;
  r.TrapsParsed = 0;
  r.Message = gofmt(
      "MIB Mismatch: Uploaded module '%s' belongs to device family %s (0 matching live parameters on your UPS), while "
      "active hardware reports %s. Active monitoring was kept unchanged.",
      r.ModuleName, r.EnterpriseOID, reported.empty() ? std::string("connected SNMP UPS") : joinTexts(reported, ", "));
  return r;
}

// Gives back a module without installing it, so the caller can test it on the device first. Every
// refusal looks the same to the caller: nullopt.
std::optional<CompiledMibModule> MibStore::fetchVerifiedCloudModule(const std::string& baseURL,
                                                                    const std::string& sysOID, Duration cooldown) {
  const std::string base = portal::NormalizeServerBaseURL(baseURL);
  const std::string oid(trimSpace(sysOID));
  // Returns before the cooldown is recorded, so a call that could not have sent a request does not
  // block a later one.
  if (base.empty() || oid.empty() || !portal_) return std::nullopt;
  std::vector<uint8_t> key;
  {
    // Recorded before the request: a failed or refused lookup waits out the cooldown too.
    MutexLock lk(mu_);
    const SteadyTime now = clock_.steadyNow();
    auto it = state_.checkedCloud.find(oid);
    // Measured on the steady clock, so a change of the system time neither shortens nor lengthens
    // the wait. A lookup at exactly the cooldown's age goes ahead.
    if (it != state_.checkedCloud.end() && now - it->second < cooldown) return std::nullopt;
    state_.checkedCloud[oid] = now;
    key = cloudPubKey_;
  }
  // Runs with mu_ released, so lookups in the store do not wait for the portal.
  auto answer = portal_->LookupProfile(base, oid);
  if (!answer || answer->status != 200) return std::nullopt;
  if (answer->body.empty() || answer->body.size() > kMaxCloudAnswerBytes) return std::nullopt;
  auto env = decodeCloudEnvelope(answer->body);
  if (!env || trimSpace(env->Payload).empty() || trimSpace(env->SignatureEd25519).empty()) return std::nullopt;
  // Checked over the payload text exactly as received and before it is decoded; a re-encoded
  // payload would no longer match its signature.
  if (!verifyEd25519Hex(key, env->SignatureEd25519, env->Payload)) return std::nullopt;
  // The hash is optional: a blank one is skipped, a given one must match, in either letter case.
  if (const std::string want(trimSpace(env->SHA256)); !want.empty() && !equalFoldAscii(sha256Hex(env->Payload), want))
    return std::nullopt;

  auto decoded = decodeCompiledModule(env->Payload);
  if (!decoded) return std::nullopt;
  CompiledMibModule m = std::move(*decoded);
  // A payload with no compiled objects or traps may carry MIB source text instead, which goes
  // through the same parser as an operator's import.
  if (m.Objects.empty() && m.Traps.empty()) {
    std::string textName, textContent;
    auto st = json::Fields().add("file_name", textName).add("mib_content", textContent).decode(env->Payload);
    if (st && !trimSpace(textContent).empty()) {
      const SymbolTable known = collectKnownModuleSymbols();
      auto parsed = ParseMibContent(textName, textContent, kSourceCloudSigned, std::span<const SymbolTable>(&known, 1));
      if (parsed) m = std::move(*parsed);
    }
  }
  if (m.ModuleName.empty() || (m.Objects.empty() && m.Traps.empty())) return std::nullopt;
  m = normalizeCompiledModule(std::move(m));
  // Set after decoding, so whatever source the payload names is overwritten. The source decides
  // which index file the module belongs to.
  m.Source = std::string(kSourceCloudSigned);
  m.ImportedAt = utcNowRfc3339();
  m.VerifiedSysOIDs = appendUniqueSysOID(std::move(m.VerifiedSysOIDs), oid);
  return m;
}

// Installs a cloud profile if the device answers it and it adds something to the base metrics.
// Until the final block the module is a local copy, so a rejected profile leaves the stored
// modules as they were.
CloudUpgradeResult MibStore::FetchAndEvaluateCloudProfile(const std::string& baseURL, const std::string& target,
                                                          const std::string& snmpVersion, const std::string& community,
                                                          const dpapi::SnmpV3Credentials& v3,
                                                          const std::string& sysOID,
                                                          const collector::MetricMap& baseMetrics) {
  CloudUpgradeResult r;
  const std::string oid(trimSpace(sysOID));
  if (oid.empty() || HasProfileForSysOID(oid)) return r;
  auto m = fetchVerifiedCloudModule(baseURL, oid, kCloudCooldown);
  if (!m) return r;
  LiveRead read = collectModuleHitsWithStatus(target, snmpVersion, community, false, *m, v3);
  // A module the device does not answer is dropped, and the recorded lookup keeps it from being
  // fetched again for the same sysObjectID until the cooldown ends.
  if (read.hits.empty()) return r;
  const collector::MetricMap supplemental = buildSupplementalMapFromHits(read.hits);
  std::vector<std::string> unlocked;
  // Counts a key as unlocked when the base metrics lack it or hold a blank text; raw "mib." values
  // do not count.
  for (const auto& [k, _] : supplemental)
    if (!k.starts_with("mib.") && !hasMeaningfulMetric(baseMetrics, k)) unlocked.push_back(k);
  std::sort(unlocked.begin(), unlocked.end());

  std::string driver;
  if (auto it = baseMetrics.find("driver.name"); it != baseMetrics.end())
    driver = toLowerAscii(trimSpace(collector::metricAsText(it->second)));
  // Any one reason is enough. With another driver and no unlocked key, 4 meaningful base metrics
  // still accept the profile, while 5 reject it.
  const bool accept = driver.find("ietf-snmp") != std::string::npos || !unlocked.empty() ||
                      countMeaningfulBaseMetrics(baseMetrics) < 5;
  if (!accept) return r;

  r.Upgraded = true;
  r.ModuleName = m->ModuleName;
  r.UnlockedNutKeys = std::move(unlocked);
  r.LiveMibVars = static_cast<int64_t>(read.hits.size());
  r.TrapsCount = static_cast<int64_t>(m->Traps.size());
  // The device reads are done by now, and the name and trap count were taken above because the
  // next step moves the module.
  MutexLock lk(mu_);
  putModuleLocked(std::move(*m));
  // Drops this device's cached OIDs for the module, so its next read does not use a list made for
  // an earlier module of that name.
  dropLiveCacheEntryLocked(target + "|" + r.ModuleName);
  rebuildLookupTablesLocked();
  (void)saveIndexLocked(true);  // a failed save keeps the module in memory until the process ends
  return r;
}

}  // namespace vorda::mibstore
