// Lenient JSON reading of outside text: never throws, never crashes, and a decoded record
// always writes back to valid JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorda::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string s;
  int64_t i = 0;
  double d = 0;
  bool b = false;
  NullableTextList l;
  TextMap m;
  Fields f;
  f.add("s", s).add("i", i).add("d", d).add("b", b).add("l", l).add("m", m);
  (void)f.decode(text);
  Json out = Json::object();
  out["s"] = s;
  out["i"] = i;
  out["d"] = number(d);
  out["l"] = textList(l);
  out["m"] = textMap(m);
  const std::string written = dump(out, true);
  if (!parse(written)) __builtin_trap();
  return 0;
}
