/*
 * Maps loosely written SNMPv3 settings to the driver's exact words, ignoring case and outer
 * blanks, so probe files and stored options agree.
 */
#include "nutmanager/snmpv3_words.h"

#include "common/text.h"

namespace vorda::nutmanager {

std::string normalizeNutV3SecLevel(std::string_view level) {
  const std::string l = toLowerAscii(trimSpace(level));
  if (l == "auth" || l == "authnopriv") return "authNoPriv";
  if (l == "noauth" || l == "noauthnopriv") return "noAuthNoPriv";
  // Empty or misspelt levels land here too, so a typing error never lowers protection.
  return "authPriv";
}

std::string normalizeNutV3AuthProto(std::string_view proto) {
  const std::string p = toUpperAscii(trimSpace(proto));
  if (p == "MD5") return "MD5";
  if (p == "SHA256" || p == "SHA-256") return "SHA256";
  if (p == "SHA384" || p == "SHA-384") return "SHA384";
  if (p == "SHA512" || p == "SHA-512") return "SHA512";
  // "SHA1" and "SHA-1" also end here.
  return "SHA";
}

std::string normalizeNutV3PrivProto(std::string_view proto) {
  const std::string p = toUpperAscii(trimSpace(proto));
  if (p == "DES") return "DES";
  if (p == "AES192" || p == "AES-192") return "AES192";
  if (p == "AES256" || p == "AES-256") return "AES256";
  return "AES";
}

}  // namespace vorda::nutmanager
