#pragma once
// The one lock around Net-SNMP, for the files of this component that call the library.
// Nothing outside src/snmp includes this header.

#include "common/mutex.h"

namespace vorda::snmp {

// Net-SNMP keeps global lists (sessions, USM users, engine times) and is built without its own
// locking: every call into it holds this lock.
Mutex& libraryLock();

// Once, under the lock: no configuration files, no persistent state, no MIB directories, no
// log output.
void initLibraryLocked() REQUIRES(libraryLock());

}  // namespace vorda::snmp
