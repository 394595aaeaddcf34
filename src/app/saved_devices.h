#pragma once
// The saved device list (active_devices.json in the state folder): its form, how it is read at
// start, which devices are saved during operation, and the once-per-process prune at exit.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "collector/telemetry.h"
#include "common/error.h"
#include "nutmanager/device_descriptor.h"

namespace vorda::app {

using nutmanager::DeviceDescriptor;
using DeviceList = std::vector<DeviceDescriptor>;
using SnapshotMap = std::map<std::string, collector::TelemetrySnapshot>;  // by slot name
using SavedDevicesLog = std::function<void(const std::string&)>;

inline constexpr std::string_view kActiveDevicesFile = "active_devices.json";

// The file's path under the application root; creates the state folder (private) when missing.
std::filesystem::path activeDevicesFilePath(const std::filesystem::path& root);

// A copy fit for the file: no SNMPv3 pass phrases, names trimmed, and blank or repeated names
// (regardless of letter case) replaced by fresh slots above the highest number in the list.
DeviceList sanitizeDevicesForDisk(const DeviceList& devices);

// The file's text for a list as given (callers sanitise first): a two-space indented JSON array.
std::string encodeSavedDevices(const DeviceList& devices);

// The list a file text holds: every device whose driver name fits the engine, with option keys
// that do not fit dropped and names that are no slot name replaced, each with a log line, then
// sanitised as above. Empty for an empty text or null; an error (without any of the text) for a
// malformed or mistyped one.
Result<DeviceList> parseSavedDevices(std::string_view text, const SavedDevicesLog& log = {});
// The same, with an empty list for a malformed or mistyped text.
DeviceList decodeSavedDevices(std::string_view text, const SavedDevicesLog& log = {});

// Worth keeping: the device answered in its latest reading or is marked verified_online.
bool isDeviceWorthKeeping(const DeviceDescriptor& d, const SnapshotMap& snapshots);

// What the list needs from the rest of the agent; any of them may be left empty.
struct SavedDeviceHooks {
  // The teardown has begun: operational saves stop.
  std::function<bool()> shuttingDown;
  // Rewrites the NUT configuration for exactly these devices.
  std::function<Status(DeviceList&)> writeConfigs;
  // Drops the voltage history of every device identifier not in the set (empty when no store).
  std::function<Status(const std::map<std::string, bool>&)> keepOnlyActiveUIDs;
  // Sends the remaining devices to the cloud when the link is connected (no offline buffering).
  std::function<void(const DeviceList&, const SnapshotMap&)> publishRemainingWhenConnected;
  SavedDevicesLog log;
};

// The registry as copied under the state lock for the exit prune.
struct RegistryCopy {
  DeviceList devices;
  SnapshotMap snapshots;
};

struct PruneResult {
  int persisted = 0;
  int pruned = 0;
};

// Owns the file and the text last written to it. Writers take turns, so a write and its rename
// never interleave with another; the text is remembered only once the file holds it.
class SavedDeviceList {
 public:
  SavedDeviceList(std::filesystem::path appRoot, SavedDeviceHooks hooks);

  std::filesystem::path activeDevicesFilePath() const;

  // The saved devices (possibly none). Read once, at start-up. A file that exists but cannot be
  // read or decoded gives no devices, as a missing one does, but is first moved aside
  // ("<name>.unreadable-<time>") with a log line; when it cannot be moved it is never written
  // over in this run. Either way the exit prune of a registry that stayed empty leaves the list
  // and the NUT configuration as they are, so devices that could not be read are not dropped.
  DeviceList loadSavedDevicesFromDisk();

  // Writes the list (an empty list is written as an empty array, so removed devices stay
  // removed after a crash). Skipped when the text equals the one last written. An error leaves
  // the last-written text as it was, so the next save tries again.
  Status writeSavedDevicesFile(const DeviceList& devices);

  // Saves the devices worth keeping; nothing while shutting down or when none is worth keeping.
  void saveActiveDevicesRuntime(const DeviceList& devices, const SnapshotMap& snapshots);
  // The same, with the write error when the file could not be written.
  Status saveKeptDevices(const DeviceList& devices, const SnapshotMap& snapshots);

  // Takes a deleted device out of the saved list when it is still there (the save after a
  // delete skips the file when none of the remaining devices answered, which would bring the
  // deleted one back at the next start). The file is left as it is when it cannot be read.
  Status forgetSavedDevice(const std::string& upsName);

  // The shutdown step: keeps only the devices worth keeping in the file, the NUT configuration,
  // the voltage history and the cloud. Runs once per process; later calls wait for the first
  // and return what it did. `copyRegistry` is called once, to copy the registry under the
  // state lock.
  PruneResult pruneAndPersistOnExit(const std::function<RegistryCopy()>& copyRegistry);

 private:
  Status write(const DeviceList& devices, bool operational);
  void log(const std::string& line) const;

  const std::filesystem::path root_;
  const SavedDeviceHooks hooks_;
  std::mutex writeMu_;        // one writer at a time; guards lastSavedSig_
  std::string lastSavedSig_;  // the text the file was last replaced with in this run
  DeviceList lastSavedInput_;  // the list that text was made from
  bool haveLastSavedInput_ = false;
  bool unreadAtStart_ = false;  // the file at start could not be read (set once, before any save)
  bool keptUnread_ = false;     // and it could not be moved aside: it stays and is never replaced
  std::once_flag exitOnce_;
  PruneResult exitResult_;
};

}  // namespace vorda::app
