// The upsd reply to LIST VAR, line by line, then the decision and the derived status, human
// text and severity on whatever was collected.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collector/nut_reader.h"
#include "collector/status.h"
#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorda::collector;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  NutVarListParser parser;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    const auto step = parser.feedLine(line);
    if (step != NutVarListParser::Step::More) break;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  TelemetrySnapshot snap;
  snap.GatewayID = "gw";
  snap.UpsName = "ups1";
  finishNutSnapshot(snap, std::move(parser.metrics()));
  (void)EvaluateSnapshotSeverity(snap);
  if (snap.Status) (void)FormatHumanStatus(snap.Status->Raw, "");
  if (snap.Metrics) {
    vorda::json::Json o = vorda::json::Json::object();
    for (const auto& [k, v] : *snap.Metrics) o[k] = metricAsText(v);
    (void)vorda::json::dump(o, false);  // device bytes are not always UTF-8: must not throw
  }
  return 0;
}
