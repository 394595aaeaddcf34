// Parses the MIB files named on the command line once, in order, each with the symbols of those
// before it (as the agent imports them one after another); the benchmark times this process.
#include <cstdio>
#include <span>

#include "common/files.h"
#include "mibstore/smi_parser.h"

int main(int argc, char** argv) {
  vorda::mibstore::SymbolTable known;
  size_t defs = 0;
  for (int i = 1; i < argc; ++i) {
    auto text = vorda::readFile(argv[i]);
    if (!text) return 2;
    auto m = vorda::mibstore::ParseMibContent(argv[i], *text, "", std::span(&known, 1));
    if (!m) continue;
    defs += m->Objects.size() + m->Traps.size();
    known.insert(m->Symbols.begin(), m->Symbols.end());
  }
  std::printf("%zu objects and traps\n", defs);
  return defs > 0 ? 0 : 1;
}
