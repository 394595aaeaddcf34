#pragma once
// SMI parser: the text of one SMIv1 or SMIv2 MIB file to one CompiledMibModule.
//
// Not an ASN.1 grammar: comments are removed, the text is cut into tokens (names, numbers,
// quoted texts, "::=", punctuation), definitions are found where a name opens a line and is
// followed by a definition keyword, and OID values resolve through a symbol table in at most
// 16 passes. An OID is taken only from the "::= { ... }" of the definition itself, never from a
// SEQUENCE member or a SYNTAX clause, and clauses are read outside quoted texts only.
//
// The file is untrusted: its size, the number of its definitions, a definition's length and an
// OID's arcs are capped, and the work is linear in the file's size. Errors (the whole list):
//   "invalid file format: missing SMI 'DEFINITIONS ::= BEGIN' header"
//   "module '%s' depends on parent registration MIB (%s). Please import that base MIB file first, then import '%s'"
//   "file '%s' contains no resolvable SNMP objects or trap definitions"
//   "file '%s' is too large (%d bytes, at most %d)"
//   "file '%s' has too many definitions (more than %d)"

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "mibstore/mib_module.h"

namespace vorda::mibstore {

inline constexpr size_t kMaxMibFileBytes = 8u << 20;
inline constexpr size_t kMaxMibDefinitions = 100000;
inline constexpr size_t kMaxOidArcs = 128;  // SNMP's own limit

using SymbolTable = std::map<std::string, std::string>;  // name -> OID

struct MibParseReport {
  // Objects and notifications of the file whose OID could not be resolved (they are left out).
  std::vector<std::string> unresolved;
  // Every definition (OID definitions too) left without an OID, in the order met.
  std::vector<std::string> unresolvedDefinitions;
  // Each cap that dropped something, with the first definition it stopped: an OID of more than
  // kMaxOidArcs arcs, clauses or a value past their token caps, resolution passes run out.
  std::vector<std::string> limits;
};

// fileName is the name the file came under (folders allowed); source "user_import" when empty;
// knownSymbols are consulted in order for names the file does not define. Keeps no state.
Result<CompiledMibModule> ParseMibContent(std::string_view fileName, std::string_view content,
                                          std::string_view source, std::span<const SymbolTable> knownSymbols,
                                          MibParseReport* report = nullptr);

// Helpers, exposed for their tests.
std::string stripSmiComments(std::string_view text);
// The OID of a braced value ("enterprises 318 1", "iso(1) org(3)"), or empty when it does not resolve.
std::string resolveBracedOid(std::string_view value, const std::unordered_map<std::string, std::string>& symbols);
std::string humanizeSmiIdentifier(std::string_view name);
std::string classifyTrapSeverityFromText(std::string_view name, std::string_view description);
std::string cleanSingleLineDesc(std::string_view text);

}  // namespace vorda::mibstore
