#include "platform/machine_id.h"

#include "common/files.h"
#include "common/text.h"

namespace vorda::platform {

Result<std::string> readMachineId(const std::filesystem::path& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  std::string id = trimSpace(*text);
  if (id.empty()) return fail(fmt::format("machine id {}: blank", path.string()));
  return id;
}

}  // namespace vorda::platform
