/*
 * Checks the SNMP wire format in both directions: integers and OIDs to BER bytes, bytes back to
 * values, and whole request and response packets. Expected bytes are written as hex text and
 * turned into buffers by small helpers, and responseWith assembles complete replies around chosen
 * values. The tests build on each other, from single elements up to full replies, including
 * malformed, cut-off and very deeply nested ones. Two tests also run a Python script that uses
 * pysnmp, so that encoder and decoder are not merely checked against each other.
 */
#include "snmp/ber.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/test_support.h"

namespace vorda::snmp {
namespace {

// Reads hex digits in pairs and skips every other character, so test bytes can be spaced freely.
// An unpaired last digit is dropped without an error.
Bytes hex(std::string_view text) {
  Bytes out;
  // Holds the first digit of a pair, or -1 when the next digit starts a new byte.
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

std::string toHex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(EncodeInteger, ShortestTwosComplement) {
  // The top bit of the first byte is the sign. So 127 fits in one byte but 128 needs a leading 00,
  // and -128 fits in one byte but -129 needs FF 7F. The two 64-bit limits fill all eight bytes
  // without any padding.
  const struct {
    std::int64_t value;
    const char* bytes;
  } cases[] = {
      {0, "02 01 00"},
      {127, "02 01 7F"},
      {128, "02 02 00 80"},
      {255, "02 02 00 FF"},
      {256, "02 02 01 00"},
      {-1, "02 01 FF"},
      {-128, "02 01 80"},
      {-129, "02 02 FF 7F"},
      {32767, "02 02 7F FF"},
      {32768, "02 03 00 80 00"},
      {-32769, "02 03 FF 7F FF"},
      {1001, "02 02 03 E9"},
      {2147483647, "02 04 7F FF FF FF"},
      {std::numeric_limits<std::int64_t>::max(), "02 08 7F FF FF FF FF FF FF FF"},
      {std::numeric_limits<std::int64_t>::min(), "02 08 80 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Both sides go through toHex, so a failure prints readable hex and the spacing in the table
    // does not matter.
    EXPECT_EQ(toHex(encodeInteger(c.value)), toHex(hex(c.bytes)));
  }
}

TEST(EncodeOID, TextsAndErrors) {
  // The first two arcs share one number, 40 times the first plus the second: 2.100 is 180, which
  // is 1*128+52 and gives 81 34. Every byte but the last of an arc has its high bit set, so 318 =
  // 2*128+62 gives 82 3E. Surrounding blanks and one leading dot are dropped. Fewer than two arcs
  // is an invalid OID; otherwise the first arc that fails to parse is named. The largest arc is
  // 2^64-1, and one more is out of range.
  const struct {
    const char* text;
    const char* bytes;  // nullptr: an error
    const char* error;
  } cases[] = {
      {"1.3.6.1.2.1.1.2.0", "06 08 2B 06 01 02 01 01 02 00", nullptr},
      {".1.3.6.1.2.1.1.2.0", "06 08 2B 06 01 02 01 01 02 00", nullptr},
      {" \t1.3.6.1.2.1.1.2.0\n", "06 08 2B 06 01 02 01 01 02 00", nullptr},
      {"1.3.6.1.4.1.318", "06 07 2B 06 01 04 01 82 3E", nullptr},
      {"2.100.3", "06 03 81 34 03", nullptr},
      {"0.0", "06 01 00", nullptr},
      {"1.3.268435456", "06 06 2B 81 80 80 80 00", nullptr},
      {"1.3.4294967296", "06 06 2B 90 80 80 80 00", nullptr},
      {"1.3.18446744073709551615", "06 0B 2B 81 FF FF FF FF FF FF FF FF 7F", nullptr},
      {"1", nullptr, "invalid OID"},
      {"", nullptr, "invalid OID"},
      {".", nullptr, "invalid OID"},
      {"1.3..6", nullptr, "parsing \"\": invalid syntax"},
      {"1.3.6.", nullptr, "parsing \"\": invalid syntax"},
      {"1.3.x", nullptr, "parsing \"x\": invalid syntax"},
      {"1.3.-6", nullptr, "parsing \"-6\": invalid syntax"},
      {"1.3.18446744073709551616", nullptr, "parsing \"18446744073709551616\": value out of range"},
      {"..1.3", nullptr, "parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = encodeOID(c.text);
    if (c.bytes) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(toHex(*r), toHex(hex(c.bytes)));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(DecodeOID, ArcsAndRoundTrip) {
  // The first number splits by range: below 40 the first arc is 0, below 80 it is 1, and all the
  // rest belongs to 2. So 27 (39) is 0.39, 28 (40) is 1.0, 50 (80) is 2.0 and 7F (127) is 2.47. An
  // arc whose last byte still has the high bit set is unfinished; it is left out and the arcs
  // before it are kept.
  const struct {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"2B 06 01 02 01 01 02 00", "1.3.6.1.2.1.1.2.0"},
      {"81 34 03", "2.100.3"},
      {"00", "0.0"},
      {"27", "0.39"},
      {"28", "1.0"},
      {"4F", "1.39"},
      {"50", "2.0"},
      {"7F", "2.47"},
      {"2B 82 3E", "1.3.318"},
      {"2B 06 82", "1.3.6"},  // unfinished last arc dropped
      {"82", ""},             // nothing finished at all
      {"2B 81 FF FF FF FF FF FF FF FF 7F", "1.3.18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeOID(hex(c.bytes)), c.text);
  }
  for (const char* text : {"1.3.6.1.4.1.318.1.1.1.2.2.1.0", "2.100.3", "1.3.6.1.4.1.268435456.4294967296.0",
                           "1.3.6.1.18446744073709551615"}) {
    SCOPED_TRACE(text);
    const auto e = encodeOID(text);
    ASSERT_TRUE(e.has_value());
    // encodeOID returns a whole element with tag and length, while decodeOID takes only the
    // content, so the header has to be stripped first.
    const auto tlv = readTLV(*e, 0);
    ASSERT_TRUE(tlv.has_value());
    EXPECT_EQ(decodeOID(tlv->value), text);
  }
}

TEST(ReadTLV, LengthsAndBounds) {
  // 01 2C is 300, and the header takes 4 bytes, so the next element starts at 304.
  Bytes long300 = hex("04 82 01 2C");
  long300.resize(long300.size() + 300, 0x41);
  // C8 is 200, and the header takes 3 bytes, so the next element starts at 203. A length of 128 or
  // more no longer fits the short form.
  Bytes long200 = hex("04 81 C8");
  long200.resize(long200.size() + 200, 0x41);
  // The next position counts from the start of the buffer, not from the element: at position 2,
  // two header bytes and two value bytes give 6. One to four length bytes are accepted, while the
  // indefinite form 80 and longer forms are refused. A declared length larger than the bytes left
  // is an error, even at the 32-bit maximum. For error cases the last two columns are not looked
  // at.
  const struct {
    const char* name;
    Bytes buf;
    std::size_t pos;
    const char* error;  // nullptr: reads
    std::size_t valueSize;
    std::size_t next;
  } cases[] = {
      {"short form", hex("02 01 05 FF"), 0, nullptr, 1, 3},
      {"at a later position", hex("FF FF 04 02 61 62"), 2, nullptr, 2, 6},
      {"empty value", hex("05 00"), 0, nullptr, 0, 2},
      {"0x81 C8 reads 200 bytes", long200, 0, nullptr, 200, 203},
      {"0x82 01 2C reads 300 bytes", long300, 0, nullptr, 300, 304},
      {"four length bytes", hex("04 84 00 00 00 01 61"), 0, nullptr, 1, 7},
      {"nothing at the position", hex("02 01 05"), 3, "unexpected EOF", 0, 0},
      {"position past the end", hex("02"), 7, "unexpected EOF", 0, 0},
      {"empty buffer", Bytes{}, 0, "unexpected EOF", 0, 0},
      {"no length byte", hex("02"), 0, "unexpected EOF at length", 0, 0},
      {"indefinite 0x80", hex("30 80 02 01 00 00 00"), 0, "invalid BER length", 0, 0},
      {"0x85: five length bytes", hex("04 85 00 00 00 00 01 61"), 0, "invalid BER length", 0, 0},
      {"0xFF", hex("04 FF"), 0, "invalid BER length", 0, 0},
      {"length bytes past the end", hex("04 82 01"), 0, "invalid BER length", 0, 0},
      {"value past the end", hex("04 03 61 62"), 0, "value exceeds packet", 0, 0},
      {"huge declared value", hex("04 84 FF FF FF FF 61"), 0, "value exceeds packet", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = readTLV(c.buf, c.pos);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->tag, c.buf[c.pos]);
      EXPECT_EQ(r->value.size(), c.valueSize);
      EXPECT_EQ(r->next, c.next);
    }
  }
}

// A GetResponse with the given bindings (each a whole value element).
Bytes responseWith(const std::vector<std::pair<std::string, Bytes>>& binds, std::int64_t rid = 9,
                   std::int64_t status = 0) {
  // Puts tag and length before the content. From 128 bytes on it uses two length bytes even where
  // one would do, which BER permits; content must stay below 65536 bytes.
  auto wrap = [](std::uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    const std::size_t n = content.size();
    if (n < 128) {
      out.push_back(static_cast<std::uint8_t>(n));
    } else {
      out.push_back(0x82);
      out.push_back(static_cast<std::uint8_t>(n >> 8));
      out.push_back(static_cast<std::uint8_t>(n & 0xFF));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
  };
  Bytes list;
  for (const auto& [oid, value] : binds) {
    // The result is used without a check, so callers must pass OIDs that encode.
    Bytes b = *encodeOID(oid);
    b.insert(b.end(), value.begin(), value.end());
    const Bytes vb = wrap(0x30, b);
    list.insert(list.end(), vb.begin(), vb.end());
  }
  // The fields must follow the PDU's order: request id, error status, error index, then the list
  // of bindings.
  Bytes pdu = encodeInteger(rid);
  for (const Bytes& part : {encodeInteger(status), encodeInteger(0), wrap(0x30, list)}) {
    pdu.insert(pdu.end(), part.begin(), part.end());
  }
  // The message holds the version, a fixed community and the PDU, all inside one outer sequence.
  Bytes msg = encodeInteger(1);
  for (const Bytes& part : {hex("04 06 70 75 62 6C 69 63"), wrap(0xA2, pdu)}) msg.insert(msg.end(), part.begin(), part.end());
  return wrap(0x30, msg);
}

TEST(ParseResponse, ValueKinds) {
  // INTEGER is signed, but Counter32, Gauge32 and TimeTicks are not: four FF bytes give
  // 4294967295. Counter64 is kept in a signed 64-bit field, so 2^63 shows as the lowest negative
  // number and 2^64-1 as -1, in the text too. An IpAddress must have exactly four bytes or its
  // text is empty. Text loses blanks and control whitespace at its ends but keeps inner ones. An
  // empty number reads as 0 and still counts as an integer.
  const struct {
    const char* name;
    const char* value;
    std::uint8_t tag;
    std::int64_t i;
    bool isInt;
    const char* str;
  } cases[] = {
      {"INTEGER", "02 02 FF 7F", 0x02, -129, true, "-129"},
      {"empty INTEGER", "02 00", 0x02, 0, true, "0"},
      {"OID value", "06 07 2B 06 01 04 01 82 3E", 0x06, 0, false, "1.3.6.1.4.1.318"},
      {"IpAddress", "40 04 0A 00 00 05", 0x40, 0, false, "10.0.0.5"},
      {"IpAddress of 6 bytes", "40 06 0A 00 00 05 00 01", 0x40, 0, false, ""},
      {"IpAddress of 3 bytes", "40 03 0A 00 00", 0x40, 0, false, ""},
      {"Counter32 max", "41 04 FF FF FF FF", 0x41, 4294967295, true, "4294967295"},
      {"Gauge32 with leading zero", "42 05 00 FF FF FF FF", 0x42, 4294967295, true, "4294967295"},
      {"TimeTicks", "43 02 01 00", 0x43, 256, true, "256"},
      {"empty Counter32", "41 00", 0x41, 0, true, "0"},
      {"Counter64 of 2^63", "46 09 00 80 00 00 00 00 00 00 00", 0x46, std::numeric_limits<std::int64_t>::min(), true,
       "-9223372036854775808"},
      {"Counter64 of 2^64-1 (8 bytes)", "46 08 FF FF FF FF FF FF FF FF", 0x46, -1, true, "-1"},
      {"OCTET STRING with blanks around", "04 0B 20 09 20 53 6D 61 72 74 20 0D 0A 0C 20", 0x04, 0, false, "Smart"},
      {"OCTET STRING with inner blanks", "04 05 61 20 20 62 20", 0x04, 0, false, "a  b"},
      {"Opaque as text", "44 02 68 69", 0x44, 0, false, "hi"},
      {"binary OCTET STRING", "04 03 00 FF 01", 0x04, 0, false, std::string("\0\xFF\x01", 3).c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parseResponse(responseWith({{"1.3.6.1.2.1.33.1.1.2.0", hex(c.value)}}));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->values.size(), 1u);
    const SnmpValue& v = r->values[0];
    EXPECT_EQ(v.OID, "1.3.6.1.2.1.33.1.1.2.0");
    EXPECT_EQ(v.Tag, c.tag);
    EXPECT_EQ(v.Int, c.i);
    EXPECT_EQ(v.IsInt, c.isInt);
    if (std::string_view(c.name) == "binary OCTET STRING") {
      EXPECT_EQ(v.Str, std::string("\0\xFF\x01", 3));
    } else {
      EXPECT_EQ(v.Str, c.str);
    }
  }
}

TEST(ParseResponse, RequestIdAndErrorStatusAreSigned) {
  // No bindings are needed here, since an empty list is a valid reply. The negative id shows that
  // the sign survives decoding.
  const auto r = parseResponse(responseWith({}, -5, 2));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->requestId, -5);
  EXPECT_EQ(r->errorStatus, 2);
  const auto big = parseResponse(responseWith({}, 2147483647, 0));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->requestId, 2147483647);
  // peekResponseId gets the request id straight from the raw bytes, without a Response to read it
  // from.
  EXPECT_EQ(peekResponseId(responseWith({}, 77)).value(), 77);
}

TEST(ParseResponse, HandMadeMalformedReplies) {
  std::ifstream in(test::sourceDir() / "tests/fixtures/snmp/malformed.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    // Blank lines and lines starting with # are not cases.
    if (line.empty() || line[0] == '#') continue;
    // Each line has three fields: name, expectation and bytes. The separator is three characters
    // long, hence the steps of 3. The expectation is either "ok:" with the number of values or the
    // exact error message.
    const auto a = line.find(" | "), b = line.find(" | ", a + 3);
    ASSERT_NE(b, std::string::npos) << line;
    const std::string name = line.substr(0, a), expect = line.substr(a + 3, b - a - 3);
    const Bytes wire = hex(line.substr(b + 3));
    SCOPED_TRACE(name);
    ++count;
    const auto r = parseResponse(wire);
    const auto peek = peekResponseId(wire);
    // Both functions must agree on which replies are readable, so the short way to the id never
    // accepts a reply that the full parse refuses.
    EXPECT_EQ(r.has_value(), peek.has_value());
    if (expect.starts_with("ok:")) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->values.size(), std::stoul(expect.substr(3)));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), expect);
    }
  }
  // Guards against a fixture that is empty or has lost its cases, where the loop would otherwise
  // pass without checking much.
  EXPECT_GT(count, 30);
}

TEST(ParseResponse, DeepNestingAndEveryTruncationAreHarmless) {
  // A binding value nested 100,000 sequences deep: read flat, no recursion. Every level has a
  // four-byte length, so each header is 6 bytes.
  constexpr std::size_t kDepth = 100000;
  Bytes nested;
  nested.reserve(kDepth * 6);
  for (std::size_t k = 0; k < kDepth; ++k) {
    // Bytes still to come inside this level, at 6 per deeper header: 599,994 for the outermost and
    // 0 for the innermost.
    const std::size_t len = (kDepth - 1 - k) * 6;
    nested.push_back(0x30);
    nested.push_back(0x84);
    // Length bytes go from high to low; the cast keeps the low 8 bits of each shifted value.
    for (int sh = 24; sh >= 0; sh -= 8) nested.push_back(static_cast<std::uint8_t>(len >> sh));
  }
  Bytes vb = *encodeOID("1.3.6.1.2.1.1.1.0");
  vb.insert(vb.end(), nested.begin(), nested.end());
  // The nested value alone is 600,000 bytes, beyond what a two-byte length can express, so each
  // layer around it also gets four length bytes.
  auto wrap4 = [](std::uint8_t tag, const Bytes& content) {
    Bytes out{tag, 0x84};
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(content.size() >> s));
    out.insert(out.end(), content.begin(), content.end());
    return out;
  };
  // Request id 9, error status 0 and error index 0, ready for the binding list to be appended.
  Bytes pdu = hex("02 01 09 02 01 00 02 01 00");
  // The inner call makes the single binding from OID and value, the outer one the list that holds
  // it.
  const Bytes list = wrap4(0x30, wrap4(0x30, vb));
  pdu.insert(pdu.end(), list.begin(), list.end());
  Bytes msg = hex("02 01 01 04 01 63");
  const Bytes p = wrap4(0xA2, pdu);
  msg.insert(msg.end(), p.begin(), p.end());
  const Bytes wire = wrap4(0x30, msg);
  const auto r = parseResponse(wire);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->values.size(), 1u);
  // The value carries the tag of its outermost sequence; the levels below it do not become values
  // of their own.
  EXPECT_EQ(r->values[0].Tag, 0x30);

  // Every prefix of a real reply either reads or fails cleanly.
  const Bytes full = responseWith({{"1.3.6.1.2.1.1.5.0", hex("04 03 75 70 73")}, {"1.3.6.1.2.1.1.3.0", hex("43 01 05")}});
  // Starts with the empty view and stops one byte short of the whole reply, which is parsed
  // separately after the loop.
  for (std::size_t n = 0; n < full.size(); ++n) {
    const auto part = parseResponse(ByteView(full.data(), n));
    EXPECT_FALSE(part.has_value()) << n;  // the outer length always claims the whole reply
  }
  EXPECT_TRUE(parseResponse(full).has_value());
}

TEST(ParseResponse, ReusedResponseKeepsReadingCorrectly) {
  const Bytes a = responseWith({{"1.3.6.1.2.1.1.5.0", hex("04 03 75 70 73")}, {"1.3.6.1.2.1.1.3.0", hex("43 01 05")}});
  const Bytes b = responseWith({{"1.3.6.1.2.1.1.1.0", hex("02 01 07")}});
  // One Response is filled three times, with two values, then one, then two again. The count must
  // shrink as well as grow, and the first value changes from text to integer and back, so each
  // field has to be overwritten: an Int of 7 or a set IsInt left from the second reply would fail
  // the last comparison.
  Response r;
  ASSERT_TRUE(parseResponse(a, r).has_value());
  ASSERT_EQ(r.values.size(), 2u);
  ASSERT_TRUE(parseResponse(b, r).has_value());
  ASSERT_EQ(r.values.size(), 1u);
  EXPECT_EQ(r.values[0], (SnmpValue{"1.3.6.1.2.1.1.1.0", 0x02, 7, "7", true}));
  ASSERT_TRUE(parseResponse(a, r).has_value());
  ASSERT_EQ(r.values.size(), 2u);
  EXPECT_EQ(r.values[0], (SnmpValue{"1.3.6.1.2.1.1.5.0", 0x04, 0, "ups", false}));
  EXPECT_EQ(r.values[1], (SnmpValue{"1.3.6.1.2.1.1.3.0", 0x43, 5, "5", true}));
}

// The independent encoder: replies built by pysnmp read as the manager expects.
TEST(ParseResponse, RepliesEncodedByPysnmp) {
  const auto oracle = (test::sourceDir() / "tests/fixtures/snmp/ber_oracle.py").string();
  const auto run = test::run({"/usr/bin/python3", oracle, "responses"});
  // Stops here if the interpreter or script fails, and shows its error output, rather than going
  // on with empty or partial output.
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::istringstream lines(run.out);
  std::string line;
  int cases = 0;
  while (std::getline(lines, line)) {
    // Each output line is one complete JSON object with the encoded reply and the fields it should
    // decode to.
    const auto c = nlohmann::json::parse(line);
    SCOPED_TRACE(c["name"].get<std::string>());
    ++cases;
    const auto r = parseResponse(hex(c["hex"].get<std::string>()));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->requestId, c["requestId"].get<std::int64_t>());
    EXPECT_EQ(r->errorStatus, c["errorStatus"].get<std::int64_t>());
    const auto& want = c["values"];
    ASSERT_EQ(r->values.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      const auto& w = want[i];
      const SnmpValue expected{w["OID"].get<std::string>(), w["Tag"].get<std::uint8_t>(), w["Int"].get<std::int64_t>(),
                               w["Str"].get<std::string>(), w["IsInt"].get<bool>()};
      EXPECT_EQ(r->values[i], expected) << i;
    }
  }
  // A script that stopped early or printed nothing would pass the loop, so the number of replies
  // is checked too.
  EXPECT_EQ(cases, 6);
}

// Our requests decode with pysnmp to what we meant to send.
TEST(BuildPacket, RequestsDecodeWithPysnmp) {
  std::vector<std::string> many;
  // Together the 150 OIDs push the binding list far beyond 255 bytes, and the 300-character
  // community in the same case needs a two-byte length as well.
  for (int i = 1; i <= 150; ++i) many.push_back("1.3.6.1.2.1.33.1.3.3.1." + std::to_string(i));
  // The decoded OIDs have their own column because the text may change on the way: a leading dot
  // is accepted in the input but is not part of the encoding. The community must arrive unaltered,
  // blanks included, and may be empty.
  const struct {
    int version;
    std::string community;
    std::uint8_t pdu;
    std::vector<std::string> oids;
    std::vector<std::string> decoded;
  } cases[] = {
      {kVersion2c, "public", kPduGetRequest, {"1.3.6.1.2.1.1.2.0"}, {"1.3.6.1.2.1.1.2.0"}},
      {kVersion1, " pub lic ", kPduGetNextRequest, {".1.3.6.1.2.1.33.1"}, {"1.3.6.1.2.1.33.1"}},
      {kVersion2c, "", kPduGetRequest, {"1.3.6.1.4.1.318.4294967296.18446744073709551615", "2.100.3"},
       {"1.3.6.1.4.1.318.4294967296.18446744073709551615", "2.100.3"}},
      {kVersion2c, std::string(300, 'c'), kPduGetRequest, many, many},
  };
  test::TempDir dir;
  std::string file;
  std::vector<std::int32_t> ids;
  for (const auto& c : cases) {
    const auto p = buildPacket(c.version, c.community, c.pdu, c.oids);
    ASSERT_TRUE(p.has_value());
    // buildPacket chooses the request id itself, so it is noted here to compare with the decoded
    // one.
    ids.push_back(p->requestId);
    // One packet per line, in table order; the decoder's output is matched to the cases by
    // position.
    file += toHex(p->bytes) + "\n";
  }
  test::writeText(dir / "packets.txt", file);
  const auto oracle = (test::sourceDir() / "tests/fixtures/snmp/ber_oracle.py").string();
  const auto run = test::run({"/usr/bin/python3", oracle, "decode", (dir / "packets.txt").string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::istringstream lines(run.out);
  std::string line;
  std::size_t i = 0;
  for (; std::getline(lines, line); ++i) {
    // Must come before cases[i] is used, as surplus output lines would otherwise index past the
    // table.
    ASSERT_LT(i, std::size(cases));
    SCOPED_TRACE(i);
    const auto d = nlohmann::json::parse(line);
    EXPECT_EQ(d["version"], cases[i].version);
    EXPECT_EQ(d["community"], cases[i].community);
    EXPECT_EQ(d["pduTag"], cases[i].pdu);
    EXPECT_EQ(d["requestId"], ids[i]);
    EXPECT_EQ(d["errorStatus"], 0);
    EXPECT_EQ(d["errorIndex"], 0);
    EXPECT_EQ(d["oids"].get<std::vector<std::string>>(), cases[i].decoded);
    // Each requested OID has to be paired with a null value, and the next check shows that no
    // bytes follow the message.
    EXPECT_EQ(d["nullValues"], true);
    EXPECT_EQ(d["trailing"], 0);
  }
  // Catches missing output lines, which the loop alone would not notice.
  EXPECT_EQ(i, std::size(cases));
}

TEST(BuildPacket, FirstBadOidEndsTheBuildButUsesAnId) {
  // Two of these OIDs are bad with different errors. The message checked below belongs to
  // "1.3..6", so building stops at the first bad one and never reports "1".
  const std::vector<std::string> oids = {"1.3.6.1.2.1.1.1.0", "1.3..6", "1"};
  const auto before = buildPacket(kVersion2c, "public", kPduGetRequest, {});
  const auto bad = buildPacket(kVersion2c, "public", kPduGetRequest, oids);
  const auto after = buildPacket(kVersion2c, "public", kPduGetRequest, {});
  ASSERT_TRUE(before.has_value());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "parsing \"\": invalid syntax");
  ASSERT_TRUE(after.has_value());
  // The failed build takes the id in between: if the first packet has id 10, the failure uses 11
  // and the last packet has 12. This holds only while no other packet is built between the three
  // calls.
  EXPECT_EQ(after->requestId, before->requestId + 2);
}

}  // namespace
}  // namespace vorda::snmp
