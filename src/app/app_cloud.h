#pragma once
// The page's manual broker form and the deployment's cloud portal addresses.

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "portal/portal.h"

namespace vorda::app {

struct ManualBrokerInput {
  std::string host;
  int64_t port = 0;
  bool use_tls = false;
  std::string username;
  std::string password;
  std::string topic;  // the topic prefix
};

// Reads the page's form: a key left out keeps its default; a form that is not an object or a
// key of the wrong type is refused with its name.
Result<ManualBrokerInput> manualBrokerInputFromJson(const json::Json& j);

// The default portal and its two alternative addresses (the service's bare domain and its www
// host), as this build is deployed.
portal::PortalSettings defaultPortalSettings();

}  // namespace vorda::app
