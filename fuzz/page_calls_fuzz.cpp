// The page-call path up to the method: the body read as the page server reads it, then each
// bound method's argument check. Never a crash; nothing deeper than the reader's cap gets
// through; a call is accepted only with the shape its method takes.
//   input: "<method>\n<body>"; an unknown method name picks one by its first byte
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "app/page_calls.h"
#include "common/json.h"

namespace {

using vorda::json::Json;

int depthOf(const Json& root) {
  int deepest = 0;
  std::vector<std::pair<const Json*, int>> todo{{&root, 1}};
  while (!todo.empty()) {
    auto [j, d] = todo.back();
    todo.pop_back();
    if (!j->is_structured()) continue;
    deepest = std::max(deepest, d);
    for (const auto& child : *j) todo.emplace_back(&child, d + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorda;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto& names = app::pageMethodNames();
  const size_t nl = input.find('\n');
  std::string_view method = input.substr(0, nl == std::string_view::npos ? input.size() : nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  if (std::find(names.begin(), names.end(), method) == names.end()) {
    method = names[size == 0 ? 0 : data[0] % names.size()];
  }
  auto args = json::parse(body);
  if (!args) return 0;
  if (depthOf(*args) > json::kMaxDepth) __builtin_trap();
  if (!args->is_array()) return 0;  // the page server answers 400 before any method
  auto call = app::preparePageCall(method, *args);
  if (!call) {
    if (call.error().message().empty()) __builtin_trap();
    return 0;
  }
  static const std::set<std::string_view> records = {"SaveAutoShutdownConfig", "SaveSmtpSettings",
                                                     "SendTestSmtpEmail",      "SaveDiscoverySettings",
                                                     "SaveSnmpV3Settings",     "SaveManualBroker"};
  if (records.contains(method) && (args->size() != 1 || !(*args)[0].is_object())) __builtin_trap();
  if (args->size() > 3) __builtin_trap();  // no method takes more
  return 0;
}
