#pragma once
// The words the NUT SNMP driver takes for the SNMPv3 settings.

#include <string>
#include <string_view>

namespace vorda::nutmanager {

// "authNoPriv", "noAuthNoPriv" or "authPriv" (anything unknown).
std::string normalizeNutV3SecLevel(std::string_view level);
// "MD5", "SHA256", "SHA384", "SHA512" or "SHA" (anything unknown).
std::string normalizeNutV3AuthProto(std::string_view proto);
// "DES", "AES192", "AES256" or "AES" (anything unknown).
std::string normalizeNutV3PrivProto(std::string_view proto);

}  // namespace vorda::nutmanager
