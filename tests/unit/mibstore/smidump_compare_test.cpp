// Our parser against smidump (libsmi) over a corpus of real MIB modules: names, OIDs, object
// kinds, syntaxes, access and units must agree, except for the differences listed below.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "common/text.h"
#include "mibstore/smi_parser.h"
#include "platform/process.h"
#include "support/mib_corpus.h"
#include "support/test_support.h"

namespace vorda::mibstore {
namespace {

namespace fs = std::filesystem;

// Runs smidump on each corpus file, reads its XML into a map of RefNode by descriptor and holds
// our parsed module against it. The check goes both ways: each reference node is looked up in our
// tables, then each of our objects must be among the OIDs the first pass collected. The helpers
// turn our access words and SYNTAX text into smidump's spelling first, so that the test compares
// plain strings.
struct RefNode {
  std::string kind;  // scalar, column, table, row, node, notification
  std::string name;
  std::string oid;
  std::string type;  // named type, empty for an inline one
  std::string access;
  std::string units;
};

// Value of key="..." in one line, or empty when the key is missing. The space put before the key
// keeps "name" from matching the tail of a longer attribute name. Without a closing quote the rest
// of the line is returned.
std::string attr(std::string_view line, std::string_view key) {
  const std::string k = " " + std::string(key) + "=\"";
  const size_t p = line.find(k);
  if (p == std::string_view::npos) return {};
  const size_t b = p + k.size();
  const size_t e = line.find('"', b);
  return std::string(line.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
}

// Both tags must stand on this one line, or the result is empty. For <access>readonly</access>, b
// is 0, the opening tag has 8 characters and e is 16, which leaves the 8 characters of "readonly".
std::string element(std::string_view line, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const size_t b = line.find(open);
  const size_t e = line.find("</" + std::string(tag) + ">");
  if (b == std::string_view::npos || e == std::string_view::npos) return {};
  return std::string(line.substr(b + open.size(), e - b - open.size()));
}

// smidump's XML form, read line by line: one node per <scalar>, <column>, ... element.
std::map<std::string, RefNode> parseSmidumpXml(const std::string& xml) {
  std::map<std::string, RefNode> out;
  // Points into the map. Inserting into a std::map does not move its other elements, so the
  // pointer stays good.
  RefNode* cur = nullptr;
  // Only the first type line of a node counts; later ones leave the type as it is.
  bool syntaxTypeSeen = false;
  size_t pos = 0;
  while (pos < xml.size()) {
    size_t nl = xml.find('\n', pos);
    // A last line without a newline runs to the end of the text.
    if (nl == std::string::npos) nl = xml.size();
    const std::string line = trimSpace(std::string_view(xml).substr(pos, nl - pos));
    pos = nl + 1;
    for (const char* kind : {"scalar", "column", "table", "row", "node", "notification"}) {
      // The space after the kind keeps "<row " from matching a longer tag that merely starts the
      // same.
      if (line.starts_with("<" + std::string(kind) + " ")) {
        RefNode n{kind, attr(line, "name"), attr(line, "oid"), {}, {}, {}};
        if (n.name.empty() || n.oid.empty()) break;
        // A later element with the same name replaces the earlier one, and the lines that follow
        // fill in the stored copy.
        cur = &(out[n.name] = n);
        syntaxTypeSeen = false;
      }
    }
    if (!cur) continue;
    if (line.starts_with("<type ") && !syntaxTypeSeen) {
      cur->type = attr(line, "name");
      syntaxTypeSeen = true;
    } else if (line.starts_with("<type>") || line.starts_with("<typedef")) {
      // Marked as seen with the type left empty, so that a later named type in this node is not
      // taken for its syntax.
      syntaxTypeSeen = true;  // inline type
    } else if (line.starts_with("<access>")) {
      cur->access = element(line, "access");
    } else if (line.starts_with("<units>")) {
      cur->units = element(line, "units");
    } else if (line.starts_with("</scalar>") || line.starts_with("</column>") || line.starts_with("</notification>")) {
      // cur does not go back to the enclosing row or table: lines after a closed column are
      // ignored until the next element opens.
      cur = nullptr;
    }
  }
  return out;
}

// Our access word in smidump's spelling (its XML writes read-create as readwrite).
std::string refAccess(const std::string& ours) {
  static const std::map<std::string, std::string> kMap = {{"read-only", "readonly"},   {"read-write", "readwrite"},
                                                          {"read-create", "readwrite"}, {"write-only", "writeonly"},
                                                          {"accessible-for-notify", "notifyonly"}};
  auto it = kMap.find(ours);
  // Words without an entry, such as not-accessible, pass through unchanged.
  return it == kMap.end() ? ours : it->second;
}

// The type that our SYNTAX text names, in smidump's spelling; empty for an inline type.
std::string namedType(const std::string& syntax) {
  if (syntax.find('{') != std::string::npos || syntax.find('(') != std::string::npos) {
    // A restricted or enumerated base type is inline in smidump unless a TC is named.
    const auto first = syntax.substr(0, syntax.find_first_of(" ({"));
    // "OCTET STRING (SIZE (6))" is cut at its first space, hence the bare OCTET here. "Integer32
    // (0..100)" gives empty, while "DisplayString (SIZE (0..255))" gives DisplayString.
    if (first == "INTEGER" || first == "Integer32" || first == "OCTET" || first == "BITS" || first == "Unsigned32" ||
        first == "Gauge32")
      return {};
    return first;
  }
  static const std::map<std::string, std::string> kBase = {
      {"INTEGER", "Integer32"}, {"OCTET STRING", "OctetString"}, {"OBJECT IDENTIFIER", "ObjectIdentifier"}};
  auto it = kBase.find(syntax);
  return it == kBase.end() ? syntax : it->second;
}

// Differences we accept, by module and descriptor, each with its reason. None so far: every
// difference the corpus showed was mended in the parser.
struct Accepted {
  std::string module, name, reason;
};
const std::vector<Accepted> kAccepted = {};

// Module and descriptor must both match exactly. An accepted name is passed over in both
// directions of the comparison.
bool accepted(const std::string& module, const std::string& name) {
  for (const auto& a : kAccepted)
    if (a.module == module && a.name == name) return true;
  return false;
}

TEST(SmidumpCompare, CorpusAgreesWithLibsmi) {
  const fs::path smidump = "/usr/bin/smidump";
  if (!fs::exists(smidump)) GTEST_SKIP() << "smidump not installed (Debian package smitools): comparison skipped";
  const auto corpus = test::mibCorpusFiles();
  ASSERT_GE(corpus.size(), 2u) << "no MIB corpus (Debian package libsnmp-base)";
  const auto parsed = test::parseMibCorpus(corpus);

  std::vector<std::string> env = platform::currentEnvironment();
  // smidump looks for imported modules along SMIPATH; the fixture folder with the base modules
  // comes before the corpus folders.
  env.push_back("SMIPATH=" + (test::sourceDir() / "tests/fixtures/mibs/smi-base").string() + ":" +
                test::mibCorpusSearchPath());
  size_t compared = 0;
  for (const auto& file : corpus) {
    SCOPED_TRACE(file.string());
    const auto it = parsed.find(file);
    ASSERT_NE(it, parsed.end());
    if (!it->second) {
      // A refused module is recorded and the loop goes on, while a failed ASSERT further down ends
      // the whole test.
      ADD_FAILURE() << "our parser refused it: " << it->second.error().message();
      continue;
    }
    const CompiledMibModule& m = *it->second;
    platform::LaunchOptions opts;
    // Keep going after parse errors, report as few messages as possible, and write XML.
    opts.argv = {smidump.string(), "-k", "-l", "0", "-f", "xml", file.string()};
    opts.env = env;
    const auto run = platform::runCaptured(opts, std::chrono::seconds(60));
    const auto ref = parseSmidumpXml(run.output);
    // The exit status is not looked at; a run that yields no nodes is what counts as failed.
    ASSERT_FALSE(ref.empty()) << run.output.substr(0, 500);

    std::set<std::string> refObjects;
    for (const auto& [name, n] : ref) {
      if (accepted(m.ModuleName, name)) continue;
      SCOPED_TRACE(name);
      // A name absent from Symbols is no failure here; objects and notifications are looked up by
      // OID below.
      if (auto sym = m.Symbols.find(name); sym != m.Symbols.end()) {
        EXPECT_EQ(sym->second, n.oid);
      }
      // Only scalars and columns that can be accessed become objects in our module. A column with
      // "noaccess", as table indexes often have, must be absent from Objects.
      const bool object = (n.kind == "scalar" || n.kind == "column") && n.access != "noaccess" && !n.access.empty();
      if (n.kind == "table" || n.kind == "row" || ((n.kind == "scalar" || n.kind == "column") && !object)) {
        EXPECT_FALSE(m.Objects.contains(n.oid)) << "no object for a " << n.kind << " or a not-accessible one";
        continue;
      }
      if (n.kind == "notification") {
        auto t = m.Traps.find(n.oid);
        ASSERT_NE(t, m.Traps.end()) << "notification missing";
        EXPECT_EQ(t->second.Name, name);
        ++compared;
        continue;
      }
      // Plain nodes end here: their OID was checked through Symbols and they have nothing else to
      // compare.
      if (!object) continue;
      refObjects.insert(n.oid);
      auto o = m.Objects.find(n.oid);
      ASSERT_NE(o, m.Objects.end()) << "object missing";
      EXPECT_EQ(o->second.Name, name);
      EXPECT_EQ(refAccess(o->second.Access), n.access);
      EXPECT_EQ(o->second.Units, n.units);
      // Types are compared only when both sides name one; an inline type on either side skips the
      // check.
      if (!n.type.empty() && !namedType(o->second.Syntax).empty()) {
        EXPECT_EQ(namedType(o->second.Syntax), n.type) << o->second.Syntax;
      }
      ++compared;
    }
    // The other direction: an object of ours that smidump did not list as accessible is an error.
    for (const auto& [oid, o] : m.Objects) {
      if (!accepted(m.ModuleName, o.Name)) {
        EXPECT_TRUE(refObjects.contains(oid)) << "extra object " << o.Name;
      }
    }
  }
  // Guards against a pass in which hardly any node reached the comparisons.
  EXPECT_GT(compared, 250u);  // the corpus was really compared
}

}  // namespace
}  // namespace vorda::mibstore
