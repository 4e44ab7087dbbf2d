// The short text by which metrics name a database status.
#pragma once

#include <string>

namespace rocksdb {
class Status;
}  // namespace rocksdb

namespace plenkor {

// "Ok" for success; "TooManyOpenFiles" for an IO error whose message says so
// (any letter case); otherwise the subcode's name ("MutexTimeout",
// "LockTimeout", "LockLimit", "NoSpace", "DeadLock", "StaleFile",
// "MemoryLimit", "SpaceLimit") or "Others_" and the subcode in decimal.
std::string storageStatusText(rocksdb::Status status);

}  // namespace plenkor
