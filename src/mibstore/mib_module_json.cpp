// The JSON form of compiled modules (the index files and signed profiles), apart from the
// module logic so that a program that only parses MIB text does not take in the JSON reader.
#include <algorithm>

#include "common/text.h"
#include "mibstore/mib_module.h"

namespace vorda::mibstore {

namespace {

using json::Json;

Json textListOrNull(const std::vector<std::string>& l) {
  if (l.empty()) return Json(nullptr);
  return json::textList(l);
}

template <typename T>
Status decodeTable(const Json& v, std::map<std::string, T>& out, Status (*one)(const Json&, T&)) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return fail("expected an object");
  std::map<std::string, T> tmp;
  for (const auto& [k, e] : v.items()) {
    T item;
    if (auto st = one(e, item); !st) return fail(Error::wrap(k, st.error()));
    tmp.emplace(k, std::move(item));
  }
  out = std::move(tmp);
  return {};
}

Status decodeObjectDef(const Json& v, MibObjectDef& o) {
  return json::Fields()
      .add("oid", o.OID)
      .add("name", o.Name)
      .add("module", o.Module)
      .add("syntax", o.Syntax)
      .add("units", o.Units)
      .add("access", o.Access)
      .add("description", o.Description)
      .add("enums", o.Enums)
      .add("scale", o.Scale)
      .add("is_tabular", o.IsTabular)
      .decodeObject(v);
}

Status decodeTrapDef(const Json& v, MibTrapDef& t) {
  return json::Fields()
      .add("oid", t.OID)
      .add("alt_oid", t.AltOID)
      .add("name", t.Name)
      .add("module", t.Module)
      .add("severity", t.Severity)
      .add("summary", t.Summary)
      .add("description", t.Description)
      .decodeObject(v);
}

Status decodeModule(const Json& v, CompiledMibModule& m) {
  return json::Fields()
      .add("module_name", m.ModuleName)
      .add("file_name", m.FileName)
      .add("imported_at", m.ImportedAt)
      .add("source", m.Source)
      .add("enterprise_roots", m.EnterpriseRoots)
      .add("object_subtrees", m.ObjectSubtrees)
      .add("verified_sys_oids", m.VerifiedSysOIDs)
      .add("symbols", m.Symbols)
      .custom("objects", [&m](const Json& x) { return decodeTable<MibObjectDef>(x, m.Objects, decodeObjectDef); })
      .custom("traps", [&m](const Json& x) { return decodeTable<MibTrapDef>(x, m.Traps, decodeTrapDef); })
      .decodeObject(v);
}

}  // namespace

Json toJson(const MibObjectDef& o) {
  Json j = Json::object();
  j["oid"] = o.OID;
  j["name"] = o.Name;
  j["module"] = o.Module;
  j["syntax"] = o.Syntax;
  if (!o.Units.empty()) j["units"] = o.Units;
  if (!o.Access.empty()) j["access"] = o.Access;
  if (!o.Description.empty()) j["description"] = o.Description;
  if (!o.Enums.empty()) j["enums"] = json::textMap(o.Enums);
  if (o.Scale != 0) j["scale"] = json::number(o.Scale);
  if (o.IsTabular) j["is_tabular"] = true;
  return j;
}

Json toJson(const MibTrapDef& t) {
  Json j = Json::object();
  j["oid"] = t.OID;
  if (!t.AltOID.empty()) j["alt_oid"] = t.AltOID;
  j["name"] = t.Name;
  j["module"] = t.Module;
  j["severity"] = t.Severity;
  j["summary"] = t.Summary;
  if (!t.Description.empty()) j["description"] = t.Description;
  return j;
}

Json toJson(const CompiledMibModule& m) {
  Json j = Json::object();
  j["module_name"] = m.ModuleName;
  j["file_name"] = m.FileName;
  j["imported_at"] = m.ImportedAt;
  j["source"] = m.Source;
  j["enterprise_roots"] = textListOrNull(m.EnterpriseRoots);
  if (!m.ObjectSubtrees.empty()) j["object_subtrees"] = json::textList(m.ObjectSubtrees);
  if (!m.VerifiedSysOIDs.empty()) j["verified_sys_oids"] = json::textList(m.VerifiedSysOIDs);
  if (!m.Symbols.empty()) j["symbols"] = json::textMap(m.Symbols);
  Json objects = Json::object();
  for (const auto& [k, o] : m.Objects) objects[k] = toJson(o);
  j["objects"] = std::move(objects);
  Json traps = Json::object();
  for (const auto& [k, t] : m.Traps) traps[k] = toJson(t);
  j["traps"] = std::move(traps);
  return j;
}

Json toJson(const CompiledIndexFile& f) {
  Json j = Json::object();
  j["schema_version"] = f.SchemaVersion;
  j["updated_at"] = f.UpdatedAt;
  Json modules = Json::object();
  for (const auto& [k, m] : f.Modules) modules[k] = toJson(m);
  j["modules"] = std::move(modules);
  return j;
}

Result<CompiledIndexFile> decodeIndexFile(std::string_view text) {
  CompiledIndexFile f;
  auto st = json::Fields()
                .add("schema_version", f.SchemaVersion)
                .add("updated_at", f.UpdatedAt)
                .custom("modules",
                        [&f](const Json& x) { return decodeTable<CompiledMibModule>(x, f.Modules, decodeModule); })
                .decode(text);
  if (!st) return fail(st.error());
  return f;
}

Result<CompiledMibModule> decodeCompiledModule(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(parsed.error());
  CompiledMibModule m;
  if (auto st = decodeModule(*parsed, m); !st) return fail(st.error());
  return m;
}

}  // namespace vorda::mibstore
