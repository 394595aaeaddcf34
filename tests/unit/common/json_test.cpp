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
  o["map"] = textMap({{"b", "2"}, {"a", "1"}, {"B", "3"}});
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
