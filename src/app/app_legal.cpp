// The licence-agreement text of the page's licence dialog.

#include <sys/stat.h>

#include <filesystem>

#include "app/app.h"
#include "common/files.h"
#include "common/text.h"

namespace vorda::app {

namespace {

// The product owner supplies the wording; until then the file beside the program is read.
constexpr const char* kBuiltInLicenseAgreement = "";

// Larger than any licence text; a bigger file is not read into the page.
constexpr uintmax_t kMaxLicenseBytes = 1u << 20;

std::optional<std::string> readLicenseFile(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxLicenseBytes) return std::nullopt;
  auto text = readFile(path);
  if (!text || text->size() > kMaxLicenseBytes) return std::nullopt;
  return sanitizeUtf8(*text);
}

}  // namespace

std::string licenseAgreementText(const std::filesystem::path& appRoot, std::string_view builtIn) {
  if (!builtIn.empty()) return std::string(builtIn);
  for (const auto& p : {appRoot / "EULA.txt", appRoot / "legal" / "EULA.txt"}) {
    if (auto t = readLicenseFile(p)) return *t;
  }
  return "";
}

std::string App::GetLicenseAgreement() { return licenseAgreementText(appRoot_, kBuiltInLicenseAgreement); }

}  // namespace vorda::app
