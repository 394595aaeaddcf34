#pragma once
// The scans' common toolkit: which programs of the engine's bin folder are USB or serial drivers
// (judged by name and content, never by running them), how the output of a driver's one-shot
// probe and of nut-scanner is read, and which identity facts a probe adds to a device.
//
// Probe and scanner outputs are device text. Readers take at most kMaxProbeOutput bytes, skip
// lines longer than kMaxProbeLine, keep at most kMaxProbeVars variables and kMaxScannerDevices
// devices, and skip every line they do not understand; they never fail.

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "nutmanager/device_descriptor.h"
#include "nutmanager/oneshot_dump.h"  // the one-shot dump reader and the serial cleaner

namespace vorda::nutmanager {

inline constexpr size_t kMaxProbeOutput = 1u << 20;
inline constexpr size_t kMaxProbeLine = 4096;
inline constexpr size_t kMaxProbeVars = 2048;
inline constexpr size_t kMaxProbeValue = 256;
inline constexpr size_t kMaxScannerDevices = 128;

bool isTrueUsbDriverBinary(std::string_view name, std::string_view content);
bool isTrueSerialDriverBinary(std::string_view name, std::string_view content);

// The driver programs of binDir in trying order. The USB list falls back to the two standard
// drivers when the folder cannot be listed.
std::vector<std::string> listUsbDriverBinaries(const std::filesystem::path& binDir);
std::vector<std::string> listSerialDriverBinaries(const std::filesystem::path& binDir);

// Devices of a nut-scanner run (slot names empty), in output order.
std::vector<DeviceDescriptor> parseNutScannerIni(std::string_view output, std::string_view source);

// Printable, valid UTF-8, at most kMaxProbeValue bytes, trimmed: how device text is kept.
std::string cleanDeviceText(std::string_view text);

}  // namespace vorda::nutmanager
