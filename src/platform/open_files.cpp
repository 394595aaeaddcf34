#include "platform/open_files.h"

#include <sys/resource.h>

#include <algorithm>

namespace vorda::platform {

uint64_t raiseOpenFileLimit(uint64_t wanted) {
  rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  const rlim_t want = static_cast<rlim_t>(wanted);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) {
      // Only a privileged process may raise the hard limit; otherwise the soft one goes as far
      // as the hard one allows.
      const rlimit both{want, want};
      if (::setrlimit(RLIMIT_NOFILE, &both) == 0) return want;
    }
    const rlimit soft{lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max), lim.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &soft) == 0) lim.rlim_cur = soft.rlim_cur;
  }
  return lim.rlim_cur == RLIM_INFINITY ? wanted : static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace vorda::platform
