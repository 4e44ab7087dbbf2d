/*
 * Wraps RocksDB's default file system so that syncs can be skipped for one thread at a time.
 * creationSyncEnv hands out a single environment built on it, and the writable files and folders
 * opened through it come back inside wrappers whose sync calls look at a thread-local flag. A
 * SyncFreeCreation object raises that flag when made and lowers it when destroyed, so both must
 * happen on the thread that creates the database. Calls other than these syncs go through to the
 * wrapped file system.
 */
#include "storage/CreationSyncFileSystem.h"

#include <rocksdb/file_system.h>

#include <memory>
#include <string>
#include <utility>

namespace plenkor {

namespace {

thread_local bool tCreating = false;

using rocksdb::DirFsyncOptions;
using rocksdb::FileOptions;
using rocksdb::FSDirectory;
using rocksdb::FSWritableFile;
using rocksdb::IODebugContext;
using rocksdb::IOOptions;
using rocksdb::IOStatus;

// A file whose syncs are asked for while its thread creates a database.
class CreationWritableFile : public rocksdb::FSWritableFileOwnerWrapper {
 public:
  using FSWritableFileOwnerWrapper::FSWritableFileOwnerWrapper;

  IOStatus Sync(const IOOptions& options, IODebugContext* dbg) override {
    // The flag is read at each sync, not when the file is opened, so a log opened during creation
    // and still in use after the scope is synced normally from then on. A skipped sync answers OK
    // because RocksDB would take another status for a failed write.
    return tCreating ? IOStatus::OK() : target()->Sync(options, dbg);
  }
  IOStatus Fsync(const IOOptions& options, IODebugContext* dbg) override {
    return tCreating ? IOStatus::OK() : target()->Fsync(options, dbg);
  }
};

class CreationDirectory : public rocksdb::FSDirectoryWrapper {
 public:
  using FSDirectoryWrapper::FSDirectoryWrapper;

  IOStatus Fsync(const IOOptions& options, IODebugContext* dbg) override {
    return tCreating ? IOStatus::OK() : FSDirectoryWrapper::Fsync(options, dbg);
  }
  IOStatus FsyncWithDirOptions(const IOOptions& options, IODebugContext* dbg,
                               const DirFsyncOptions& dirOptions) override {
    return tCreating ? IOStatus::OK()
                     : FSDirectoryWrapper::FsyncWithDirOptions(options, dbg, dirOptions);
  }
};

class CreationSyncFileSystem : public rocksdb::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;

  static const char* kClassName() { return "PlenkorCreationSyncFileSystem"; }
  const char* Name() const override { return kClassName(); }

  IOStatus NewWritableFile(const std::string& name, const FileOptions& options,
                           std::unique_ptr<FSWritableFile>* result, IODebugContext* dbg) override {
    return wrapped(target()->NewWritableFile(name, options, result, dbg), result);
  }
  IOStatus ReopenWritableFile(const std::string& name, const FileOptions& options,
                              std::unique_ptr<FSWritableFile>* result,
                              IODebugContext* dbg) override {
    return wrapped(target()->ReopenWritableFile(name, options, result, dbg), result);
  }
  IOStatus ReuseWritableFile(const std::string& name, const std::string& oldName,
                             const FileOptions& options, std::unique_ptr<FSWritableFile>* result,
                             IODebugContext* dbg) override {
    return wrapped(target()->ReuseWritableFile(name, oldName, options, result, dbg), result);
  }
  IOStatus NewDirectory(const std::string& name, const IOOptions& options,
                        std::unique_ptr<FSDirectory>* result, IODebugContext* dbg) override {
    IOStatus status = target()->NewDirectory(name, options, result, dbg);
    // The target's folder object is moved into the wrapper, which owns it from here; after a
    // failed call the result stays as the target left it.
    if (status.ok() && *result) *result = std::make_unique<CreationDirectory>(std::move(*result));
    return status;
  }

 private:
  static IOStatus wrapped(IOStatus status, std::unique_ptr<FSWritableFile>* result) {
    if (status.ok() && *result)
      *result = std::make_unique<CreationWritableFile>(std::move(*result));
    return status;
  }
};

}  // namespace

rocksdb::Env* creationSyncEnv() {
  // Never destroyed: databases still open while the process exits use it.
  static rocksdb::Env* const env =
      rocksdb::NewCompositeEnv(
          std::make_shared<CreationSyncFileSystem>(rocksdb::FileSystem::Default()))
          .release();
  return env;
}

SyncFreeCreation::SyncFreeCreation() { tCreating = true; }

// Lowers the flag instead of restoring an earlier value, so scopes must not be nested on one
// thread: the end of the inner one would end the outer one too.
SyncFreeCreation::~SyncFreeCreation() { tCreating = false; }

}  // namespace plenkor
