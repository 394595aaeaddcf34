// Instant commands over the private upsd: the listing, one command session as upsadmin, and
// the kill-power flag around power-cutting commands.

#include <algorithm>
#include <set>

#include "common/gofmt.h"
#include "common/text.h"
#include "nutmanager/nut_config.h"
#include "nutmanager/nut_manager.h"
#include "platform/line_connection.h"

namespace vorda::nutmanager {
namespace {

using platform::Deadline;
using platform::LineConnection;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kReadBufferBytes = 4096;  // a longer reply line is a read error
constexpr size_t kMaxValueBytes = 256;
constexpr std::string_view kKillPowerVar = "driver.flag.allow_killpower";

platform::LineLimits replyLimits() {
  platform::LineLimits l;
  l.maxLineBytes = kReadBufferBytes;
  l.maxTotalBytes = 1024 * 1024;  // a command list of some thousand names at most
  return l;
}

Error readError() { return Error("no reply from upsd (connection closed, reply too long or time-out)"); }
Error writeError() { return Error("cannot send to upsd (connection closed or time-out)"); }

std::string dialFailure(std::string_view addr, std::chrono::milliseconds timeout) {
  return gofmt("no answer from %s within %dms", addr, timeout.count());
}

// Sends a line and judges the one-line reply.
Status exchange(LineConnection& conn, const std::string& line, Deadline deadline) {
  if (!conn.send(line + "\n", deadline)) return fail(writeError());
  auto reply = conn.readLine(deadline);
  if (!reply) return fail(readError());
  const std::string r = trimSpace(*reply);
  if (startsWith(r, "ERR ")) return fail(gofmt("NUT daemon rejected request: %s", trimSpace(r.substr(4))));
  if (startsWith(r, "OK")) return {};
  return fail(gofmt("unexpected NUT daemon reply: %s", r));
}

// A write or read that failed leaves the connection out of step: a late reply would be taken
// for the answer to the next line.
bool isIoFailure(const Status& st) {
  return !st && (st.error() == readError() || st.error() == writeError());
}

void closeNutConnCleanly(LineConnection& conn, std::chrono::milliseconds wait) { conn.closeWith("LOGOUT\n", wait); }

bool hasForbiddenNameChar(std::string_view s) {
  return s.find_first_of(" \r\n\t\"") != std::string_view::npos;
}

}  // namespace

bool isValidInstantCommandName(std::string_view command) {
  if (command.empty() || command.size() > 64) return false;
  return std::all_of(command.begin(), command.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::optional<std::string> quoteNutCommandValue(std::string_view value) {
  if (value.size() > kMaxValueBytes) return std::nullopt;
  std::string out = "\"";
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Result<std::vector<std::string>> NutManager::ListInstantCommands(std::string_view upsNameIn) {
  const std::string upsName = trimSpace(upsNameIn);
  if (upsName.empty()) return fail("empty UPS name");
  // The name goes onto a protocol line: only a slot name of ours may.
  if (!isValidSlotName(upsName)) return fail(gofmt("invalid UPS name %q", upsName));
  const NutCommandLimits lim = opts_.commandLimits;
  const std::string addr = UpsdAddr();
  auto conn = LineConnection::dial(addr, lim.listConnect, replyLimits());
  if (!conn) return fail(Error::wrap("upsd not reachable", Error(dialFailure(addr, lim.listConnect))));
  const Deadline deadline = SteadyClock::now() + lim.listExchange;

  Result<std::vector<std::string>> result = fail(readError());
  if (!conn->send("LIST CMD " + upsName + "\n", deadline)) {
    result = fail(writeError());
  } else {
    std::vector<std::string> names;
    std::set<std::string> seen;
    while (auto raw = conn->readLine(deadline)) {
      const std::string line = trimSpace(*raw);
      if (line.empty() || startsWith(line, "BEGIN LIST CMD")) continue;
      if (startsWith(line, "ERR ")) {
        result = fail(trimSpace(std::string_view(line).substr(4)));
        break;
      }
      if (startsWith(line, "END LIST CMD")) {
        std::sort(names.begin(), names.end());
        result = std::move(names);
        break;
      }
      const std::vector<std::string> f = splitFields(line);
      if (f.size() == 3 && f[0] == "CMD" && seen.insert(f[2]).second) names.push_back(f[2]);
    }
  }
  closeNutConnCleanly(*conn, lim.close);
  return result;
}

Status NutManager::ExecuteInstantCommand(std::string_view upsNameIn, std::string_view commandIn,
                                         std::string_view valueIn, bool allowKillPower) {
  std::string password;
  {
    std::lock_guard lk(mu_);
    if (!commandsMasterEnabled_ || upsdAdminPass_.empty())
      return fail("device commands are locked by the Master Switch");
    password = upsdAdminPass_;
  }
  const std::string upsName = trimSpace(upsNameIn);
  const std::string command = trimSpace(commandIn);
  if (upsName.empty() || command.empty()) return fail("missing UPS name or instant command");
  const std::string value = trimSpace(valueIn);
  // Everything below goes onto protocol lines: strict names, a quoted value without control
  // characters.
  std::optional<std::string> quoted = quoteNutCommandValue(value);
  if (hasForbiddenNameChar(upsName) || hasForbiddenNameChar(command) || !isValidSlotName(upsName) ||
      !isValidInstantCommandName(command) || !quoted)
    return fail("invalid characters in command request");

  const NutCommandLimits lim = opts_.commandLimits;
  const std::string addr = UpsdAddr();
  auto login = [&](LineConnection& c, Deadline d) -> Status {
    if (auto st = exchange(c, "USERNAME upsadmin", d); !st) return st;
    return exchange(c, "PASSWORD " + password, d);
  };
  const std::string armLine = gofmt("SET VAR %s %s \"1\"", upsName, kKillPowerVar);
  const std::string disarmLine = gofmt("SET VAR %s %s \"0\"", upsName, kKillPowerVar);

  auto conn = LineConnection::dial(addr, lim.execConnect, replyLimits());
  if (!conn) {
    return fail(Error::wrap(gofmt("cannot connect to local NUT server (%s)", addr),
                            Error(dialFailure(addr, lim.execConnect))));
  }
  const Deadline deadline = SteadyClock::now() + lim.execExchange;

  Status result = login(*conn, deadline);
  bool armTried = false, armRefused = false, outOfStep = false;
  if (result && allowKillPower) {
    armTried = true;
    // The arming's verdict does not decide the command; only an explicit refusal means the
    // flag was never set.
    Status st = exchange(*conn, armLine, deadline);
    outOfStep = isIoFailure(st);
    if (!st && startsWith(st.error().message(), "NUT daemon rejected")) armRefused = true;
  }
  if (result) {
    std::string line = gofmt("INSTCMD %s %s", upsName, command);
    if (!value.empty()) line += " " + *quoted;
    result = outOfStep ? fail(readError()) : exchange(*conn, line, deadline);
    outOfStep = outOfStep || isIoFailure(result);
  }

  if (armTried) {
    Status disarmed = outOfStep ? fail(readError()) : exchange(*conn, disarmLine, deadline);
    if (!disarmed && !armRefused) {
      // The first connection broke or ran out of time: a flag left armed would let the next
      // shutdown cut the load, so try once more on a connection of its own.
      closeNutConnCleanly(*conn, lim.close);
      disarmed = Status{};
      auto again = LineConnection::dial(addr, lim.execConnect, replyLimits());
      if (!again) {
        disarmed = fail(Error(dialFailure(addr, lim.execConnect)));
      } else {
        const Deadline d2 = SteadyClock::now() + lim.execExchange;
        disarmed = login(*again, d2);
        if (disarmed) disarmed = exchange(*again, disarmLine, d2);
        closeNutConnCleanly(*again, lim.close);
      }
      if (!disarmed) {
        const std::string what = gofmt("kill-power flag of %s may still be armed", upsName);
        if (!result) return fail(Error(gofmt("%v; %s: %v", result.error(), what, disarmed.error()), result.error()));
        return fail(Error::wrap(what, disarmed.error()));
      }
      return result;
    }
  }
  closeNutConnCleanly(*conn, lim.close);
  return result;
}

}  // namespace vorda::nutmanager
