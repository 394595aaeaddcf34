// The default monitor hooks: the readers and checks a poll reaches in other areas (the upsd,
// RFC 1628 and HID readers), and the App's own hooks, bound to it (the SNMP identity steps, the
// serial heal steps and the re-probe of one serial port).

#include "app/app.h"
#include "app/app_device_refresh.h"
#include "app/hardware_identity.h"
#include "collector/hid_ups.h"
#include "collector/nut_reader.h"
#include "collector/reading_codes.h"
#include "collector/rfc1628.h"
#include "collector/status.h"

namespace vorda::app {

// Gathers what a poll calls outside its own area into one table of callables, so a caller can swap
// any single entry. The defaults are free-function readers plus inert entries for work that needs
// an engine; an App then offers lambdas that capture it, and a completion step tops up what is
// left. Both later steps write only to empty slots, so a hook the caller set wins. Binding to an
// App has to come before completion: the inert USB, SNMP scan and shutdown entries would otherwise
// take the slots and the App's versions would be skipped.
MonitorHooks defaultMonitorHooks() {
  MonitorHooks n;
  n.collectNut = [](const std::string& addr, const std::string& gw, const std::string& slot,
                    const std::string& desc) { return collector::CollectNutTcpAddr(addr, gw, slot, desc); };
  // The gateway and slot come first here, while collectNut takes the address first. All are
  // strings, so swapped arguments would still compile.
  n.collectIetfSnmpUniversal = [](const std::string& gw, const std::string& slot, const std::string& host,
                                  const std::string& community, const std::string& version,
                                  const dpapi::SnmpV3Credentials& v3, const std::string& desc) {
    return collector::CollectIetfSnmpUniversal(gw, slot, host, community, version, v3, desc);
  };
  // Version comes before community here and in fastProbeSnmpDirect, the reverse of
  // collectIetfSnmpUniversal. The snapshot is passed by reference and nothing is returned, so
  // alarms reach the caller through snap.
  n.enrichWithRfc1628Alarms = [](const std::string& host, const std::string& version, const std::string& community,
                                 collector::TelemetrySnapshot& snap, const dpapi::SnmpV3Credentials& v3) {
    collector::EnrichWithRfc1628Alarms(host, version, community, snap, v3);
  };
  n.fastProbeSnmpDirect = [](const std::string& target, const std::string& version, const std::string& community,
                              const dpapi::SnmpV3Credentials& v3) {
    return collector::FastProbeSnmpDirect(target, version, community, v3);
  };
  n.collectWindowsHidUps = [](const std::string& gw, const std::string& slot, const std::string& port,
                              const std::string& vid, const std::string& pid, const std::string& maker,
                              const std::string& model, const std::string& desc) {
    return collector::CollectWindowsHidUps(gw, slot, port, vid, pid, maker, model, desc);
  };
  n.populateBaselineFromSnapshot = [](nutmanager::DeviceDescriptor& d, const collector::TelemetrySnapshot& s) {
    populateBaselineFromSnapshot(d, s);
  };
  // Without an App's engine a USB re-probe finds nothing (an App binds its own).
  n.probeSpecificUsbDevice = [](const std::string&, const std::string&,
                                const std::string&) -> std::optional<nutmanager::DeviceDescriptor> {
    return std::nullopt;
  };
  // An empty list rather than an unset hook: a scan without an engine then reads as "no devices
  // found" and callers need no extra check.
  n.scanUsb = [](bool) { return std::vector<nutmanager::DeviceDescriptor>{}; };
  n.scanSnmp = [](const std::vector<std::string>&, const std::vector<std::string>&, bool,
                  const dpapi::SnmpV3Credentials&) { return std::vector<nutmanager::DeviceDescriptor>{}; };
  n.autoShutdownConditionHolds = autoShutdownConditionHolds;
  // Without an App there is no shutdown program to call (an App binds its own).
  n.cancelShutdown = [] {};
  return n;
}

// Takes the table by value and returns it with the gaps filled. The lambdas hold a plain pointer
// to this App, so the App must outlive every copy of the table. They look up manager_ when called,
// not when bound, so no hook that uses it may run before the engine is made.
MonitorHooks App::bindOwnHooks(MonitorHooks n) {
  // The serial scan, heal steps and re-probe of one port act on the engine (made after the hooks).
  if (!n.releaseStaleComDriver) {
    n.releaseStaleComDriver = [this](const std::string& slot) { manager_->ReleaseStaleComDriver(slot); };
  }
  if (!n.recoverStaleComDevice) {
    // Both arguments go through by reference, so what the engine changes in the device or the list
    // lands in the caller's own objects.
    n.recoverStaleComDevice = [this](nutmanager::DeviceDescriptor& dev, DeviceList& registry) {
      return manager_->RecoverStaleComDevice(dev, registry);
    };
  }
  if (!n.scanCom) {
    n.scanCom = [this](const std::function<void(const std::string&)>& progress) {
      // The engine's result struct is unpacked into a plain pair, devices first and warning
      // second, so users of the hook need not know the engine's type.
      nutmanager::ComScan scan = manager_->ScanCOMWithProgress(progress);
      return std::make_pair(std::move(scan.devices), std::move(scan.warning));
    };
  }
  if (!n.probeSpecificComPort) {
    n.probeSpecificComPort = [this](const std::string& port, const std::function<void(const std::string&)>& progress) {
      nutmanager::ComPortProbe p = manager_->ProbeSpecificComPort(port, progress);
      return std::make_pair(std::move(p.device), std::move(p.message));
    };
  }
  if (!n.inspectSnmpDeviceIdentityOnPoll) {
    // Inside the lambda the unqualified name means the App's method, not the hook being assigned,
    // so the call does not loop back into itself. The same holds for requalifySingleDevice and
    // readSnmpPassport.
    n.inspectSnmpDeviceIdentityOnPoll = [this](nutmanager::DeviceDescriptor& d, bool warm,
                                               const collector::TelemetrySnapshot& s,
                                               const dpapi::SnmpV3Credentials& v3) {
      return inspectSnmpDeviceIdentityOnPoll(d, warm, s, v3);
    };
  }
  if (!n.requalifySingleDevice) {
    n.requalifySingleDevice = [this](const std::string& slot, bool manual, const std::string& reason) {
      // Nobody reads the result of an automatic requalification; its log lines and events tell.
      (void)requalifySingleDevice(slot, manual, reason);
    };
  }
  if (!n.readSnmpPassport) {
    n.readSnmpPassport = [this](const std::string& target, const std::string& version, const std::string& community,
                                const dpapi::SnmpV3Credentials& v3) {
      return readSnmpPassport(target, version, community, v3);
    };
  }
  if (!n.probeSpecificUsbDevice) {
    n.probeSpecificUsbDevice = [this](const std::string& vid, const std::string& pid, const std::string& model) {
      return manager_->ProbeSpecificUsbDevice(vid, pid, model);
    };
  }
  if (!n.cancelShutdown) {
    // The system's cancel through the App's runner (tests give a recording one).
    n.cancelShutdown = [this] {
      const shutdown::ShutdownOutcome out = shutdownProgram_.CancelShutdown();
      // The hook returns nothing, so a failed cancel shows only in the log and the caller carries
      // on as after a successful one.
      if (out.error) LogTrace("[Auto-Shutdown] Warning during shutdown /a: %v", *out.error);
    };
  }
  if (!n.scanUsb) {
    n.scanUsb = [this](bool hidFallback) { return manager_->ScanUSB(hidFallback); };
  }
  // Communities come before targets and both are lists of strings, so a swap would compile
  // unnoticed.
  if (!n.scanSnmp) {
    n.scanSnmp = [this](const std::vector<std::string>& communities, const std::vector<std::string>& targets,
                        bool lanScan, const dpapi::SnmpV3Credentials& v3) {
      return manager_->ScanSNMP(communities, targets, lanScan, v3);
    };
  }
  // This slot has no entry in defaultMonitorHooks; without an App it stays empty unless the caller
  // fills it. That is also true of the serial hooks, the SNMP identity hooks and
  // requalifySingleDevice.
  if (!n.qualifySingleSnmpEndpoint) {
    n.qualifySingleSnmpEndpoint = [this](const std::string& target, const std::string& community,
                                         const std::vector<std::string>& communities,
                                         const dpapi::SnmpV3Credentials& v3) {
      return manager_->QualifySingleSnmpEndpoint(target, community, communities, v3);
    };
  }
  return n;
}

// Fills each slot that has a default and is still empty. A default added to defaultMonitorHooks
// needs its own fill line here, or it never reaches a table completed this way.
MonitorHooks completeMonitorHooks(MonitorHooks n) {
  MonitorHooks defaults = defaultMonitorHooks();
  auto fill = [](auto& f, auto& fallback) {
    // Moving out of the fallback is fine because defaults is a local table built for this call and
    // each of its slots is used once.
    if (!f) f = std::move(fallback);
  };
  fill(n.collectNut, defaults.collectNut);
  fill(n.collectIetfSnmpUniversal, defaults.collectIetfSnmpUniversal);
  fill(n.enrichWithRfc1628Alarms, defaults.enrichWithRfc1628Alarms);
  fill(n.collectWindowsHidUps, defaults.collectWindowsHidUps);
  fill(n.fastProbeSnmpDirect, defaults.fastProbeSnmpDirect);
  fill(n.populateBaselineFromSnapshot, defaults.populateBaselineFromSnapshot);
  fill(n.probeSpecificUsbDevice, defaults.probeSpecificUsbDevice);
  fill(n.scanUsb, defaults.scanUsb);
  fill(n.scanSnmp, defaults.scanSnmp);
  fill(n.autoShutdownConditionHolds, defaults.autoShutdownConditionHolds);
  fill(n.cancelShutdown, defaults.cancelShutdown);
  return n;
}

}  // namespace vorda::app
