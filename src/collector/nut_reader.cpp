#include "collector/nut_reader.h"

#include <array>
#include <iterator>
#include <memory>
#include <tuple>
#include <utility>

#include "collector/device_uid.h"
#include "collector/status.h"
#include "common/text.h"
#include "platform/line_connection.h"

namespace vorda::collector {
namespace {

// White space as the protocol's line grammar knows it, as a table: every byte of every line
// is looked up.
constexpr auto kLineSpace = [] {
  std::array<bool, 256> t{};
  for (const unsigned char c : {' ', '\t', '\n', '\f', '\r'}) t[c] = true;
  return t;
}();
bool isLineSpace(char c) { return kLineSpace[static_cast<unsigned char>(c)]; }

// The UID of a reading that has no identity facts: gateway and slot.
std::string slotUID(std::string_view gatewayID, std::string_view upsName) {
  return cleanToken(gatewayID) + "_" + cleanToken(upsName);
}

const MetricValue* find(const MetricMap& m, std::string_view name) {
  const auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

bool isValidNutUpsName(std::string_view n) {
  if (n.size() < 4 || n.size() > 64) return false;
  if (!equalFoldAscii(n.substr(0, 3), "ups")) return false;
  for (const char c : n.substr(3))
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {

// Unescapes into out, reusing its storage.
void unescapeInto(std::string_view q, std::string& out) {
  out.clear();
  out.reserve(q.size());
  size_t from = 0;
  for (size_t i = q.find('\\'); i != std::string_view::npos && i + 1 < q.size(); i = q.find('\\', i + 1)) {
    if (q[i + 1] != '"' && q[i + 1] != '\\') continue;
    out.append(q.substr(from, i - from));
    from = ++i;  // the escaped character is kept, and never starts an escape itself
  }
  out.append(q.substr(from));
}

}  // namespace

std::string unescapeNutValue(std::string_view q) {
  std::string out;
  unescapeInto(q, out);
  return out;
}

namespace {

// The name and the quoted value (without its quotes, still escaped) of a VAR line.
bool splitNutVarLine(std::string_view line, std::string_view& name, std::string_view& quoted) {
  // VAR, blanks, device, blanks, name, blanks, then a quoted value running to the line's end.
  if (!line.starts_with("VAR")) return false;
  size_t i = 3;
  const auto skipSpace = [&]() {
    const size_t s = i;
    while (i < line.size() && isLineSpace(line[i])) ++i;
    return i > s;
  };
  const auto skipWord = [&]() {
    const size_t s = i;
    while (i < line.size() && !isLineSpace(line[i])) ++i;
    return i > s;
  };
  if (!skipSpace() || !skipWord() || !skipSpace()) return false;
  const size_t nameStart = i;
  if (!skipWord()) return false;
  const size_t nameEnd = i;
  if (!skipSpace()) return false;
  if (line.size() - i < 2 || line[i] != '"' || line.back() != '"') return false;
  name = line.substr(nameStart, nameEnd - nameStart);
  quoted = line.substr(i + 1, line.size() - i - 2);
  return true;
}

}  // namespace

bool parseNutVarLine(std::string_view line, std::string& name, std::string& value) {
  std::string_view n, quoted;
  if (!splitNutVarLine(line, n, quoted)) return false;
  name.assign(n);
  unescapeInto(quoted, value);
  return true;
}

NutVarListParser::Step NutVarListParser::feedLine(std::string_view raw) {
  const std::string_view line = trimSpaceView(raw);
  if (line.empty()) return Step::More;
  // Variable lines start with 'V': the other lines of a list start with 'B' or 'E'.
  if (line.front() == 'E' || line.front() == 'B') {
    if (line.starts_with("ERR ")) {
      error_ = trimSpace(line.substr(4));
      return Step::Error;
    }
    if (line.starts_with("BEGIN LIST VAR")) return Step::More;
    if (line.starts_with("END LIST VAR")) return Step::End;
  }
  std::string_view name, quoted;
  if (splitNutVarLine(line, name, quoted)) {
    unescapeInto(quoted, value_);
    MetricValue typed = parseTypedValue(name, value_);
    // upsd lists a device's variables in name order: a name after the last one goes in at the
    // end without a search. Any other order still lands right (the hint is only a hint).
    if (metrics_.empty() || std::prev(metrics_.end())->first < name) {
      metrics_.emplace_hint(metrics_.end(), std::piecewise_construct, std::forward_as_tuple(name),
                            std::forward_as_tuple(std::move(typed)));
    } else {
      metrics_.insert_or_assign(std::string(name), std::move(typed));
    }
  }
  return Step::More;
}

void finishNutSnapshot(TelemetrySnapshot& snap, MetricMap&& metrics) {
  if (metrics.empty()) {
    snap.Error = std::string(kNoVariablesError);
    return;
  }
  if (const auto* state = find(metrics, "driver.state")) {
    const std::string s = toLowerAscii(trimSpace(metricAsText(*state)));
    if (s.starts_with("init.") || s.starts_with("cleanup.")) {
      snap.Error = std::string(kDriverInitializingError);
      return;
    }
  }
  std::string status;
  for (std::string_view name : {"ups.status", "device.status", "outlet.status"}) {
    if (const auto* v = find(metrics, name)) {
      status = metricAsText(*v);
      break;
    }
  }
  if (equalFoldAscii(trimSpace(status), "WAIT")) {
    snap.Error = std::string(kDriverInitializingError);
    return;
  }
  bool published = false;
  for (const auto& [name, value] : metrics) {
    if (!name.starts_with("driver.") && !name.starts_with("server.") && name != "ups.status") {
      published = true;
      break;
    }
  }
  if (!published) {
    snap.Error = std::string(kDriverInitializingError);
    return;
  }
  const std::string enriched = enrichNut285StatusTokens(status, metrics);
  if (!enriched.empty()) metrics.insert_or_assign("ups.status", enriched);
  normalizeNutMetrics(metrics);
  auto map = std::make_shared<MetricMap>(std::move(metrics));
  snap.OnlineCommunication = true;
  snap.Error.reset();
  snap.Status = std::make_shared<StatusInfo>(BuildStatusInfo(enriched));
  snap.DeviceUID = BuildStableDeviceUID(snap.GatewayID, snap.UpsName, "", "", nullptr, "", map.get());
  snap.Metrics = std::move(map);
}

TelemetrySnapshot CollectNutTcpAddr(std::string_view addr, std::string_view gatewayID, std::string_view upsName,
                                    std::string_view description) {
  return CollectNutTcpAddr(addr, gatewayID, upsName, description, NutReadLimits{});
}

TelemetrySnapshot CollectNutTcpAddr(std::string_view addr, std::string_view gatewayID, std::string_view upsName,
                                    std::string_view description, const NutReadLimits& limits) {
  TelemetrySnapshot snap;
  snap.Timestamp = nowUnixFloat();
  snap.GatewayID = std::string(gatewayID);
  snap.UpsName = std::string(upsName);
  snap.Description = std::string(description);
  snap.OnlineCommunication = false;
  snap.Error = std::string(kOfflineError);
  snap.Metrics = std::make_shared<MetricMap>();

  // The name goes onto a protocol line unquoted: only slot names are sent.
  if (!isValidNutUpsName(upsName)) {
    snap.Error = std::string(kInvalidUpsNameError);
    snap.DeviceUID = slotUID(gatewayID, upsName);
    return snap;
  }

  std::string target = trimSpace(addr);
  if (target.empty()) target = std::string(kDefaultUpsdAddr);
  auto conn = platform::LineConnection::dial(target, limits.connectTimeout,
                                             platform::LineLimits{limits.maxLineBytes, limits.maxReplyBytes});
  if (!conn) {
    snap.Error = std::string(kUpsdNotRunningError);
    snap.DeviceUID = slotUID(gatewayID, upsName);
    return snap;
  }

  const auto deadline = std::chrono::steady_clock::now() + limits.exchangeTimeout;
  std::optional<MetricMap> complete;
  if (!conn->send("LIST VAR " + std::string(upsName) + "\n", deadline)) {
    snap.Error = std::string(kTcpWriteError);
  } else {
    NutVarListParser parser;
    for (;;) {
      const auto line = conn->readLine(deadline);
      if (!line) {
        snap.Error = std::string(kTcpReadError);
        break;
      }
      const auto step = parser.feedLine(*line);
      if (step == NutVarListParser::Step::Error) {
        snap.Error = parser.errorCode();
        break;
      }
      if (step == NutVarListParser::Step::End) {
        complete = std::move(parser.metrics());
        break;
      }
    }
  }

  // Always say goodbye; what happens here does not change the reading.
  conn->closeWith("LOGOUT\n", limits.closeTimeout);

  if (complete) finishNutSnapshot(snap, std::move(*complete));
  if (!snap.OnlineCommunication) snap.DeviceUID = slotUID(gatewayID, upsName);
  return snap;
}

}  // namespace vorda::collector
