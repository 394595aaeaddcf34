#pragma once
// Stand-in NUT programs for USB discovery tests: small shell scripts that record how they were
// called and print recorded outputs for the arguments they are given.

#include <filesystem>
#include <string>
#include <vector>

namespace vorda::test {

struct StubAnswer {
  std::string argsContain;  // answered when the argument line holds this text
  std::string output;
  int exitCode = 0;
};

// Writes an executable stand-in for program `name` at path. Every call appends "<name> <args>"
// to calls. The first matching answer is printed; an engine start ("-a <slot>") exits 0 and
// anything else exits 1. The script carries the marks by which the driver list knows a USB driver.
void writeStubProgram(const std::filesystem::path& path, const std::filesystem::path& calls,
                      const std::vector<StubAnswer>& answers);

// The lines of the calls file.
std::vector<std::string> stubCalls(const std::filesystem::path& calls);

// A dump as a driver's one-shot probe prints it.
std::string usbDump(const std::string& mfr, const std::string& model, const std::string& serial,
                    const std::string& vid, const std::string& pid);

}  // namespace vorda::test
