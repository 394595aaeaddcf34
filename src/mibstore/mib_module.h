#pragma once
// Compiled MIB modules: the records the SMI parser makes and the store keeps, their JSON form,
// and the pure functions over them that the parser, the store and the MIB readers share.
//
// OIDs are dotted decimal texts without leading or trailing dot. Every function given an OID
// first trims blanks and then dots ("trimmed" below).

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace vorda::mibstore {

struct MibObjectDef {
  std::string OID;
  std::string Name;
  std::string Module;
  std::string Syntax;
  std::string Units;
  std::string Access;
  std::string Description;
  std::map<std::string, std::string> Enums;  // value as written -> label
  double Scale = 0;
  bool IsTabular = false;

  friend bool operator==(const MibObjectDef&, const MibObjectDef&) = default;
};

struct MibTrapDef {
  std::string OID;
  std::string AltOID;  // SMIv1 traps: enterprise.number, without the 0 arc
  std::string Name;
  std::string Module;
  std::string Severity;  // "critical", "warning", "normal" or "info"
  std::string Summary;
  std::string Description;

  friend bool operator==(const MibTrapDef&, const MibTrapDef&) = default;
};

struct CompiledMibModule {
  std::string ModuleName;
  std::string FileName;
  std::string ImportedAt;
  std::string Source;  // "user_import" or "cloud_signed"
  std::vector<std::string> EnterpriseRoots;
  std::vector<std::string> ObjectSubtrees;
  std::vector<std::string> VerifiedSysOIDs;
  std::map<std::string, std::string> Symbols;
  std::map<std::string, MibObjectDef> Objects;
  std::map<std::string, MibTrapDef> Traps;

  friend bool operator==(const CompiledMibModule&, const CompiledMibModule&) = default;
};

struct CompiledIndexFile {
  int64_t SchemaVersion = 1;
  std::string UpdatedAt;
  std::map<std::string, CompiledMibModule> Modules;
};

struct LoadedMibEntry {
  std::string FileName;
  std::string EnterpriseOID;
  bool Verified = false;

  friend bool operator==(const LoadedMibEntry&, const LoadedMibEntry&) = default;
};

inline constexpr std::string_view kSourceUserImport = "user_import";
inline constexpr std::string_view kSourceCloudSigned = "cloud_signed";

// JSON form of the index files. Decoding matches keys regardless of letter case, ignores
// unknown keys and fails on a syntax error or a value of the wrong type.
json::Json toJson(const MibObjectDef& o);
json::Json toJson(const MibTrapDef& t);
json::Json toJson(const CompiledMibModule& m);
json::Json toJson(const CompiledIndexFile& f);
Result<CompiledIndexFile> decodeIndexFile(std::string_view text);
// One module in its JSON form (a signed cloud profile's payload).
Result<CompiledMibModule> decodeCompiledModule(std::string_view text);

// Blanks, then dots, removed from both ends.
std::string trimOid(std::string_view oid);
// True when oid begins with root followed by ".".
bool oidUnder(std::string_view oid, std::string_view root);

// Now, UTC, RFC 3339 with whole seconds and "Z".
std::string utcNowRfc3339();

// Scale factor from the units and description texts: 0.01, 0.1 or 1. Unit words count, not
// substrings: "degrees Centigrade" is no centi-unit, "decimal" no deci-unit.
double inferScaleFromUnitsDesc(std::string_view units, std::string_view description);
// The subtrees that hold a module's objects, for the cover test.
std::vector<std::string> computeObjectSubtrees(const std::map<std::string, MibObjectDef>& objects);
size_t oidArcCount(std::string_view oid);
// Fills in object OIDs, tabular marks, scales and subtrees of a stored or freshly parsed module.
CompiledMibModule normalizeCompiledModule(CompiledMibModule m);

struct CoverResult {
  bool exact = false;
  bool partial = false;
};
// sysOID must already be trimmed.
CoverResult moduleCoversSysOID(std::string_view sysOID, const CompiledMibModule& m);

struct ObjectLookup {
  bool found = false;
  MibObjectDef def;
  std::string instanceSuffix;  // arcs after the object's OID, empty for an exact hit
};
// Exact OID, else the longest stored prefix at most 6 arcs shorter and of at least 7 arcs.
ObjectLookup lookupObjectInModule(std::string_view oid, const CompiledMibModule& m);
bool isDynamicAlarmObject(const MibObjectDef& o);

}  // namespace vorda::mibstore
