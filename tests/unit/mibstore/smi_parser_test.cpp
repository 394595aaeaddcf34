/*
 * Feeds SMI text to ParseMibContent and checks which objects, traps, symbols and enterprise roots
 * come out, or which error. Small modules are composed with parse() and objectType(), which add
 * the header, the END and the frame of a definition; other tests pass whole texts. A definition
 * gets its OID from its parent, over repeated passes, so the order of definitions and the symbols
 * handed in decide what resolves. Some caps fail the parse, while others are listed in
 * MibParseReport and the rest of the file is kept. The helpers for braced values, severity and
 * text are also tested directly.
 */
#include "mibstore/smi_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/test_support.h"

namespace vorda::mibstore {
namespace {

// The parser refuses text without this header, so tests that write raw text prepend it themselves
// unless its absence is the point.
const std::string kHeader = "TEST-MIB DEFINITIONS ::= BEGIN\n";

// The fixed path turns up in error texts. known holds symbols of modules stored earlier, so
// parents outside the body can resolve; report may stay null when a test needs just the result.
Result<CompiledMibModule> parse(const std::string& body, const std::vector<SymbolTable>& known = {},
                                MibParseReport* report = nullptr) {
  return ParseMibContent("dir/test.mib", kHeader + body + "\nEND\n", "", known, report);
}

// The clauses go in unchecked, so callers choose between the SMIv1 ACCESS and the SMIv2 MAX-ACCESS
// form. value is the inside of the braces, parent first, such as "acme 1".
std::string objectType(const std::string& name, const std::string& clauses, const std::string& value) {
  return name + " OBJECT-TYPE\n" + clauses + "\n    ::= { " + value + " }\n";
}

TEST(SmiParser, UpsFixtureGivesTheReadersObjects) {
  const auto text = test::readText(test::sourceDir() / "tests/fixtures/mibs/UPS-MIB.txt");
  MibParseReport report;
  auto m = ParseMibContent("mibs/UPS-MIB.txt", text, "", {}, &report);
  // This has to be an ASSERT: it ends the test on failure, where EXPECT would go on and read a
  // module that is not there.
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->ModuleName, "UPS-MIB");
  // The stored file name drops the directory, while error texts keep the path as given.
  EXPECT_EQ(m->FileName, "UPS-MIB.txt");
  EXPECT_EQ(m->Source, "user_import");
  EXPECT_EQ(m->EnterpriseRoots, std::vector<std::string>{"1.3.6.1.2.1.33"});
  // No stored symbols were passed in, so the fixture has to resolve from its own definitions and
  // the names the parser knows by itself.
  EXPECT_TRUE(report.unresolved.empty());

  const auto& status = m->Objects.at("1.3.6.1.2.1.33.1.2.1");
  EXPECT_EQ(status.Name, "upsBatteryStatus");
  EXPECT_EQ(status.Access, "read-only");
  EXPECT_EQ(status.Enums.at("4"), "batteryDepleted");
  EXPECT_FALSE(status.IsTabular);  // "INDEX" in its description is text, not a clause

  EXPECT_EQ(m->Objects.at("1.3.6.1.2.1.33.1.2.5").Scale, 0.1);   // "0.1 Volt DC"
  EXPECT_EQ(m->Objects.at("1.3.6.1.2.1.33.1.2.7").Scale, 1.0);   // degrees Centigrade is no centi-unit
  EXPECT_EQ(m->Objects.at("1.3.6.1.2.1.33.1.2.7").Units, "degrees Centigrade");
  EXPECT_TRUE(m->Objects.at("1.3.6.1.2.1.33.1.4.4.1.2").IsTabular);
  EXPECT_EQ(m->Objects.at("1.3.6.1.2.1.33.1.7.1").Syntax, "OBJECT IDENTIFIER");

  // A SEQUENCE member "x OBJECT IDENTIFIER," is no definition: the column keeps its own OID.
  EXPECT_EQ(m->Objects.at("1.3.6.1.2.1.33.1.6.2.1.2").Name, "upsAlarmDescr");
  EXPECT_EQ(m->Symbols.at("upsAlarmDescr"), "1.3.6.1.2.1.33.1.6.2.1.2");
  EXPECT_EQ(m->Symbols.at("upsTestGeneralSystemsTest"), "1.3.6.1.2.1.33.1.7.7.3");
  // Tables, rows and not-accessible indexes are not objects.
  EXPECT_FALSE(m->Objects.contains("1.3.6.1.2.1.33.1.3.3"));
  EXPECT_FALSE(m->Objects.contains("1.3.6.1.2.1.33.1.3.3.1"));
  EXPECT_FALSE(m->Objects.contains("1.3.6.1.2.1.33.1.3.3.1.1"));

  // SMI has no severity clause, so the severity is inferred from the wording of the trap.
  const auto& onBattery = m->Traps.at("1.3.6.1.2.1.33.2.1");
  EXPECT_EQ(onBattery.Severity, "warning");
  EXPECT_EQ(onBattery.Summary, "The UPS runs on battery power.");
  EXPECT_EQ(m->Traps.at("1.3.6.1.2.1.33.2.2").Severity, "info");  // test completed
}

TEST(SmiParser, Errors) {
  struct Case {
    std::string name, text, error;
  };
  // When nothing resolves, the imports decide the message. A vendor module among them is named as
  // the file to load first, here ACME-SMI but not SNMPv2-TC; with standard modules alone the text
  // is the general one. The size case pads by the full limit, so the header takes it over.
  const std::vector<Case> cases = {
      {"no header", "foo OBJECT IDENTIFIER ::= { enterprises 1 }\n",
       "invalid file format: missing SMI 'DEFINITIONS ::= BEGIN' header"},
      {"header only in a comment", "-- X-MIB DEFINITIONS ::= BEGIN\n",
       "invalid file format: missing SMI 'DEFINITIONS ::= BEGIN' header"},
      {"unresolvable, vendor parent",
       kHeader + "IMPORTS acme FROM ACME-SMI\n  DisplayString FROM SNMPv2-TC;\nx OBJECT IDENTIFIER ::= { acme 1 }\nEND\n",
       "module 'TEST-MIB' depends on parent registration MIB (ACME-SMI). Please import that base MIB file first, "
       "then import 'dir/test.mib'"},
      {"unresolvable, only standard parents",
       kHeader + "IMPORTS a FROM SNMPv2-SMI b FROM SNMP-FRAMEWORK-MIB c FROM RFC1213-MIB d FROM INET-ADDRESS-MIB;\n"
                 "x OBJECT IDENTIFIER ::= { nowhere 1 }\nEND\n",
       "file 'dir/test.mib' contains no resolvable SNMP objects or trap definitions"},
      {"too large", kHeader + std::string(kMaxMibFileBytes, ' '), "file 'dir/test.mib' is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseMibContent("dir/test.mib", c.text, "", {});
    ASSERT_FALSE(m);
    // Only the start is compared, so a message may carry more detail after it.
    EXPECT_TRUE(m.error().message().starts_with(c.error)) << m.error().message();
  }
}

TEST(SmiParser, ForeignSymbolsResolveParentsButGiveNoRootsOrOids) {
  // Stored symbols serve as parents only. apc gives apcChild the OID 318.5, and root 318 comes
  // with that object. upsLoad is a stored name too, but borrowing 318.9.9 for it would give the
  // module an OID that this file never resolved.
  const SymbolTable stored = {{"apc", "1.3.6.1.4.1.318"}, {"upsLoad", "1.3.6.1.4.1.318.9.9"}};
  // A file whose definitions do not resolve is an error, even with a stored module under an enterprise.
  auto none = parse("IMPORTS acme FROM ACME-SMI;\nx OBJECT IDENTIFIER ::= { acme 1 }\n", {stored});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("module 'TEST-MIB' depends on parent registration MIB (ACME-SMI)"));

  MibParseReport report;
  auto m = parse("dell OBJECT IDENTIFIER ::= { enterprises 674 }\n" +
                     objectType("dellTemp", "SYNTAX INTEGER\nMAX-ACCESS read-only", "dell 1") +
                     // Same name as a stored symbol, but its parent is unknown: it stays unresolved.
                     objectType("upsLoad", "SYNTAX INTEGER\nMAX-ACCESS read-only", "nowhere 2") +
                     objectType("apcChild", "SYNTAX INTEGER\nMAX-ACCESS read-only", "apc 5"),
                 {stored}, &report);
  ASSERT_TRUE(m) << m.error().message();
  // The roots come in ascending order, not in file order: dell with 674 is the first definition in
  // the text.
  EXPECT_EQ(m->EnterpriseRoots, (std::vector<std::string>{"1.3.6.1.4.1.318", "1.3.6.1.4.1.674"}));
  EXPECT_FALSE(m->Objects.contains("1.3.6.1.4.1.318.9.9"));
  EXPECT_TRUE(m->Objects.contains("1.3.6.1.4.1.318.5"));
  EXPECT_EQ(report.unresolved, std::vector<std::string>{"upsLoad"});
  EXPECT_FALSE(m->Symbols.contains("apc"));  // only names this file resolved
}

TEST(SmiParser, CommentsAndQuotedTexts) {
  // Comments are still searched for content: UNITS in a trailing comment sets the unit and with it
  // the scale, and a commented-out definition adds acmeOld to the symbols. The lone double quote
  // in the first comment must not open a string, or it would swallow the definitions after it.
  // Inside a real quoted text, dashes and ::= are plain characters, so acmeVolt is acme 1 and not
  // acme 7.
  auto m = parse("acme OBJECT IDENTIFIER ::= { enterprises 9999 } -- a comment with \"quote\n" +
                 objectType("acmeVolt",
                            "SYNTAX INTEGER\nMAX-ACCESS read-only -- UNITS \"0.1 Volt\"\n"
                            "DESCRIPTION \"text with -- dashes\n  -- on a second line ::= { acme 7 }\"",
                            "acme 1") +
                 "-- acmeOld OBJECT IDENTIFIER ::= { acme 2 }\n");
  ASSERT_TRUE(m) << m.error().message();
  const auto& o = m->Objects.at("1.3.6.1.4.1.9999.1");
  EXPECT_EQ(o.Units, "0.1 Volt");
  EXPECT_EQ(o.Scale, 0.1);
  EXPECT_EQ(o.Description, "text with -- dashes -- on a second line ::= { acme 7 }");
  EXPECT_EQ(m->Symbols.at("acmeOld"), "1.3.6.1.4.1.9999.2");
  // A comment ends at the next pair of dashes or at the line end, whichever comes first, so c
  // survives on the first line with the spaces from both sides of the gap. Quoted dashes stay, and
  // the result ends in one more newline than the input.
  EXPECT_EQ(stripSmiComments("a -- b -- c\nd -- e\n\"x -- y\"\n"), "a  c\nd \n\"x -- y\"\n\n");
}

TEST(SmiParser, EnterpriseCommentsAndReverseOrder) {
  // This comment is itself a source of names: it places acme at enterprises 4242 and products at
  // 4242.3, so n1 becomes 4242.3.1.
  std::string chain = "-- enterprises(1) acme(4242) products(3)\n";
  // Defined in reverse order of dependence: one link per pass, at most 16 passes.
  for (int i = 20; i >= 1; --i)
    chain += "n" + std::to_string(i) + " OBJECT IDENTIFIER ::= { " + (i == 1 ? std::string("products") : "n" + std::to_string(i - 1)) + " 1 }\n";
  // n2 stands before n1 in the text, so its parent is still unknown when it is read and it waits
  // for the next pass. Pass 1 resolves n1, pass 16 resolves n16, and n17 to n20 are left.
  auto m = parse(chain);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Symbols.at("n1"), "1.3.6.1.4.1.4242.3.1");
  EXPECT_TRUE(m->Symbols.contains("n16"));
  EXPECT_FALSE(m->Symbols.contains("n17"));
  // The root stops at the enterprise arc 4242, although the chain starts below 4242.3.
  EXPECT_EQ(m->EnterpriseRoots, std::vector<std::string>{"1.3.6.1.4.1.4242"});
}

// What a cap drops is reported: the first definition each cap stopped, and every definition left
// without an OID.
TEST(SmiParser, CapsReportWhatTheyDrop) {
  // limit has to equal a whole entry of the report's list. unresolvedAtLeast is a lower bound, so
  // 0 leaves the count open.
  struct Case {
    std::string name, body, limit;
    size_t unresolvedAtLeast;
  };
  std::string deepChain = "n0 OBJECT IDENTIFIER ::= { enterprises 1 }\n";
  // Parents come first here, so depth is the limit and not the number of passes. n121 still fits
  // with 128 arcs; n122 to n3000 do not, which makes 2879 definitions, and leaf fails with them
  // because its parent has no OID.
  for (int i = 1; i <= 3000; ++i)
    deepChain += "n" + std::to_string(i) + " OBJECT IDENTIFIER ::= { n" + std::to_string(i - 1) + " 1 }\n";
  deepChain += objectType("leaf", "SYNTAX INTEGER\nMAX-ACCESS read-only", "n3000 1");
  std::string reverse;
  // Children come first here, so 16 passes reach r16 and leave r17 to r20, the four expected
  // below.
  for (int i = 20; i >= 1; --i)
    reverse += "r" + std::to_string(i) + " OBJECT IDENTIFIER ::= { " + (i == 1 ? std::string("enterprises") : "r" + std::to_string(i - 1)) + " 1 }\n";
  // The name and 300 numbers make 301 tokens, over the cap of 256. The definition of ok gives the
  // file something that resolves, since a file with nothing resolved is an error.
  std::string longValue = "v OBJECT IDENTIFIER ::= { enterprises";
  for (int i = 0; i < 300; ++i) longValue += " 1";
  longValue += " }\nok OBJECT IDENTIFIER ::= { enterprises 2 }\n";
  const std::vector<Case> cases = {
      // 1.3.6.1.4.1 is 6 arcs: n0 has 7, and n121 would be the first past 128.
      {"chain deeper than the arc cap", deepChain, "'n122': OID longer than 128 arcs", 3000 - 122 + 1},
      {"chain needing more passes than allowed", reverse, "resolution stopped after 16 passes", 4},
      {"value past its token cap", longValue, "'v': value longer than 256 tokens", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MibParseReport report;
    auto m = parse(c.body, {}, &report);
    // Reaching one of these caps is no parse error: what fits is returned, and the report carries
    // the rest.
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_NE(std::find(report.limits.begin(), report.limits.end(), c.limit), report.limits.end())
        << ::testing::PrintToString(report.limits);
    EXPECT_GE(report.unresolvedDefinitions.size(), c.unresolvedAtLeast);
  }
  // A file within every cap reports none.
  MibParseReport clean;
  ASSERT_TRUE(parse("a OBJECT IDENTIFIER ::= { enterprises 3 }\n", {}, &clean));
  EXPECT_TRUE(clean.limits.empty());
  EXPECT_TRUE(clean.unresolvedDefinitions.empty());
}

TEST(SmiParser, TablesAndAccess) {
  // Three of the seven object types remain. acmeThings, acmeRow and acmeHidden are not-accessible,
  // and acmeIndexed drops out through its INDEX clause, which must be recognised without a space
  // before the brace.
  auto m = parse("acme OBJECT IDENTIFIER ::= { enterprises 1 }\n" +
                 objectType("acmeThings", "SYNTAX SEQUENCE OF X\nMAX-ACCESS not-accessible", "acme 1") +
                 objectType("acmeRow", "SYNTAX X\nMAX-ACCESS not-accessible\nINDEX { acmeIdx }", "acmeThings 1") +
                 objectType("acmeCol", "SYNTAX INTEGER { status(1), access(2), index(3) }\nMAX-ACCESS read-write",
                            "acmeRow 2") +
                 objectType("acmeHidden", "SYNTAX INTEGER\nMAX-ACCESS not-accessible", "acme 2") +
                 objectType("acmeIndexed", "SYNTAX INTEGER\nMAX-ACCESS read-only\nINDEX{ acmeIdx }", "acme 3") +
                 objectType("acmeNotify", "SYNTAX INTEGER\nMAX-ACCESS accessible-for-notify", "acme 4") +
                 objectType("acmeV1", "SYNTAX INTEGER\nACCESS read-only\nSTATUS mandatory", "acme 5"));
  ASSERT_TRUE(m) << m.error().message();
  const auto& col = m->Objects.at("1.3.6.1.4.1.1.1.1.2");
  // acmeCol has no INDEX clause of its own; it is tabular through the row it sits under.
  EXPECT_TRUE(col.IsTabular);
  // The labels status, access and index are spelt like clause keywords. The syntax has to run to
  // its closing brace, or it would be cut at the first label and lose enum values.
  EXPECT_EQ(col.Syntax, "INTEGER { status(1), access(2), index(3) }");
  EXPECT_EQ(col.Enums.size(), 3u);
  EXPECT_EQ(col.Access, "read-write");
  EXPECT_FALSE(m->Objects.contains("1.3.6.1.4.1.1.2"));
  EXPECT_FALSE(m->Objects.contains("1.3.6.1.4.1.1.3"));
  EXPECT_EQ(m->Objects.at("1.3.6.1.4.1.1.4").Access, "accessible-for-notify");
  EXPECT_EQ(m->Objects.at("1.3.6.1.4.1.1.5").Access, "read-only");
  EXPECT_EQ(m->Objects.size(), 3u);
}

TEST(SmiParser, TrapsAndNotifications) {
  // 95 characters is the longest description shown to serve as the summary. At 96 the trap's name
  // is split into words instead, so the two notifications sit on either side of the limit.
  const std::string desc95(95, 'd');
  auto m = parse(
      "acme OBJECT IDENTIFIER ::= { enterprises 318 }\n"
      "acmeLowBattery TRAP-TYPE\n ENTERPRISE acme\n DESCRIPTION \"The battery is low.\"\n ::= 5\n"
      "acmeLost TRAP-TYPE\n ENTERPRISE nowhere\n ::= 6\n"
      "upsAlarmOnBattery NOTIFICATION-TYPE\n STATUS current\n DESCRIPTION \"" + std::string(96, 'x') + "\"\n ::= { acme 0 7 }\n"
      "acmeShort NOTIFICATION-TYPE\n DESCRIPTION \"" + desc95 + "\"\n ::= { acme 0 8 }\n");
  ASSERT_TRUE(m) << m.error().message();
  // A TRAP-TYPE is assigned a plain number. Its OID is the enterprise, a 0 and that number, so 318
  // and 5 give 318.0.5, and AltOID is the same without the 0.
  const auto& v1 = m->Traps.at("1.3.6.1.4.1.318.0.5");
  EXPECT_EQ(v1.AltOID, "1.3.6.1.4.1.318.5");
  EXPECT_EQ(v1.Severity, "critical");
  // acmeLost names an unknown enterprise, so it gets no OID and is left out without failing the
  // file.
  EXPECT_EQ(m->Traps.size(), 3u);
  EXPECT_EQ(m->Traps.at("1.3.6.1.4.1.318.0.7").Summary, "Ups Alarm On Battery");
  EXPECT_EQ(m->Traps.at("1.3.6.1.4.1.318.0.8").Summary, desc95);
}

TEST(SmiParser, BracedValues) {
  const std::unordered_map<std::string, std::string> syms = {
      {"enterprises", "1.3.6.1.4.1"}, {"iso", "1"}, {"dotted", "1.2"}, {"flat", "7"}};
  struct Case {
    std::string value, oid;
  };
  // An empty result means failure. The first name may stand for a whole OID, but a later one has
  // to be a single arc: flat adds 7, while dotted with its two arcs is refused. Numbers must fit
  // in 32 unsigned bits, so 4294967295 is the last one accepted.
  const std::vector<Case> cases = {
      {"enterprises 318 1", "1.3.6.1.4.1.318.1"},
      {"iso(1) org(3) dod(6) internet(1)", "1.3.6.1"},
      {"iso flat", "1.7"},
      {"iso dotted", ""},
      {"unknown 1", ""},
      {"  ", ""},
      {"enterprises -5", ""},
      {"enterprises 4294967296", ""},
      {"enterprises 4294967295", "1.3.6.1.4.1.4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(resolveBracedOid(c.value, syms), c.oid);
  }
  // iso and 200 further arcs make 201, over the limit of 128 arcs, and the whole value is refused,
  // not shortened.
  std::string longValue = "iso";
  for (int i = 0; i < 200; ++i) longValue += " 1";
  EXPECT_EQ(resolveBracedOid(longValue, syms), "");
}

TEST(SmiParser, SeverityMatchesWholeWords) {
  struct Case {
    std::string name, desc, severity;
  };
  // Names are split into words before matching, also after a run of capitals as in UPSOnBattery.
  // The description counts too: acmeThing says nothing by itself and becomes a warning through
  // "Power failure". Text without a known word falls back to info.
  const std::vector<Case> cases = {
      {"upsShutdownPending", "", "critical"},  // "pending" holds "end" but is no such word
      {"acmeAttestation", "", "info"},         // "test" inside a word
      {"upsTestCompleted", "", "info"},
      {"powerRestored", "Utility power has returned.", "normal"},
      {"upsAlarmLowBattery", "", "critical"},
      {"UPSOnBattery", "", "warning"},
      {"acmeThing", "Power failure on the input.", "warning"},
      {"acmeFrobnicated", "Something happened.", "info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyTrapSeverityFromText(c.name, c.desc), c.severity);
  }
}

TEST(SmiParser, TextHelpers) {
  EXPECT_EQ(humanizeSmiIdentifier("upsAlarmOnBattery"), "Ups Alarm On Battery");
  // Underscores become spaces and the case of later words is kept, so the x stays small.
  EXPECT_EQ(humanizeSmiIdentifier("UPS_ALARM_x"), "UPS ALARM x");
  EXPECT_EQ(cleanSingleLineDesc("  a \n\t b  "), "a b");
  const auto cut = cleanSingleLineDesc(std::string(300, 'y'));
  // The limit of 220 includes the dots: 217 characters of text and three dots.
  EXPECT_EQ(cut.size(), 220u);
  EXPECT_TRUE(cut.ends_with("..."));
}

TEST(SmiParser, HostileInputStaysBounded) {
  struct Case {
    std::string name, text;
  };
  // 100000 open braces that never close: a parser that recursed once per brace would need as many
  // stack frames.
  std::string deep = kHeader + "x OBJECT IDENTIFIER ::= { ";
  for (int i = 0; i < 100000; ++i) deep += "{ ";
  std::string manyDefs = kHeader;
  // Unlike the caps that are merely reported, this number of definitions fails the whole parse,
  // although each one would resolve by itself.
  for (int i = 0; i < 120000; ++i) manyDefs += "a" + std::to_string(i) + " OBJECT IDENTIFIER ::= { enterprises 1 }\n";
  std::string noAssign = kHeader;
  // None of these has a ::=, so a search for it that ran to the end of the text from each
  // definition would take quadratic time.
  for (int i = 0; i < 50000; ++i) noAssign += "x OBJECT-TYPE SYNTAX INTEGER\n";
  // The binary case passes its length explicitly, because a string built from the bare literal
  // would end at the leading zero byte.
  const std::vector<Case> cases = {
      {"unterminated quote", kHeader + "x OBJECT-TYPE DESCRIPTION \"never closed"},
      {"deep braces", deep},
      {"too many definitions", manyDefs},
      {"no assignment", noAssign},
      {"binary", kHeader + std::string("\0\xff\x80{}::=--\"", 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseMibContent("f", c.text, "", {});
    EXPECT_FALSE(m);
  }
}

}  // namespace
}  // namespace vorda::mibstore
