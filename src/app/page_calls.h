#pragma once
// The methods the page may call and how each reads its arguments.
//
// The page sends a JSON array of arguments. Each method takes a fixed list: texts, flags or one
// record (a JSON object). Anything else is refused with a sentence that says what is wrong, and
// then nothing has run: a wrong type, a missing argument, more arguments than the method takes,
// a record that is not an object or a field of a record with the wrong type. A record's keys
// that are left out keep their defaults, as the page's forms rely on; unknown keys are ignored.
// An optional text may be left out or sent as null (a page's undefined).
//
// Reading is apart from running: preparePageCall only checks and decodes (it needs no App),
// and the call it returns runs the method.

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/gofmt.h"
#include "common/json.h"

namespace vorda::app {

class App;

using PreparedPageCall = std::function<Result<json::Json>(App&)>;

// Every method name the page may call, in binding order.
const std::vector<std::string>& pageMethodNames();

// The checked call of method with the page's arguments, or the refusal.
Result<PreparedPageCall> preparePageCall(std::string_view method, const json::Json& args);

// One key of a page record: absent keeps out as it is; another type (null included) is refused
// by name. Integers are whole JSON numbers; a double field takes any number.
template <typename T>
Status readPageField(const json::Json& record, const char* key, T& out) {
  auto it = record.find(key);
  if (it == record.end()) return {};
  const json::Json& v = *it;
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return fail(gofmt("Invalid value for %s: expected true or false.", key));
    out = v.get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (!v.is_number_integer()) return fail(gofmt("Invalid value for %s: expected a whole number.", key));
    // Values beyond the 64-bit range are clamped by the caller like any other out-of-range number.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      out = INT64_MAX;
    } else {
      out = v.get<int64_t>();
    }
  } else {
    static_assert(std::is_same_v<T, std::string>);
    if (!v.is_string()) return fail(gofmt("Invalid value for %s: expected a text.", key));
    out = v.get<std::string>();
  }
  return {};
}

}  // namespace vorda::app
