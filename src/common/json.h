#pragma once
// Lenient JSON reading and the agent's written JSON form.
//
// Reading: keys match their field exactly first, then regardless of ASCII letter case; unknown
// keys are ignored; absent keys keep the field's current (default) value; a value of the wrong
// type leaves its field untouched while the other fields are still set, and the first such
// mismatch is reported; null leaves texts, numbers and flags alone, empties a map and turns a
// nullable list into null. A syntax error sets nothing.
//
// Writing: two-space indent or compact; maps with keys in ascending byte order; invalid UTF-8
// in texts replaced instead of failing.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace vorda::json {

using Json = nlohmann::ordered_json;
using TextList = std::vector<std::string>;
// A list that remembers whether it was decoded from null (written back as null).
using NullableTextList = std::optional<std::vector<std::string>>;
using TextMap = std::map<std::string, std::string>;
// The same map looked up by views (device options).
using ViewKeyedTextMap = std::map<std::string, std::string, std::less<>>;

// Deepest nesting of arrays and objects a parse accepts. Every document the agent reads from
// outside (page calls, cloud commands, portal answers, state files) is parsed here, so nothing
// that walks a parsed document (copy, dump, decoders) can recurse deeper than this.
inline constexpr int kMaxDepth = 64;
// The start of the error text of a parse refused for its depth.
inline constexpr std::string_view kNestedTooDeeply = "JSON nested too deeply";

// Syntax check and parse; never throws. A document nested deeper than kMaxDepth is refused.
Result<Json> parse(std::string_view text);
// The same for the plain (key-sorted) JSON type.
Result<nlohmann::json> parseSorted(std::string_view text);

class Fields {
 public:
  using Apply = std::function<Status(const Json&)>;

  Fields& add(std::string_view key, std::string& target);
  Fields& add(std::string_view key, bool& target);
  Fields& add(std::string_view key, double& target);
  Fields& add(std::string_view key, int64_t& target);
  Fields& add(std::string_view key, int& target);
  Fields& add(std::string_view key, TextList& target);
  Fields& add(std::string_view key, NullableTextList& target);
  Fields& add(std::string_view key, TextMap& target);
  Fields& add(std::string_view key, ViewKeyedTextMap& target);
  // Any other shape: the function gets the raw value (null included) and reports a mismatch.
  Fields& custom(std::string_view key, Apply apply);

  // Applies one JSON object; a non-object value is a type error that sets nothing.
  Status decodeObject(const Json& obj) const;
  // Parses and applies text; a syntax error sets nothing.
  Status decode(std::string_view text) const;

 private:
  struct Binding {
    std::string key;
    Apply apply;
  };
  const Binding* find(std::string_view key) const;
  std::vector<Binding> bindings_;
};

// Single-value conversions with the rules above (used by custom bindings and nested records).
Status readText(const Json& v, std::string& out);
Status readBool(const Json& v, bool& out);
Status readInt(const Json& v, int64_t& out);
Status readDouble(const Json& v, double& out);
Status readTextList(const Json& v, NullableTextList& out);
Status readTextMap(const Json& v, TextMap& out);
Status readTextMap(const Json& v, ViewKeyedTextMap& out);

// Written forms.
Json number(double d);  // integral values are written without a fraction, as the agent always did
Json textList(const TextList& l);
Json textList(const NullableTextList& l);
Json textMap(const TextMap& m);
Json textMap(const ViewKeyedTextMap& m);
std::string dump(const Json& j, bool indent);

// Building large objects without a lookup per key: an empty object with room for n members, and
// appending a member whose key the caller knows is not present yet (a repeated key would be
// written twice).
Json objectWithCapacity(size_t n);
void appendNew(Json& obj, std::string key, Json value);

}  // namespace vorda::json
