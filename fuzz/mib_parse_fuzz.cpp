// One MIB file as an operator might import it: the parser must end with a module or a clear
// error, and a module must hold only what its index file can carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mibstore/smi_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorda::mibstore;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Symbols of a module stored earlier, so that foreign parents take part.
  static const std::vector<SymbolTable> known = {
      {{"apc", "1.3.6.1.4.1.318"}, {"upsObjects", "1.3.6.1.2.1.33.1"}, {"dotted", "1.2.3"}}};
  MibParseReport report;
  auto m = ParseMibContent("fuzz.mib", text, "", known, &report);
  if (!m) {
    if (m.error().message().empty()) std::abort();
    return 0;
  }
  if (m->ModuleName.empty() || m->FileName != "fuzz.mib" || m->Source != "user_import") std::abort();
  if (m->Objects.empty() && m->Traps.empty() && m->EnterpriseRoots.empty()) std::abort();
  const auto wellFormed = [](const std::string& oid) {
    if (oid.empty() || oid.front() == '.' || oid.back() == '.') return false;
    return oidArcCount(oid) <= kMaxOidArcs + 2;
  };
  for (const auto& [k, o] : m->Objects) {
    if (k != o.OID || !wellFormed(k) || o.Name.empty()) std::abort();
    if (o.Scale != 1 && o.Scale != 0.1 && o.Scale != 0.01) std::abort();
  }
  for (const auto& [k, t] : m->Traps) {
    if (k != t.OID || !wellFormed(k)) std::abort();
    if (t.Severity != "info" && t.Severity != "normal" && t.Severity != "warning" && t.Severity != "critical")
      std::abort();
  }
  for (const auto& [name, oid] : m->Symbols)
    if (!wellFormed(oid)) std::abort();
  // The index file form must always encode.
  (void)vorda::json::dump(toJson(*m), true);
  return 0;
}
