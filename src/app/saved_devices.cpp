/*
 * Keeps the list of known devices in a JSON file between runs. Loading parses the text, drops or
 * repairs invalid entries and gives each device a unique slot name; saving applies the same
 * naming, leaves out SNMPv3 pass phrases and replaces the file atomically. SavedDeviceList
 * remembers the last saved list and its text under writeMu_, so that repeated saves cost no disk
 * write. A file that could not be read at load changes later behaviour: it may block saves, and it
 * can make the exit step leave everything alone. That exit step runs once and has the last word
 * over saves from the running program.
 */
#include "app/saved_devices.h"

#include <algorithm>
#include <exception>
#include <set>

#include "app/app_root.h"
#include "app/slot_names.h"
#include "common/paths.h"
#include "common/files.h"
#include "common/gofmt.h"
#include "common/json.h"
#include "common/text.h"
#include "common/text.h"
#include "nutmanager/nut_config.h"
#include "platform/state_files.h"

namespace vorda::app {
namespace fs = std::filesystem;
using nutmanager::OptionMap;

namespace {

// SNMPv3 pass phrases stay in the sealed store; these exact keys never reach the file.
bool isPassPhraseKey(std::string_view key) { return key == "authPassword" || key == "privPassword"; }

// Outside text in a log line: bounded, quoted by the caller.
std::string shortForLog(std::string_view s) { return cutUtf8(s, 80); }

// Drops or repairs what would reach the engine's files and command lines unchecked.
DeviceList validateLoaded(DeviceList raw, const SavedDevicesLog& log) {
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  DeviceList out;
  out.reserve(raw.size());
  for (auto& d : raw) {
    // Without a valid driver name the record can't be used, so the whole device goes. A bad slot
    // name or option key is repaired or dropped below, and the device stays.
    if (!nutmanager::isValidDriverName(d.Driver)) {
      say(gofmt("[Devices] Saved device %q dropped: invalid driver name %q", shortForLog(d.UpsName),
                shortForLog(d.Driver)));
      continue;
    }
    std::string name = trimSpace(d.UpsName);
    if (!name.empty() && !nutmanager::isValidSlotName(name)) {
      const std::string lower = toLowerAscii(name);
      // A name that is valid once in lower case is kept in that form; just the remaining ones lose
      // their name.
      if (nutmanager::isValidSlotName(lower)) {
        name = lower;
      } else {
        say(gofmt("[Devices] Saved device with invalid slot name %q gets a new slot name", shortForLog(name)));
        // The empty name is a request for a new one, which sanitizeDevicesForDisk fulfils.
        name.clear();
      }
    }
    d.UpsName = name;
    if (d.Options) {
      OptionMap kept;
      for (const auto& [k, v] : *d.Options) {
        if (nutmanager::isValidOptionKey(k)) {
          kept.emplace(k, v);
        } else {
          say(gofmt("[Devices] Saved device %q: option %q dropped: invalid key", shortForLog(d.UpsName),
                    shortForLog(k)));
        }
      }
      // Comparing sizes is enough, because kept receives nothing but entries of the original map.
      // If none was dropped, the existing options stay in place.
      if (kept.size() != d.Options->size()) d.Options = nutmanager::makeOptions(std::move(kept));
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

fs::path activeDevicesFilePath(const fs::path& root) {
  (void)ensureAgentStateDir(root);  // a failure shows up when the file is read or written
  return agentStateDir(root) / kActiveDevicesFile;
}

// Works in two passes. The first collects the highest slot number and all names; the second copies
// the devices and renames those whose name is empty or already used. The first holder of a name
// keeps it, and names are compared without letter case, so of "ups1" and "UPS1" the second is
// renamed.
DeviceList sanitizeDevicesForDisk(const DeviceList& devices) {
  int highest = 0;
  std::set<std::string> present;  // every name of the list, lower case
  for (const auto& d : devices) {
    highest = std::max(highest, parseUpsSlotNumber(d.UpsName));
    present.insert(toLowerAscii(trimSpace(d.UpsName)));
  }
  std::set<std::string> used;
  DeviceList out;
  out.reserve(devices.size());
  for (const auto& d : devices) {
    OptionMap options;
    if (d.Options) {
      for (const auto& [k, v] : *d.Options) {
        if (!isPassPhraseKey(k)) options.emplace(k, v);
      }
    }
    std::string name = trimSpace(d.UpsName);
    std::string lower = toLowerAscii(name);
    if (name.empty() || used.contains(lower)) {
      // Names of devices further down the list count as taken too. With ups1, ups1, ups2 the
      // second device must not become ups2, or the third would lose its own name.
      highest = nextFreeSlotNumber(
          highest, [&](const std::string& n) { return present.contains(n) || used.contains(n); });
      name = "ups" + std::to_string(highest);
      lower = name;
    }
    used.insert(lower);
    out.push_back(DeviceDescriptor{name, d.Source, d.Driver, d.Port, nutmanager::makeOptions(std::move(options))});
  }
  return out;
}

// The text is also what write compares with lastSavedSig_, so the same list has to encode to the
// same text, or each save would reach the disk. Missing options are written as an empty object.
std::string encodeSavedDevices(const DeviceList& devices) {
  json::Json list = json::Json::array();
  for (const auto& d : devices) {
    json::Json o = json::Json::object();
    o["ups_name"] = d.UpsName;
    o["source"] = d.Source;
    o["driver"] = d.Driver;
    o["port"] = d.Port;
    o["options"] = json::textMap(d.Options ? *d.Options : OptionMap{});
    list.push_back(std::move(o));
  }
  return json::dump(list, true);
}

Result<DeviceList> parseSavedDevices(std::string_view text, const SavedDevicesLog& log) {
  // An empty text is a valid empty list, not an error, so such a file is not moved aside by the
  // loader.
  if (text.empty()) return DeviceList{};
  auto parsed = json::parse(text);
  // The parser's own message quotes the text it stopped at, which may be a community.
  if (!parsed) return fail("not valid JSON");
  const json::Json& doc = *parsed;
  if (doc.is_null()) return DeviceList{};  // null holds no devices
  if (!doc.is_array()) return fail("not a JSON array of devices");
  DeviceList raw;
  raw.reserve(doc.size());
  for (const auto& e : doc) {
    DeviceDescriptor d;
    nutmanager::OptionMap options;
    // A null entry is no parse error. It becomes a record with empty fields, and validateLoaded
    // judges it by its empty driver name.
    if (!e.is_null()) {
      json::Fields f;
      f.add("ups_name", d.UpsName)
          .add("source", d.Source)
          .add("driver", d.Driver)
          .add("port", d.Port)
          .add("options", options);
      // One entry that can't be decoded fails the whole list, so a damaged file is reported and
      // not loaded in part. The number counts from one.
      if (auto st = f.decodeObject(e); !st) return fail(gofmt("device %d: %s", raw.size() + 1, st.error().message()));
    }
    d.Options = nutmanager::makeOptions(std::move(options));
    raw.push_back(std::move(d));
  }
  if (raw.empty()) return raw;
  // The order matters: validation can clear names, and the second step gives those devices new
  // ones.
  return sanitizeDevicesForDisk(validateLoaded(std::move(raw), log));
}

DeviceList decodeSavedDevices(std::string_view text, const SavedDevicesLog& log) {
  return parseSavedDevices(text, log).value_or(DeviceList{});
}

// Keeps a device that is online in its snapshot, or that carries the verified_online option, so
// one that was verified earlier outlasts an outage.
bool isDeviceWorthKeeping(const DeviceDescriptor& d, const SnapshotMap& snapshots) {
  if (auto it = snapshots.find(d.UpsName); it != snapshots.end() && it->second.OnlineCommunication) return true;
  return nutmanager::optionValue(d.Options, "verified_online") == "true";
}

SavedDeviceList::SavedDeviceList(fs::path appRoot, SavedDeviceHooks hooks)
    : root_(std::move(appRoot)), hooks_(std::move(hooks)) {}

fs::path SavedDeviceList::activeDevicesFilePath() const { return app::activeDevicesFilePath(root_); }

void SavedDeviceList::log(const std::string& line) const {
  if (hooks_.log) hooks_.log(line);
}

DeviceList SavedDeviceList::loadSavedDevicesFromDisk() {
  const fs::path path = activeDevicesFilePath();
  auto read = platform::readStateFile(path, platform::kListFileMaxBytes);
  std::string why;
  if (!read) {
    why = read.error().message();
  } else if (read->missing) {
    // No file is a normal first start: nothing is logged and unreadAtStart_ stays false, so an
    // empty list may be written later.
    return {};
  } else {
    auto list = parseSavedDevices(read->bytes, hooks_.log);
    if (list) return std::move(*list);
    why = list.error().message();
  }
  std::lock_guard lock(writeMu_);
  unreadAtStart_ = true;
  if (auto aside = platform::moveAsideUnreadable(path)) {
    log(gofmt("[Devices] %s cannot be read (%s); it was moved aside to %s and no devices are restored.",
              std::string(kActiveDevicesFile), why, aside->filename().string()));
  } else {
    // The unreadable file is still in place, so write refuses from here on and does not replace
    // it. After a successful move this flag stays false and a new file may be written.
    keptUnread_ = true;
    log(gofmt("[Devices] %s cannot be read (%s) nor moved aside (%s); no devices are restored and the file is "
              "left as it is.",
              std::string(kActiveDevicesFile), why, aside.error().message()));
  }
  return {};
}

Status SavedDeviceList::writeSavedDevicesFile(const DeviceList& devices) { return write(devices, false); }

Status SavedDeviceList::write(const DeviceList& devices, bool operational) {
  {
    // Most poll cycles save the list the file already holds: skip the encoding then.
    std::lock_guard lock(writeMu_);
    // The flag is needed because lastSavedInput_ starts out empty: without it, a first save of an
    // empty list would look like a repeat and never reach the file.
    if (haveLastSavedInput_ && devices == lastSavedInput_) return {};
  }
  std::string text;
  try {
    // Encoding is done without the lock, so other savers do not wait for it. The state is
    // therefore examined again once the lock is retaken.
    text = encodeSavedDevices(sanitizeDevicesForDisk(devices));
  } catch (const std::exception& e) {
    return fail(std::string("encode device list: ") + e.what());
  }
  const fs::path path = activeDevicesFilePath();
  std::lock_guard lock(writeMu_);
  // A save that raced the start of teardown must not overwrite what the exit prune wrote.
  if (operational && hooks_.shuttingDown && hooks_.shuttingDown()) return {};
  if (keptUnread_) return fail(gofmt("%s could not be read at start and is kept as it is", std::string(kActiveDevicesFile)));
  // Different inputs can give the same text, for instance when just a pass phrase changed. The
  // signature is updated after a successful write, so a failed one is tried again by the next
  // save.
  if (text != lastSavedSig_) {
    if (auto st = writeFileAtomic(path, text, 0600); !st) return st;
    lastSavedSig_ = std::move(text);
  }
  lastSavedInput_ = devices;
  haveLastSavedInput_ = true;
  return {};
}

void SavedDeviceList::saveActiveDevicesRuntime(const DeviceList& devices, const SnapshotMap& snapshots) {
  (void)saveKeptDevices(devices, snapshots);  // a failed save is tried again on the next cycle
}

Status SavedDeviceList::saveKeptDevices(const DeviceList& devices, const SnapshotMap& snapshots) {
  if (hooks_.shuttingDown && hooks_.shuttingDown()) return {};
  std::vector<const DeviceDescriptor*> kept;
  kept.reserve(devices.size());
  for (const auto& d : devices) {
    if (isDeviceWorthKeeping(d, snapshots)) kept.push_back(&d);
  }
  // Nothing answered (an outage, a driver restart): keep the file as it is.
  if (kept.empty()) return {};
  {
    // Most cycles keep the list saved last: no copy of it then.
    std::lock_guard lock(writeMu_);
    // Compares through the pointers, in order and including the length, so devices are not copied
    // unless there is something new to save.
    if (haveLastSavedInput_ &&
        std::equal(kept.begin(), kept.end(), lastSavedInput_.begin(), lastSavedInput_.end(),
                   [](const DeviceDescriptor* a, const DeviceDescriptor& b) { return *a == b; }))
      return {};
  }
  DeviceList list;
  list.reserve(kept.size());
  for (const DeviceDescriptor* d : kept) list.push_back(*d);
  return write(list, true);
}

// Starts from the file and not from the running list, so devices that are saved but not active now
// stay in it. A missing or unreadable file counts as nothing to forget. Unlike saveKeptDevices,
// this may write an empty list, when the last device is removed.
Status SavedDeviceList::forgetSavedDevice(const std::string& upsName) {
  auto read = platform::readStateFile(activeDevicesFilePath(), platform::kListFileMaxBytes);
  if (!read || read->missing) return {};
  auto list = parseSavedDevices(read->bytes, hooks_.log);
  if (!list) return {};
  DeviceList rest;
  for (auto& d : *list)
    if (!equalFoldAscii(d.UpsName, upsName)) rest.push_back(std::move(d));
  // Moving elements out of the list does not change its size, so equal sizes mean that no name
  // matched.
  if (rest.size() == list->size()) return {};
  return write(rest, true);
}

// Later callers get the stored result, and one that arrives during the run waits for it.
// Exceptions are caught inside the lambda, because one leaving call_once would let the next caller
// run the whole step again.
PruneResult SavedDeviceList::pruneAndPersistOnExit(const std::function<RegistryCopy()>& copyRegistry) {
  std::call_once(exitOnce_, [&] {
    try {
      RegistryCopy reg = copyRegistry ? copyRegistry() : RegistryCopy{};
      DeviceList kept;
      SnapshotMap keptSnapshots;
      std::map<std::string, bool> uids;
      for (const auto& d : reg.devices) {
        if (!isDeviceWorthKeeping(d, reg.snapshots)) continue;
        kept.push_back(d);
        std::string uid;
        if (auto it = reg.snapshots.find(d.UpsName); it != reg.snapshots.end()) {
          keptSnapshots[d.UpsName] = it->second;
          uid = it->second.DeviceUID;
        }
        // A device kept for its verified_online option may have no snapshot, or one without a UID;
        // its cached UID then keeps it in the set of active ones.
        if (uid.empty()) uid = nutmanager::optionOr(d.Options, "cached_uid");
        if (!uid.empty()) uids[uid] = true;
      }
      const int persisted = static_cast<int>(kept.size());
      const int pruned = static_cast<int>(reg.devices.size() - kept.size());

      bool unread = false;
      {
        std::lock_guard lock(writeMu_);
        unread = unreadAtStart_;
      }
      if (unread && reg.devices.empty()) {
        // Nothing was restored because the list could not be read, and nothing was found since:
        // an empty list and an empty ups.conf now would drop those devices for good.
        log("Session shutdown: the saved device list could not be read at start; it and the NUT configuration are "
            "left as they are.");
        exitResult_ = PruneResult{0, 0};
        return;
      }
      // Passing false skips the shutdown check in write, which would otherwise drop this save
      // while shutdown is in progress.
      if (auto st = write(kept, false); !st) {
        log(gofmt("Session shutdown: saving the device list failed: %s", st.error().message()));
      }
      // The engine is being stopped and the UIDs are a cache: neither failure changes this exit.
      if (hooks_.writeConfigs) {
        DeviceList forEngine = kept;
        (void)hooks_.writeConfigs(forEngine);
      }
      // An empty registry says nothing about which UIDs are in use, so the cache is left untouched
      // then.
      if (!reg.devices.empty() && hooks_.keepOnlyActiveUIDs) (void)hooks_.keepOnlyActiveUIDs(uids);
      // With five devices of which three are kept, persisted is 3 and pruned is 2, and the three
      // are published. Nothing is published when no device was dropped or none is left.
      if (pruned > 0 && persisted > 0 && hooks_.publishRemainingWhenConnected) {
        hooks_.publishRemainingWhenConnected(kept, keptSnapshots);
      }
      log(gofmt("Session shutdown: persisted %d active UPS device(s), pruned %d inactive device(s).", persisted,
                pruned));
      exitResult_ = PruneResult{persisted, pruned};
    } catch (const std::exception& e) {
      log(gofmt("Session shutdown: saving the device list failed: %s", std::string(e.what())));
    }
  });
  return exitResult_;
}

}  // namespace vorda::app
