#include "common/json.h"

#include <gtest/gtest.h>

namespace vorda::json {
namespace {

struct Sample {
  std::string name = "default";
  int64_t count = 5;
  bool flag = true;
  double ratio = 1.5;
  NullableTextList list = TextList{"a"};
  TextMap map;

  Fields fields() {
    Fields f;
    f.add("name", name).add("count", count).add("flag", flag).add("ratio", ratio).add("list", list).add("map", map);
    return f;
  }
};

TEST(LenientJson, DecodeRules) {
  struct Case {
    const char* text;
    std::string name;
    int64_t count;
    bool flag;
    bool listIsNull;
    size_t listSize;
    bool ok;
  };
  const Case cases[] = {
      {R"({})", "default", 5, true, false, 1, true},
      {R"({"name":"x","count":7,"flag":false})", "x", 7, false, false, 1, true},
      {R"({"NAME":"upper","Count":9})", "upper", 9, true, false, 1, true},
      // Exact key wins over a case-folded one regardless of order in the bindings.
      {R"({"unknown":1,"name":"y"})", "y", 5, true, false, 1, true},
      // Wrong type: that field is skipped, the others still set, an error reported.
      {R"({"name":3,"count":8})", "default", 8, true, false, 1, false},
      {R"({"count":"8","name":"z"})", "z", 5, true, false, 1, false},
      {R"({"count":5.5})", "default", 5, true, false, 1, false},
      {R"({"count":99999999999999999999})", "default", 5, true, false, 1, false},
      // null leaves scalars alone and makes a nullable list null.
      {R"({"name":null,"count":null,"list":null})", "default", 5, true, true, 0, true},
      {R"({"list":[]})", "default", 5, true, false, 0, true},
      {R"({"list":["p","q","r"]})", "default", 5, true, false, 3, true},
      // Syntax error: nothing set.
      {R"({"name":"set","count":1)", "default", 5, true, false, 1, false},
      {R"([1,2])", "default", 5, true, false, 1, false},
  };
  for (const auto& c : cases) {
    Sample s;
    auto st = s.fields().decode(c.text);
    EXPECT_EQ(st.has_value(), c.ok) << c.text;
    EXPECT_EQ(s.name, c.name) << c.text;
    EXPECT_EQ(s.count, c.count) << c.text;
    EXPECT_EQ(s.flag, c.flag) << c.text;
    EXPECT_EQ(!s.list.has_value(), c.listIsNull) << c.text;
    if (s.list) {
      EXPECT_EQ(s.list->size(), c.listSize) << c.text;
    }
  }
}

TEST(LenientJson, ExactMatchPreferredOverFold) {
  std::string lower, upper;
  Fields f;
  f.add("Key", upper).add("key", lower);
  ASSERT_TRUE(f.decode(R"({"key":"l"})"));
  EXPECT_EQ(lower, "l");
  EXPECT_EQ(upper, "");
  ASSERT_TRUE(f.decode(R"({"KEY":"f"})"));
  EXPECT_EQ(upper, "f");  // first binding that folds equal
}

TEST(LenientJson, MapNullEmptiesAndObjectMerges) {
  Sample s;
  s.map = {{"keep", "1"}};
  ASSERT_TRUE(s.fields().decode(R"({"map":{"b":"2","a":"1"}})"));
  EXPECT_EQ(s.map.size(), 3u);
  ASSERT_TRUE(s.fields().decode(R"({"map":null})"));
  EXPECT_TRUE(s.map.empty());
  auto st = s.fields().decode(R"({"map":{"n":5,"t":"x"}})");
  EXPECT_FALSE(st);
  EXPECT_EQ(s.map.count("t"), 1u);
  EXPECT_EQ(s.map.count("n"), 0u);
}

TEST(JsonWrite, ListsMapsNumbersAndBadUtf8) {
  Json o = Json::object();
  o["empty"] = textList(TextList{});
  o["null"] = textList(NullableTextList{});
  o["map"] = textMap(TextMap{{"b", "2"}, {"a", "1"}, {"B", "3"}});
  o["int"] = number(20.0);
  o["frac"] = number(5.25);
  o["bad"] = std::string("ok\xff\xfe");
  EXPECT_EQ(dump(o, false),
            R"({"empty":[],"null":null,"map":{"B":"3","a":"1","b":"2"},"int":20,"frac":5.25,"bad":"ok)"
            "\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  EXPECT_EQ(dump(Json::object({{"k", 1}}), true), "{\n  \"k\": 1\n}");
}

}  // namespace
}  // namespace vorda::json

namespace vorda::json {
namespace {

TEST(LenientJson, InvalidUtf8InOneTextKeepsTheRestOfTheFile) {
  std::string host, gw;
  Fields f;
  f.add("mqtt_host", host).add("gateway_id", gw);
  ASSERT_TRUE(f.decode("{\"mqtt_host\":\"broker.local\",\"gateway_id\":\"B\xFCro-PC\"}"));
  EXPECT_EQ(host, "broker.local");
  EXPECT_EQ(gw, "B\xEF\xBF\xBDro-PC");
}

}  // namespace
}  // namespace vorda::json

namespace vorda::json {
namespace {

std::string nested(size_t levels, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (size_t i = 0; i < levels; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < levels; ++i) s += close;
  return s;
}

// Outside documents are nested at most kMaxDepth levels deep: deeper ones are refused by name
// at the reader (the parse itself never recursed; what walks its result does).
TEST(JsonDepth, NestingBeyondTheCapIsRefusedAtTheReader) {
  struct Case {
    std::string text;
    bool ok;
  };
  const size_t cap = static_cast<size_t>(kMaxDepth);
  const Case cases[] = {
      {nested(cap, "[", "1", "]"), true},
      {nested(cap, "{\"a\":", "1", "}"), true},
      {nested(cap - 1, "[", "{}", "]"), true},
      {nested(cap + 1, "[", "", "]"), false},
      {nested(cap + 1, "{\"k\":", "null", "}"), false},
      {nested(cap, "[", "{}", "]"), false},
      {"[" + nested(cap, "{\"a\":[", "", "]}") + "]", false},
      // The page-call body of the crash: 100,000 nested arrays.
      {nested(100000, "[", "", "]"), false},
      // Cut short: refused for its depth before the missing ends are seen.
      {nested(100000, "[", "", ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    auto ordered = parse(c.text);
    auto sorted = parseSorted(c.text);
    EXPECT_EQ(ordered.has_value(), c.ok);
    EXPECT_EQ(sorted.has_value(), c.ok);
    if (!c.ok) {
      ASSERT_FALSE(ordered);
      EXPECT_TRUE(ordered.error().message().starts_with(kNestedTooDeeply)) << ordered.error().message();
      EXPECT_TRUE(sorted.error().message().starts_with(kNestedTooDeeply));
    }
  }
  // The decoders read through the same reader.
  std::string name;
  Fields f;
  f.add("name", name);
  auto st = f.decode("{\"name\":\"x\",\"deep\":" + nested(100000, "[", "", "]") + "}");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(kNestedTooDeeply));
  EXPECT_TRUE(name.empty());
}

}  // namespace
}  // namespace vorda::json
