// The environment every store opens its database through.
#pragma once

#include <rocksdb/env.h>

namespace plenkor {

// RocksDB's default environment, except for the syncs of a database's
// creation. Making a new database, RocksDB syncs each file it writes for it
// (manifest, manifest pointer, identity, options, first log) and the folder
// after each, five file syncs and five folder syncs before a single value is
// stored. Under a SyncFreeCreation scope the syncs that the scope's thread
// asks for are left out: the files still reach the kernel, so a crash of the
// process loses nothing, and the values written afterwards were never synced
// by the store anyway (its writes do not wait for the disk). Every sync after
// the scope, and on every other thread (a flush of the write buffer, say),
// is made as usual.
rocksdb::Env* creationSyncEnv();

// Marks the calling thread as creating a new, empty database for as long as
// the object lives.
class SyncFreeCreation {
 public:
  SyncFreeCreation();
  ~SyncFreeCreation();
  SyncFreeCreation(const SyncFreeCreation&) = delete;
  SyncFreeCreation& operator=(const SyncFreeCreation&) = delete;
};

}  // namespace plenkor
