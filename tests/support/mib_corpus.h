#pragma once
// The MIB corpus of the parser's comparison test and benchmark: the modules that Debian's
// libsnmp-base installs plus our RFC 1628 UPS module. Header-only, so that the test support
// library does not depend on the MIB store.

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mibstore/smi_parser.h"
#include "support/test_support.h"

namespace vorda::test {

inline std::string mibCorpusSearchPath() { return "/usr/share/snmp/mibs"; }

inline std::vector<std::filesystem::path> mibCorpusFiles() {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(mibCorpusSearchPath(), ec))
    if (e.is_regular_file() && e.path().extension() == ".txt") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  files.push_back(sourceDir() / "tests/fixtures/mibs/UPS-MIB.txt");
  return files;
}

// Parses every file with the symbols of all modules parsed so far, round after round until no
// new symbol appears, as the store does for modules imported one after another.
inline std::map<std::filesystem::path, Result<mibstore::CompiledMibModule>> parseMibCorpus(
    const std::vector<std::filesystem::path>& files) {
  std::vector<std::string> texts;
  for (const auto& f : files) texts.push_back(readText(f));
  mibstore::SymbolTable known;
  std::map<std::filesystem::path, Result<mibstore::CompiledMibModule>> out;
  for (int round = 0; round < 8; ++round) {
    const size_t before = known.size();
    out.clear();
    for (size_t i = 0; i < files.size(); ++i) {
      auto m = mibstore::ParseMibContent(files[i].string(), texts[i], "", std::span(&known, 1));
      if (m) known.insert(m->Symbols.begin(), m->Symbols.end());
      out.emplace(files[i], std::move(m));
    }
    if (known.size() == before) break;
  }
  return out;
}

}  // namespace vorda::test
