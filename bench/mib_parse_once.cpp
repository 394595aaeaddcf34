// Parses the MIB files named on the command line once, in order, each with the symbols of those
// before it (as the agent imports them one after another); the benchmark times this process.
// It reads each file with one read of its known size, as a one-shot tool would.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <span>
#include <string>

#include "mibstore/smi_parser.h"

namespace {

bool readWhole(const char* path, std::string& out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && st.st_size >= 0;
  if (ok) {
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  vorda::mibstore::SymbolTable known;
  size_t defs = 0;
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (!readWhole(argv[i], text)) return 2;
    auto m = vorda::mibstore::ParseMibContent(argv[i], text, "", std::span(&known, 1));
    if (!m) continue;
    defs += m->Objects.size() + m->Traps.size();
    known.insert(m->Symbols.begin(), m->Symbols.end());
  }
  std::printf("%zu objects and traps\n", defs);
  return defs > 0 ? 0 : 1;
}
