#pragma once
// The receiver's own SNMP engine, the one SNMPv3 informs are addressed to. Its identifier is made
// once from random bytes and kept, with its boot count, in a small file of the state folder, so
// senders that learnt it keep it across restarts; every load counts one more boot (RFC 3414).
//
// The file is JSON: {"engine_id": "<hex>", "engine_boots": <n>}. It holds nothing secret. A file
// that is missing, unreadable or not in this form is replaced by a fresh engine; an engine whose
// boots reach the RFC's limit gets a fresh identifier.

#include <filesystem>
#include <optional>

#include "common/error.h"
#include "snmp/trap_v3.h"

namespace vorda::trapreceiver {

inline constexpr const char* kLocalEngineFileName = "snmp_engine.json";

struct LocalEngineLoad {
  snmp::LocalEngine engine;    // usable for this run, even when it could not be stored
  std::optional<Error> error;  // why it could not be made or stored
};

// Loads the engine from `file` with its boot count raised by one, or makes a fresh one, and
// stores it. An empty path: a fresh engine for this run only.
LocalEngineLoad LoadOrCreateLocalEngine(const std::filesystem::path& file);

}  // namespace vorda::trapreceiver
