#include "platform/machine_id.h"

#include "common/text.h"
#include "platform/state_files.h"

namespace vorda::platform {

Result<std::string> readMachineId(const std::filesystem::path& path) {
  // A system file, often a link: followed, but only to a small regular file.
  auto read = readStateFile(path, kSystemFileMaxBytes, Links::Follow);
  if (!read) return fail(read.error());
  if (read->missing) return fail(fmt::format("machine id {}: {}", path.string(), errnoText(ENOENT)));
  std::string id = trimSpace(read->bytes);
  if (id.empty()) return fail(fmt::format("machine id {}: blank", path.string()));
  return id;
}

}  // namespace vorda::platform
