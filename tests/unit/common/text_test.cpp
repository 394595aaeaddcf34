/*
 * Checks printf-like formatting and UTF-8 text helpers against literal expected strings. Malformed
 * input is part of the contract: formatting mistakes show up as markers in the output, and invalid
 * bytes are kept, counted or replaced depending on the helper.
 */
#include <gtest/gtest.h>

#include "common/gofmt.h"
#include "common/text.h"

namespace vorda {
namespace {

TEST(GoFormat, Verbs) {
  struct Case {
    std::string got, want;
  };
  // Width 5 pads 42 to "   42", a minus sign pads on the right, and a leading zero fills after the
  // sign, giving -0042.
  const Case cases[] = {
      {gofmt("%s=%d", "a", 42), "a=42"},
      {gofmt("%v %v %v", true, 3, std::string("x")), "true 3 x"},
      {gofmt("%v", FmtArg::List{"a", "b", "c"}), "[a b c]"},
      {gofmt("%v", FmtArg::List{}), "[]"},
      {gofmt("%q", "he said \"hi\"\n\t\\"), R"("he said \"hi\"\n\t\\")"},
      {gofmt("%q", std::string("\x01\xff" "é")), "\"\\x01\\xffé\""},
      {gofmt("err: %w", Error("boom")), "err: boom"},
      {gofmt("%v", Error::wrap("ctx", Error("inner"))), "ctx: inner"},
      {gofmt("%.1f%%", 12.345), "12.3%"},
      {gofmt("%.2f", 2.0), "2.00"},
      {gofmt("%5d|%-5s|%05d", 42, "ab", -42), "   42|ab   |-0042"},
      {gofmt("%v", 1.5), "1.5"},
      {gofmt("%v", 20.0), "20"},
      {gofmt("%v", 1e21), "1e+21"},
      {gofmt("%x %X", 255, 255), "ff FF"},
      {gofmt("%d", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {gofmt("%d %d", 1), "1 %!d(MISSING)"},
      {gofmt("%d", 1, 2), "1%!(EXTRA 2)"},
      {gofmt("%d", "x"), "%!d(string=x)"},
      {gofmt("100%"), "100%!(NOVERB)"},
      {gofmt("%.3s", "abcdef"), "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Utf8, TrimCutSanitize) {
  EXPECT_EQ(trimSpace("  \t a b \r\n"), "a b");
  EXPECT_EQ(trimSpace("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP and ideographic space
  EXPECT_EQ(trimSpace("   "), "");
  // The invalid byte stays; only the space after it is trimmed.
  EXPECT_EQ(trimSpace("\xff "), "\xff");
  // "é" is two bytes: a cut inside it drops the whole character.
  EXPECT_EQ(cutUtf8("aé", 2), "a");
  EXPECT_EQ(cutUtf8("aé", 3), "aé");
  // Invalid bytes count singly, so the cut lands at exactly 2.
  EXPECT_EQ(cutUtf8("\xff\xff\xff", 2), "\xff\xff");
  // The limit counts characters, not bytes: "hé" takes 3 bytes.
  EXPECT_EQ(truncateChars("héllo", 2), "hé");
  EXPECT_TRUE(isValidUtf8("héllo"));
  EXPECT_FALSE(isValidUtf8("\xC0\xAF"));        // overlong
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));    // surrogate
  EXPECT_EQ(sanitizeUtf8("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_TRUE(equalFoldAscii("Gateway_ID", "gateway_id"));
  // Runs of blanks act as one separator and yield no empty fields.
  EXPECT_EQ(splitFields("  OL  CHRG\tLB "), (std::vector<std::string>{"OL", "CHRG", "LB"}));
}

}  // namespace
}  // namespace vorda
