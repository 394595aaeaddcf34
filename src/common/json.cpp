/*
 * Turns text into JSON of bounded depth, copies JSON values into bound variables and builds the
 * written form. Parsing first repairs invalid UTF-8, then measures the depth, then builds the
 * document, and turns the parser's exceptions into an Error. Fields maps keys to functions;
 * decodeObject looks up a function for each member, runs it and carries on after a mismatch,
 * returning the first one. The functions made by add hold references to their targets, so the
 * targets must outlive any decode call.
 */
#include "common/json.h"

#include <cmath>
#include <limits>

#include "common/text.h"

namespace vorda::json {
namespace {

Error typeError(const Json& v, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into a value of type {}", v.type_name(), want));
}

// The parser keeps its own stack (it never recurses), but what walks its result does. A first
// pass through the text counts the depth only and stops at the first array or object beyond
// the cap, before any of the document is built. (nlohmann's parse callback would do it in one
// pass, but its parser rescans the parent at every closed object: quadratic on large lists.)
template <typename J>
class DepthGauge final : public nlohmann::json_sax<J> {
 public:
  bool tooDeep() const { return tooDeep_; }

  // Returning true tells the parser to continue. Scalars and keys do not change the depth, so they
  // need no more than that.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(typename J::number_integer_t) override { return true; }
  bool number_unsigned(typename J::number_unsigned_t) override { return true; }
  bool number_float(typename J::number_float_t, const typename J::string_t&) override { return true; }
  bool string(typename J::string_t&) override { return true; }
  bool binary(typename J::binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(typename J::string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  // A syntax error is left to the real parse, which words it.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Returning false ends the parse at once. With a cap of 64, the 64th open level passes and the
  // 65th sets the flag.
  bool open() {
    if (++depth_ > kMaxDepth) tooDeep_ = true;
    return !tooDeep_;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  bool tooDeep_ = false;
};

template <typename J>
Result<J> parseBounded(std::string_view text) {
  const auto checked = [](std::string_view t) -> Result<J> {
    DepthGauge<J> gauge;
    (void)J::sax_parse(t.begin(), t.end(), &gauge);
    // sax_parse reports failure for bad syntax and for excess depth alike, so its result is
    // ignored and the gauge is asked instead. Bad syntax then makes the parse below throw, and the
    // handler at the end of parseBounded takes the message from there.
    if (gauge.tooDeep()) {
      return fail(Error(fmt::format("{} (more than {} levels of arrays and objects)", kNestedTooDeeply, kMaxDepth)));
    }
    return J::parse(t.begin(), t.end());
  };
  try {
    // One stray byte of another encoding (an editor's Latin-1) must not make the whole file
    // unreadable: invalid sequences become U+FFFD and the rest is read.
    if (!isValidUtf8(text)) return checked(sanitizeUtf8(text));
    return checked(text);
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
}

}  // namespace

Result<Json> parse(std::string_view text) { return parseBounded<Json>(text); }

Result<nlohmann::json> parseSorted(std::string_view text) { return parseBounded<nlohmann::json>(text); }

Status readText(const Json& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(typeError(v, "string"));
  out = v.get_ref<const std::string&>();
  return {};
}

Status readBool(const Json& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return fail(typeError(v, "bool"));
  out = v.get<bool>();
  return {};
}

Status readInt(const Json& v, int64_t& out) {
  if (v.is_null()) return {};
  // The library counts unsigned values as integers too, hence the second test. A parsed 5 is
  // stored as unsigned and takes the next branch, while -5 takes this one.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    // 9223372036854775808 is one above the int64_t maximum and is refused instead of wrapping to a
    // negative number.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fail(typeError(v, "int64 (out of range)"));
    out = static_cast<int64_t>(u);
    return {};
  }
  return fail(typeError(v, "int"));
}

Status readDouble(const Json& v, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return fail(typeError(v, "float64"));
  out = v.get<double>();
  return {};
}

Status readTextList(const Json& v, NullableTextList& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array()) return fail(typeError(v, "[]string"));
  std::vector<std::string> items;
  Status first;
  for (const auto& e : v) {
    std::string s;
    // first starts as success, so testing it for true means no error has been recorded yet. A bad
    // item still adds an empty text, which keeps positions stable: ["a", 1, "b"] gives a, an empty
    // text and b, along with the error for 1.
    if (auto st = readText(e, s); !st && first) first = st;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return first;
}

namespace {

// Entries are merged into out, so keys absent from the object keep their old values. Unlike in a
// list, an entry of the wrong type is skipped: {"a":"x","b":1} sets a, leaves b as it was and
// reports b.
template <typename Map>
Status readAnyTextMap(const Json& v, Map& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return fail(typeError(v, "map[string]string"));
  Status first;
  for (const auto& [k, e] : v.items()) {
    std::string s;
    if (auto st = readText(e, s); !st) {
      if (first) first = st;
      continue;
    }
    out[k] = std::move(s);
  }
  return first;
}

}  // namespace

Status readTextMap(const Json& v, TextMap& out) { return readAnyTextMap(v, out); }
Status readTextMap(const Json& v, ViewKeyedTextMap& out) { return readAnyTextMap(v, out); }

Fields& Fields::add(std::string_view key, std::string& t) {
  return custom(key, [&t](const Json& v) { return readText(v, t); });
}
Fields& Fields::add(std::string_view key, bool& t) {
  return custom(key, [&t](const Json& v) { return readBool(v, t); });
}
Fields& Fields::add(std::string_view key, double& t) {
  return custom(key, [&t](const Json& v) { return readDouble(v, t); });
}
Fields& Fields::add(std::string_view key, int64_t& t) {
  return custom(key, [&t](const Json& v) { return readInt(v, t); });
}
Fields& Fields::add(std::string_view key, int& t) {
  return custom(key, [&t](const Json& v) -> Status {
    // Starting from the current value makes null harmless: readInt leaves x alone and the same
    // number is stored back. 3000000000 passes readInt but is refused by the range check where int
    // has 32 bits.
    int64_t x = t;
    if (auto st = readInt(v, x); !st) return st;
    if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max())
      return fail(typeError(v, "int (out of range)"));
    t = static_cast<int>(x);
    return {};
  });
}
Fields& Fields::add(std::string_view key, TextList& t) {
  return custom(key, [&t](const Json& v) -> Status {
    NullableTextList tmp;
    auto st = readTextList(v, tmp);
    // An array replaces the target even when some items were bad, and null empties it because a
    // plain list cannot hold null. Other types leave it unchanged.
    if (v.is_null() || v.is_array()) t = tmp.value_or(TextList{});
    return st;
  });
}
Fields& Fields::add(std::string_view key, NullableTextList& t) {
  return custom(key, [&t](const Json& v) { return readTextList(v, t); });
}
Fields& Fields::add(std::string_view key, TextMap& t) {
  return custom(key, [&t](const Json& v) { return readTextMap(v, t); });
}
Fields& Fields::add(std::string_view key, ViewKeyedTextMap& t) {
  return custom(key, [&t](const Json& v) { return readTextMap(v, t); });
}
Fields& Fields::custom(std::string_view key, Apply apply) {
  bindings_.push_back(Binding{std::string(key), std::move(apply)});
  return *this;
}

// The exact pass covers all bindings before case is ignored. With ID and id both bound, the key id
// reaches the second one, while Id falls to whichever was added first.
const Fields::Binding* Fields::find(std::string_view key) const {
  for (const auto& b : bindings_)
    if (b.key == key) return &b;
  for (const auto& b : bindings_)
    if (equalFoldAscii(b.key, key)) return &b;
  return nullptr;
}

Status Fields::decodeObject(const Json& obj) const {
  if (!obj.is_object()) return fail(typeError(obj, "object"));
  Status first;
  // Members are applied in document order, so if name and Name both resolve to one text field, the
  // later value stays.
  for (const auto& [k, v] : obj.items()) {
    const Binding* b = find(k);
    if (!b) continue;
    Status st;
    // A binding that throws is recorded like a mismatch, and the remaining members are still
    // applied.
    try {
      st = b->apply(v);
    } catch (const std::exception& e) {
      st = fail(Error(e.what()));
    }
    if (!st && first) first = st;
  }
  return first;
}

Status Fields::decode(std::string_view text) const {
  auto parsed = parse(text);
  if (!parsed) return fail(parsed.error());
  return decodeObject(*parsed);
}

Json number(double d) {
  // Below 1e15 a whole double converts to int64_t exactly, so 3.0 is written as 3 while 2.5 stays
  // a double. NaN and infinity fail the test, and the library writes them as null.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) return Json(static_cast<int64_t>(d));
  return Json(d);
}

Json textList(const TextList& l) {
  // Starting from an explicit array makes an empty list come out as [] rather than null, the
  // default of a Json value.
  Json a = Json::array();
  for (const auto& s : l) a.push_back(s);
  return a;
}

Json textList(const NullableTextList& l) { return l ? textList(*l) : Json(nullptr); }

namespace {

template <typename Map>
Json anyTextMap(const Map& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;  // std::map iterates in byte order
  return o;
}

}  // namespace

Json textMap(const TextMap& m) { return anyTextMap(m); }
Json textMap(const ViewKeyedTextMap& m) { return anyTextMap(m); }

std::string dump(const Json& j, bool indent) {
  return j.dump(indent ? 2 : -1, ' ', false, Json::error_handler_t::replace);
}

Json objectWithCapacity(size_t n) {
  Json j(Json::value_t::object);
  j.get_ref<Json::object_t&>().reserve(n);
  return j;
}

// Appends straight to the underlying vector. Insertion by key scans the existing members first, so
// 1000 insertions would cost about 500000 comparisons. obj must already be an object, otherwise
// get_ref throws.
void appendNew(Json& obj, std::string key, Json value) {
  obj.get_ref<Json::object_t&>().emplace_back(std::move(key), std::move(value));
}

}  // namespace vorda::json
