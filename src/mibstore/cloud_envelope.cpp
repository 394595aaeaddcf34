/*
 * Cuts the signed payload out of a cloud lookup answer byte for byte and verifies Ed25519
 * signatures given in hex. decodeCloudEnvelope lets the JSON parser fill the plain fields first,
 * then has Scanner walk the same text to find the payload's bounds, because JSON written out again
 * could differ in spacing or key order and no longer match its signature. Decoding compares
 * neither digest nor signature; verifyEd25519Hex is a separate step, and nothing is kept between
 * calls.
 */
#include "mibstore/cloud_envelope.h"

#include "platform/digest.h"

#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "common/json.h"
#include "common/text.h"

namespace vorda::mibstore {

namespace {

constexpr int kMaxDepth = 512;

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A scanner over JSON text that only finds value boundaries; the real parse decides validity.
struct Scanner {
  std::string_view s;
  size_t i = 0;

  void ws() {
    while (i < s.size() && isWs(s[i])) ++i;
  }
  bool string() {
    if (i >= s.size() || s[i] != '"') return false;
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
        continue;
      }
      if (s[i] == '"') {
        ++i;
        return true;
      }
    }
    return false;
  }
  bool value(int depth) {
    // Each nested value is one more recursive call, so this limit also bounds the stack that a
    // hostile body can use.
    if (depth > kMaxDepth) return false;
    ws();
    if (i >= s.size()) return false;
    const char c = s[i];
    if (c == '"') return string();
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++i;
      ws();
      if (i < s.size() && s[i] == close) {
        ++i;
        return true;
      }
      for (;;) {
        if (c == '{') {
          ws();
          if (!string()) return false;
          ws();
          if (i >= s.size() || s[i] != ':') return false;
          ++i;
        }
        if (!value(depth + 1)) return false;
        ws();
        if (i >= s.size()) return false;
        if (s[i] == ',') {
          ++i;
          continue;
        }
        if (s[i] == close) {
          ++i;
          return true;
        }
        return false;
      }
    }
    // A number or a literal: up to the next delimiter.
    const size_t b = i;
    while (i < s.size() && !isWs(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    // An empty token fails, which is what rejects a trailing comma: in [1,] the value after the
    // comma starts at the closing bracket and has no length.
    return i > b;
  }
};

// The raw bytes of the last top-level value whose key equals key regardless of letter case.
std::optional<std::string_view> rawTopLevelValue(std::string_view body, std::string_view key) {
  Scanner sc{body};
  sc.ws();
  if (sc.i >= body.size() || body[sc.i] != '{') return std::nullopt;
  ++sc.i;
  std::optional<std::string_view> found;
  sc.ws();
  if (sc.i < body.size() && body[sc.i] == '}') return std::nullopt;
  for (;;) {
    sc.ws();
    const size_t kb = sc.i;
    if (!sc.string()) return std::nullopt;
    // kb is at the opening quote and sc.i just past the closing one, hence the 2. In
    // {"payload":7}, kb is 1 and sc.i is 10, giving 7 characters from position 2.
    const std::string_view rawKey = body.substr(kb + 1, sc.i - kb - 2);
    sc.ws();
    if (sc.i >= body.size() || body[sc.i] != ':') return std::nullopt;
    ++sc.i;
    sc.ws();
    const size_t vb = sc.i;
    if (!sc.value(1)) return std::nullopt;
    // Blanks were skipped before vb and value() stops right after the value, so the view holds no
    // surrounding whitespace. It points into body.
    if (equalFoldAscii(rawKey, key)) found = body.substr(vb, sc.i - vb);
    sc.ws();
    if (sc.i >= body.size()) return std::nullopt;
    if (body[sc.i] == ',') {
      ++sc.i;
      continue;
    }
    if (body[sc.i] == '}') return found;
    return std::nullopt;
  }
}

std::optional<std::vector<uint8_t>> decodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t k = 0; k < hex.size(); k += 2) {
    const int hi = nibble(hex[k]), lo = nibble(hex[k + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

Result<CloudSignedBundleEnvelope> decodeCloudEnvelope(std::string_view body) {
  CloudSignedBundleEnvelope env;
  auto st = json::Fields()
                .add("schema_version", env.SchemaVersion)
                .add("sha256", env.SHA256)
                .add("signature_ed25519", env.SignatureEd25519)
                .decode(body);
  if (!st) return fail(st.error());
  const auto raw = rawTopLevelValue(body, "payload");
  if (!raw) return fail("the envelope has no payload");
  // Copied, so the envelope does not depend on the lifetime of body.
  env.Payload = std::string(*raw);
  return env;
}

bool verifyEd25519Hex(const std::vector<uint8_t>& publicKey, std::string_view signatureHex, std::string_view message) {
  if (publicKey.size() != 32) return false;
  const auto sig = decodeHex(trimSpace(signatureHex));
  // Empty text decodes to zero bytes rather than failing, so the length test is what refuses it.
  if (!sig || sig->size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Compared with 1 because OpenSSL can also report errors as negative values, which would count
  // as true.
  return EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::string sha256Hex(std::string_view bytes) { return platform::sha256Hex(bytes); }

}  // namespace vorda::mibstore
