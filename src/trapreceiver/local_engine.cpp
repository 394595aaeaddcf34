/*
 * Brings the agent's engine identifier and boot count from one run to the next. A load reads and
 * checks the stored JSON, raises the count by one or falls back to a new identifier with a count
 * of 1, and writes the result back before returning it. Each check that fails while reading leads
 * to the same fallback, so a damaged file costs the old identifier instead of giving an error.
 */
#include "trapreceiver/local_engine.h"

#include <cstdint>
#include <string>

#include "common/files.h"
#include "common/json.h"

namespace vorda::trapreceiver {
namespace {

constexpr std::size_t kMaxEngineFileBytes = 4096;

std::string toHex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

std::optional<std::string> fromHex(const std::string& text) {
  // Two digits make one byte, so an odd length cannot be whole; "8f" becomes 8 << 4 | 15 = 143.
  if (text.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// The engine the file holds, when it holds one in the expected form.
std::optional<snmp::LocalEngine> readEngine(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  // The size is checked before the read, so an oversized file is not loaded into memory.
  if (ec || size > kMaxEngineFileBytes) return std::nullopt;
  auto text = readFile(file);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto id = doc->find("engine_id");
  const auto boots = doc->find("engine_boots");
  // Requiring an unsigned number refuses negative and fractional counts before the conversion
  // below could change them.
  if (id == doc->end() || !id->is_string() || boots == doc->end() || !boots->is_number_unsigned()) return std::nullopt;
  auto raw = fromHex(id->get<std::string>());
  if (!raw || raw->size() < 5 || raw->size() > 32) return std::nullopt;
  const std::uint64_t n = boots->get<std::uint64_t>();
  if (n < 1 || n > snmp::kMaxEngineBoots) return std::nullopt;
  return snmp::LocalEngine{std::move(*raw), static_cast<std::uint32_t>(n)};
}

}  // namespace

LocalEngineLoad LoadOrCreateLocalEngine(const std::filesystem::path& file) {
  LocalEngineLoad out;
  std::optional<snmp::LocalEngine> kept;
  if (!file.empty()) kept = readEngine(file);
  // A stored 2147483645 is raised to the limit and still used; a stored 2147483646 has no room for
  // another boot and takes the other branch.
  if (kept && kept->boots < snmp::kMaxEngineBoots) {
    out.engine = std::move(*kept);
    ++out.engine.boots;
  } else {
    auto id = snmp::NewLocalEngineId();
    if (!id) {
      out.error = id.error();
      return out;
    }
    out.engine = snmp::LocalEngine{std::move(*id), 1};
  }
  if (file.empty()) return out;
  json::Json doc = json::Json::object();
  doc["engine_id"] = toHex(out.engine.engineId);
  doc["engine_boots"] = out.engine.boots;
  if (auto st = writeFileAtomic(file, json::dump(doc, true) + "\n"); !st) {
    out.error = Error::wrap("the SNMP engine could not be stored", st.error());
  }
  return out;
}

}  // namespace vorda::trapreceiver
