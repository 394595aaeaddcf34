#pragma once
// The limit on open descriptors, which the children started afterwards inherit.

#include <cstdint>

namespace vorda::platform {

// Raises the process's open-file limit (RLIMIT_NOFILE) towards `wanted`: the soft limit up to
// the hard one always, the hard one too where the process is allowed to (root). Never lowers
// it. Returns the soft limit now in effect.
uint64_t raiseOpenFileLimit(uint64_t wanted);

}  // namespace vorda::platform
