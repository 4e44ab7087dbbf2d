/*
 * Keeps one process-wide record of the client info, clock and timer, and builds clear-key modules
 * from it. initialize has to succeed once before create, which returns null until then. Both hold
 * the record's mutex throughout, so create cannot pick up a mix of old and new values.
 */
#include "platform/drm/Cdm.h"

#include "core/Mutex.h"
#include "platform/drm/ClearKeyModule.h"

#include <mutex>

namespace plenkor {
namespace cdm {

namespace {

struct CdmHostObjects {
  Mutex mutex;
  bool initialized PLENKOR_GUARDED_BY(mutex) = false;
  ClientInfo clientInfo PLENKOR_GUARDED_BY(mutex);
  IClock* clock PLENKOR_GUARDED_BY(mutex) = nullptr;
  ITimer* timer PLENKOR_GUARDED_BY(mutex) = nullptr;
};

CdmHostObjects& cdmHostObjects() {
  // Constructed on the first call; when several threads arrive together, C++ lets one construct it
  // while the others wait.
  static CdmHostObjects objects;
  return objects;
}

}  // namespace

Status initialize(const ClientInfo& clientInfo, IStorage* storage, IClock* clock, ITimer* timer) {
  if (storage == nullptr || clock == nullptr || timer == nullptr) return kInvalidArgument;
  CdmHostObjects& objects = cdmHostObjects();
  MutexLock lock(objects.mutex);
  // A repeated call overwrites the record, so modules created later get the new values.
  objects.initialized = true;
  objects.clientInfo = clientInfo;
  objects.clock = clock;
  objects.timer = timer;
  return kSuccess;
}

std::unique_ptr<Module> create(IEventListener* listener, IStorage* storage) {
  if (listener == nullptr || storage == nullptr) return nullptr;
  CdmHostObjects& objects = cdmHostObjects();
  MutexLock lock(objects.mutex);
  if (!objects.initialized) return nullptr;
  return std::make_unique<ClearKeyModule>(listener, storage, objects.clock, objects.timer,
                                          objects.clientInfo, ClearKeyModule::Options());
}

}  // namespace cdm
}  // namespace plenkor
