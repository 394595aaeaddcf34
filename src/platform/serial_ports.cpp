/*
 * Lists candidate serial ports from a tty class directory and probes a single one for use. Listing
 * filters directory entries by name, by the device they link to and by their type file, and opens
 * no port. The probe opens a path, locks it and exercises its terminal settings, then reports an
 * outcome; its descriptor is local, so the lock ends on return and a caller holds nothing.
 */
#include "platform/serial_ports.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/error.h"
#include "common/text.h"
#include "platform/state_files.h"
#include "platform/unique_fd.h"

namespace vorda::platform {
namespace fs = std::filesystem;

namespace {

bool plainName(std::string_view n) {
  if (n.empty() || n.size() > 64 || n == "." || n == "..") return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Matches substrings after lowercasing, so it serves both a bare name such as "rfcomm0" and a
// whole device path.
bool namesBluetooth(std::string_view text) {
  const std::string l = toLowerAscii(text);
  for (std::string_view w : {"bthmodem", "bluetooth", "btport", "rfcomm"}) {
    if (l.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> listSerialPorts(const fs::path& ttyClassRoot, const fs::path& devDir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(ttyClassRoot, ec);
  if (ec) return out;
  // The cap of 1024 counts accepted ports, not entries visited.
  for (fs::directory_iterator end; it != end && out.size() < 1024; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!plainName(name) || namesBluetooth(name)) continue;
    const fs::path dev = it->path() / "device";
    std::error_code e2;
    if (!fs::exists(dev, e2)) continue;
    // The device path (where the link points) names the bus and the driver.
    const fs::path target = fs::weakly_canonical(dev, e2);
    if (!e2 && namesBluetooth(target.string())) continue;
    // A type file that is missing or can't be read doesn't exclude the port.
    if (auto type = readStateFile(it->path() / "type", 64, Links::Follow); type && !type->missing) {
      if (trimSpace(type->bytes) == "0") continue;  // an 8250 placeholder without hardware
    }
    out.push_back((devDir / name).string());
  }
  // Directory order is unspecified, and unique drops only adjacent duplicates. The order is
  // textual: ttyS10 comes before ttyS2.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

SerialOpenResult tryExclusiveSerialOpen(const std::string& path) {
  const auto failed = [](SerialOpenOutcome o, int err) {
    SerialOpenResult r;
    r.outcome = o;
    r.errorText = errnoText(err);
    r.errorNumber = err;
    return r;
  };
  // O_NONBLOCK keeps the open from waiting for carrier; O_NOCTTY keeps the port from becoming the
  // controlling terminal.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    return failed(err == EBUSY ? SerialOpenOutcome::Busy : SerialOpenOutcome::Failed, err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(SerialOpenOutcome::Failed, errno);
  // fstat succeeded and left no error, so ENOTTY is supplied here.
  if (!S_ISCHR(st.st_mode)) return failed(SerialOpenOutcome::Failed, ENOTTY);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    return failed(err == EWOULDBLOCK ? SerialOpenOutcome::Busy : SerialOpenOutcome::Failed, err);
  }
  termios tio {};
  if (::tcgetattr(fd.get(), &tio) != 0) {
    SerialOpenResult r = failed(SerialOpenOutcome::Failed, errno);
    r.settingsUnreadable = true;
    return r;
  }
  // Writes back the settings just read, which tests whether the driver accepts a configuration
  // without choosing new values.
  if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0) return failed(SerialOpenOutcome::ConfigRejected, errno);
  SerialOpenResult ok;
  ok.outcome = SerialOpenOutcome::Opened;
  return ok;
}

}  // namespace vorda::platform
