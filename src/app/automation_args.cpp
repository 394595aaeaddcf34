/*
 * Turns launch arguments into a request, and replaces secrets given indirectly with their text.
 * Parsing, detection and secret resolution all match names after the same trimming, dash stripping
 * and lower-casing. resolveSecretArguments returns a list of the same length and order, ready for
 * parseAutomationArgs, which takes "-" and "@FILE" literally and so has to run second. Values that
 * must be read go through secretOf, which uses either the caller's reader or readSecretFile.
 */
#include "app/automation_args.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/gofmt.h"
#include "common/text.h"
#include "platform/unique_fd.h"

namespace vorda::app {

namespace {

// Trimmed, without its leading dashes.
std::string stripped(const std::string& arg) {
  std::string s = trimSpace(arg);
  size_t i = 0;
  while (i < s.size() && s[i] == '-') ++i;
  // An argument of dashes alone becomes empty and matches no name.
  return s.substr(i);
}

// These names must stay in step with the comparisons in parseAutomationArgs: a step added only
// there is parsed but not reported by hasAutomationArgs.
constexpr std::array<const char*, 7> kBareAutomation = {"scan-usb", "scan-com", "scan-snmp", "upgrade-winusb",
                                                        "dump-state", "enable-master-commands",
                                                        "disable-master-commands"};
// The "=" is part of each prefix, so "import-mib" alone does not count, while "import-mib=" with
// nothing after it does.
constexpr std::array<const char*, 6> kValuedAutomation = {"set-write-community=", "import-mib=",
                                                          "allow-device-commands=", "disallow-device-commands=",
                                                          "exec-cmd=", "pair-code="};

// The first line of the text, without its line end, trimmed.
std::string firstLine(const std::string& text) {
  // Without a line feed, find gives npos and substr keeps the whole text.
  return trimSpace(text.substr(0, text.find('\n')));
}

Result<std::string> readSecretFile(const std::string& path) {
  if (path.empty()) return fail("no file named after \"@\"");
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging on a FIFO that has no writer.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(gofmt("open %s: %s", path, std::strerror(errno)));
  struct stat st {};
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // below even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(gofmt("stat %s: %s", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return fail(gofmt("%s is not a regular file", path));
  if (st.st_uid != ::geteuid()) return fail(gofmt("%s belongs to another user", path));
  // Any group or other bit refuses the file: 0640 & 077 leaves 040, while 0600 leaves 0.
  if ((st.st_mode & 077) != 0) {
    return fail(gofmt("%s can be read or written by other users (mode %04o); allow only its owner (chmod 600)", path,
                      st.st_mode & 07777));
  }
  std::string text;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(gofmt("read %s: %s", path, std::strerror(errno)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The limit covers the whole file, not just its first line. Checking after each chunk keeps
    // the buffer within 1024 bytes of it.
    if (text.size() > kMaxSecretBytes) return fail(gofmt("%s is longer than %d bytes", path, kMaxSecretBytes));
  }
  return firstLine(text);
}

// The secret a value stands for: itself, one line of standard input ("-"), or a file ("@FILE").
Result<std::string> secretOf(const std::string& name, const std::string& value,
                             const std::function<Result<std::string>()>& readStdin) {
  Result<std::string> got = value;
  if (value == "-") {
    got = readStdin ? readStdin() : Result<std::string>(fail("standard input is not available"));
  } else if (value.starts_with("@")) {
    got = readSecretFile(value.substr(1));
  } else {
    // A literal value returns here, so it may be empty; only values that were read must have
    // content.
    return value;
  }
  if (!got) return fail(gofmt("%s: %s", name, got.error().message()));
  *got = trimSpace(*got);
  if (got->empty()) return fail(gofmt("%s: the value read is empty", name));
  return got;
}

}  // namespace

AutomationRequest parseAutomationArgs(const std::vector<std::string>& args) {
  AutomationRequest r;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string s = stripped(args[i]);
    const std::string lower = toLowerAscii(s);
    // The name is matched in lower case but the value is cut from s, which keeps its letter case:
    // "--Import-MIB= /tmp/A.mib" gives "/tmp/A.mib".
    auto valueAfter = [&](std::string_view prefix) { return trimSpace(s.substr(prefix.size())); };
    if (lower == "scan-usb") {
      r.scanUsb = true;
    } else if (lower == "scan-com") {
      r.scanCom = true;
    } else if (lower == "scan-snmp") {
      r.scanSnmp = true;
    } else if (lower == "upgrade-winusb") {
      r.upgradeWinUsb = true;
    } else if (lower == "dump-state") {
      r.dumpState = true;
    } else if (lower == "enable-master-commands") {
      r.commandsMaster = true;
    } else if (lower == "disable-master-commands") {
      // False is distinct from the unset optional, which means neither switch was given.
      r.commandsMaster = false;
    } else if (lower == "pair-code" || lower == "pair-url") {
      // The next argument is the value; as the last argument nothing is taken.
      if (i + 1 < args.size()) {
        (lower == "pair-code" ? r.pairCode : r.pairURL) = trimSpace(args[i + 1]);
        // Skips the value so that it is not matched as a name: "pair-code scan-usb" sets pairCode
        // to "scan-usb" and starts no scan.
        ++i;
      }
    } else if (lower.starts_with("set-write-community=")) {
      r.writeCommunity = valueAfter("set-write-community=");
    } else if (lower.starts_with("import-mib=")) {
      r.importMib = valueAfter("import-mib=");
    } else if (lower.starts_with("allow-device-commands=")) {
      r.allowDevice = valueAfter("allow-device-commands=");
    } else if (lower.starts_with("disallow-device-commands=")) {
      r.disallowDevice = valueAfter("disallow-device-commands=");
    } else if (lower.starts_with("exec-cmd=")) {
      r.execCmd = valueAfter("exec-cmd=");
    } else if (lower.starts_with("pair-code=")) {
      r.pairCode = valueAfter("pair-code=");
    } else if (lower.starts_with("pair-url=")) {
      r.pairURL = valueAfter("pair-url=");
    }
  }
  return r;
}

bool hasAutomationArgs(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    const std::string lower = toLowerAscii(stripped(a));
    // True even when no value follows, although parseAutomationArgs then takes nothing.
    if (lower == "pair-code") return true;
    for (const char* bare : kBareAutomation) {
      if (lower == bare) return true;
    }
    for (const char* prefix : kValuedAutomation) {
      if (lower.starts_with(prefix)) return true;
    }
  }
  return false;
}

Result<std::vector<std::string>> resolveSecretArguments(const std::vector<std::string>& args,
                                                        const std::function<Result<std::string>()>& readStdin) {
  std::vector<std::string> out = args;
  bool stdinTaken = false;
  // Standard input can serve one value only. With "-" for both secrets, the second fails instead
  // of silently receiving the next line.
  auto once = [&]() -> Result<std::string> {
    if (stdinTaken) return fail("standard input was already read for another value");
    stdinTaken = true;
    return readStdin ? readStdin() : Result<std::string>(fail("standard input is not available"));
  };
  for (size_t i = 0; i < out.size(); ++i) {
    const std::string lower = toLowerAscii(stripped(out[i]));
    for (const char* name : {"set-write-community", "pair-code"}) {
      const std::string prefix = std::string(name) + "=";
      if (lower.starts_with(prefix)) {
        // Searches the argument as written, so its dashes and spelling survive: "--Pair-Code=@f"
        // keeps "--Pair-Code=" and only the part after it is replaced.
        const size_t eq = out[i].find('=');
        auto secret = secretOf(name, trimSpace(out[i].substr(eq + 1)), once);
        if (!secret) return fail(secret.error());
        out[i] = out[i].substr(0, eq + 1) + *secret;
      } else if (lower == name && i + 1 < out.size()) {
        auto secret = secretOf(name, trimSpace(out[i + 1]), once);
        if (!secret) return fail(secret.error());
        out[i + 1] = *secret;
        // Steps over the secret just stored, so its text is never taken for another argument.
        ++i;
        break;
      }
    }
  }
  return out;
}

Result<std::string> readSecretFromStdin() {
  std::string text;
  char c = 0;
  for (;;) {
    // One byte per read, so nothing after the line feed is consumed from the stream.
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(gofmt("read standard input: %s", std::strerror(errno)));
    }
    // End of input also ends the line, so a last line without a line feed is accepted.
    if (n == 0 || c == '\n') break;
    text.push_back(c);
    if (text.size() > kMaxSecretBytes) return fail(gofmt("standard input is longer than %d bytes", kMaxSecretBytes));
  }
  return trimSpace(text);
}

}  // namespace vorda::app
